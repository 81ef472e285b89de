// Names the calling thread for what it does, as a debugger and
// /proc/PID/task/*/comm show it.
#pragma once

#include <string_view>

namespace base {

// The system keeps 15 bytes of a thread's name; a longer name is cut to them.
void name_current_thread(std::string_view name) noexcept;

}  // namespace base
