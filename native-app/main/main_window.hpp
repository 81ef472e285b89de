// The one main window: showing it (bringing an open one forward, or
// opening a new one from a fresh host snapshot), pushing new snapshots into
// it, and the bookkeeping the tray, the host and the lifecycle telemetry
// rely on: whether a window is open, whether it is visible, and how often
// it opened and closed.
//
// UI thread only; every function takes the `LaunchContext` the caller has
// borrowed from the launch cell.
#pragma once

#include <optional>
#include <string_view>

#include "native-app/main/main.hpp"

namespace main {

// One line on standard error, or on standard output, flushed at once.
void print_error_line(std::string_view line);
void print_output_line(std::string_view line);

// "Could not open " + display name + ". Try Open from its tray icon."
std::string could_not_open_line(std::string_view display_name);

// Shows the main window: activates the open one, or opens a new one.
void open_or_activate_main_window(LaunchContext& context);

// Takes a new snapshot; relabels the tray and hands it to the window.
void refresh_main_window(LaunchContext& context);

// The last open window has closed.
void on_window_closed(LaunchContext& context);

// The window's visibility reaches the host: its active flag, its visible
// watch, the "shown" report on a change to visible, and the artwork loader
// stopped while hidden.
void apply_visibility(host::NativeHost& host, bool visible);

// Hands the snapshot to the root view.
void apply_snapshot_to_view(native_ui::MainWindow& window, host::HostViewState snapshot);

// Opens the window with the custom title bar (the system's under high
// contrast); a window that ends up without its custom title bar is
// replaced by one opened with the system title bar, so the user sees one.
base::Result<native_ui::WindowHandle> open_main_window_with_snapshot(
    const host::HostViewState& snapshot, native_ui::CommandCallback on_command,
    std::string_view application_id, std::string_view display_name, bool high_contrast,
    std::optional<ui::Placement> placement, const WindowOpener& open);

// Installs the observers on a new window; answers whether it is visible.
bool observe_window_placement(LaunchContext& context, native_ui::MainWindow& window);

}  // namespace main
