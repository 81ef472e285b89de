/*
 * Builds a shared core around one Services object and answers the host's calls against it. Copies
 * of a handle share that core, so a shutdown or a poisoned lock set through one is seen through
 * the others. The mutex covers the poisoned flag, while shutdown and sign-in callbacks go through
 * atomics and do not wait for it.
 */
#include "services.hpp"

namespace services {

struct Handle::Core {
    std::mutex mutex;  // the services' state lock
    bool poisoned = false;
    std::atomic<bool> shut_down{false};
    std::shared_ptr<Services> services;
};

base::Result<Handle> start(const std::filesystem::path& data_folder, const rt::Handle& runtime,
                           CoreStartFlags flags) {
    return start_core(data_folder, runtime, flags);
}

base::Result<Handle> start_core(const std::filesystem::path& data_folder,
                                const rt::Handle& /*runtime*/, CoreStartFlags flags) {
    auto core = std::make_shared<Handle::Core>();
    core->services = std::make_shared<Services>(data_folder, flags);
    return Handle{std::move(core)};
}

base::Result<std::shared_ptr<Services>> shared_handle(const Handle& handle) {
    std::lock_guard lock(handle.core->mutex);
    if (handle.core->poisoned)
        return base::fail("Native session state is unavailable.");
    return handle.core->services;
}

void shutdown(const Handle& handle) {
    // exchange returns the previous value, so of several calls at once just one sees false and
    // goes on to mark Services as shutting down.
    if (handle.core->shut_down.exchange(true))
        return;
    handle.core->services->shutting_down_ = true;
}

void submit_sign_in_callback(const Handle& handle, std::string text) {
    // The token is a credential: it is neither logged nor kept.
    text.assign(text.size(), '\0');
    ++handle.core->services->callbacks_received_;
}

bool is_idle_for_update(const Handle& handle) {
    std::lock_guard lock(handle.core->mutex);
    return !handle.core->poisoned && !handle.core->shut_down.load();
}

void poison_for_test(const Handle& handle) {
    std::lock_guard lock(handle.core->mutex);
    handle.core->poisoned = true;
}

}  // namespace services
