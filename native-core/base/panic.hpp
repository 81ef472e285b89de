// Programming errors: malformed embedded data, a broken invariant. They end
// the process with a fixed message instead of limping on. The crash recorder
// installs a hook so that the unclean exit is written down first; the hook
// may run on any thread.
#pragma once

#include <string_view>

namespace base {

using PanicHook = void (*)(std::string_view message) noexcept;

// Installs the hook that runs before the process ends; returns the previous
// one. Passing nullptr removes it.
PanicHook set_panic_hook(PanicHook hook) noexcept;

// Prints "Walkora: <message>" on standard error, runs the hook once, and
// aborts. Never returns.
[[noreturn]] void panic(std::string_view message) noexcept;

// Panics with `message` unless `condition` holds.
inline void check(bool condition, std::string_view message) noexcept {
    if (!condition)
        panic(message);
}

}  // namespace base
