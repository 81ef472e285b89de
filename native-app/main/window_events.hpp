// The application-level window handlers of the UI thread: URLs the
// desktop reports as opened with the application, and the closing of the
// last open window.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace main {
class LaunchCell;
struct UiTaskContext;
}  // namespace main

namespace window_events {

// Hands the URLs to the sign-in callback check (main::accept_sign_in_callbacks).
void on_open_urls(main::UiTaskContext& tasks, const std::vector<std::string>& urls);

// After a window closed and left the list: when none is open any more, the
// main window's close handler runs. Without a tray icon the window was the
// program's only surface, so a close by the user also quits; a close asked
// by the close-all code does not.
void on_last_window_closed(main::LaunchCell& cell, std::size_t open_windows);

}  // namespace window_events
