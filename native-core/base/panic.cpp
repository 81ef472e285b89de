#include "native-core/base/panic.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace base {
namespace {
std::atomic<PanicHook> g_hook{nullptr};
std::atomic<bool> g_panicking{false};
}  // namespace

PanicHook set_panic_hook(PanicHook hook) noexcept {
    return g_hook.exchange(hook);
}

void panic(std::string_view message) noexcept {
    // A second panic while the first one runs the hook (on another thread,
    // or from inside the hook) must not recurse into the hook.
    if (!g_panicking.exchange(true)) {
        std::fprintf(stderr, "Walkora: %.*s\n", static_cast<int>(message.size()), message.data());
        std::fflush(stderr);
        if (PanicHook hook = g_hook.load())
            hook(message);
    }
    std::abort();
}

}  // namespace base
