/*
 * Answers an update install's questions about the running program and carries out its closing
 * steps by passing them to the core services and the host. The tracker call runs the caller's work
 * under the tracker lock, so the state it judges and the closing it may ask for cannot be split by
 * another change to the tracker. The host is shared, so it lives at least as long as these ports.
 */
#include "native-app/main/install_gate_ports.hpp"

#include <utility>

namespace main {
namespace {

class ServiceGatePorts final : public updates::InstallGatePorts {
  public:
    ServiceGatePorts(services::Handle services, std::shared_ptr<host::NativeHost> host)
        : services_(std::move(services)), host_(std::move(host)) {}

    bool host_markers_set() override { return host_ && host_->busy_for_update(); }

    bool with_tracker_locked(
        const std::function<void(const updates::TrackerGateState&,
                                 const std::function<void()>& close_for_shutdown)>& work) override {
        // False means that the work never ran, because a poisoned tracker gives no state to judge
        // by.
        auto cell = services_->tracker.lock();
        if (cell.poisoned())
            return false;
        services::SessionTracker& tracker = *cell->tracker;
        // The core's shutdown flag is raised before it reaches the tracker:
        // between the two the tracker already counts as shutting down.
        const updates::TrackerGateState state{
            .shutting_down = services_->shutting_down.load() || tracker.shutting_down,
            .suspended = tracker.suspended,
            .session_active = tracker.active.has_value(),
            .history_error = tracker.save_error.has_value() || tracker.history_error.has_value(),
        };
        // The closing callable refers to the locked tracker, so it may be called only while the
        // work runs and must not be stored.
        work(state, [&tracker] { tracker.close_for_shutdown(); });
        return true;
    }

    base::Status close_account_for_install(const std::function<base::Status()>& permit) override {
        return services_->account.close_for_install(permit);
    }

    void shutdown_services() override { services::shutdown(services_); }

    bool is_idle_for_update() override { return services::is_idle_for_update(services_); }

  private:
    services::Handle services_;
    std::shared_ptr<host::NativeHost> host_;
};

}  // namespace

std::shared_ptr<updates::InstallGatePorts> make_install_gate_ports(
    services::Handle services, std::shared_ptr<host::NativeHost> host) {
    return std::make_shared<ServiceGatePorts>(std::move(services), std::move(host));
}

}  // namespace main
