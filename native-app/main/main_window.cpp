/*
 * Keeps at most one main window handle in the launch context and keeps the host's idea of its
 * visibility in step with it. Opening either brings the live window forward or builds a new one
 * from a host snapshot, installs its observers, and only then stores the handle and reports
 * visibility. A stored handle whose window no longer exists is dropped by whichever function finds
 * it first. Visibility changes, whether found here or reported by the window's observer, go to the
 * host through one function.
 */
#include "native-app/main/main_window.hpp"

#include <QGuiApplication>
#include <QWidget>
#include <cstdio>

#include "native-core/base/version.hpp"

namespace main {
namespace {

using operations::Operation;

// A minimized window counts as hidden, so the host then gets the same treatment as for a closed
// one.
bool window_visible(native_ui::MainWindow& window) {
    return window.window->is_visible() && !window.window->is_minimized();
}

// The stored window is gone: it counts as closed.
void forget_window(LaunchContext& context) {
    // The flag pairs each recorded close with an earlier recorded open. A second call for the same
    // window finds it false and records nothing, so several paths may notice the same closed
    // window.
    if (context.telemetry.window_open) {
        context.telemetry.window_open = false;
        context.telemetry.record_if_enabled(Operation::WindowClose);
    }
    context.window.reset();
}

void activate_application(native_ui::MainWindow& window) {
    if (QWidget* widget = window.window->widget())
        widget->activateWindow();
}

}  // namespace

void print_error_line(std::string_view line) {
    // The line feed joins the text in one buffer so both go out in a single write. The view's
    // length is used, so it needs no terminating null.
    std::string text(line);
    text.push_back('\n');
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

void print_output_line(std::string_view line) {
    std::string text(line);
    text.push_back('\n');
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

std::string could_not_open_line(std::string_view display_name) {
    return "Could not open " + std::string(display_name) + ". Try Open from its tray icon.";
}

void apply_visibility(host::NativeHost& host, bool visible) {
    host.set_window_active(visible);
    // The swap returns the previous value, which limits the report to a change from hidden to
    // shown. Calls with true, true, false, true enqueue it twice, for the first and the last.
    const bool was_visible = host.replace_window_signal(visible);
    if (visible && !was_visible)
        host.enqueue(host::HostMessage::WindowShown{});
    if (!visible)
        host.abort_artwork_loader();
}

void apply_snapshot_to_view(native_ui::MainWindow& window, host::HostViewState snapshot) {
    window.root->apply_state(std::move(snapshot));
}

base::Result<native_ui::WindowHandle> open_main_window_with_snapshot(
    const host::HostViewState& snapshot, native_ui::CommandCallback on_command,
    std::string_view application_id, std::string_view display_name, bool high_contrast,
    std::optional<ui::Placement> placement, const WindowOpener& open) {
    const auto requested = high_contrast ? ui::TitleBarMode::System : ui::TitleBarMode::Custom;
    // Builds fresh options for each attempt. The callback and snapshot are copied, not moved,
    // because a second attempt may need them again.
    const auto options_for = [&](ui::TitleBarMode mode) {
        native_ui::MainWindowOptions options;
        options.state = snapshot;
        options.on_command = on_command;
        options.app_id = std::string(application_id);
        options.title = std::string(display_name);
        options.title_bar = mode;
        options.placement = placement;
        return options;
    };
    auto first = open(options_for(requested));
    // A failed first attempt is returned as it is; the second attempt is only for a window that
    // opened with another title bar than requested.
    if (!first)
        return first;
    native_ui::MainWindow* opened = first->get();
    if (opened != nullptr && opened->root->title_bar_mode() == requested)
        return first;
    // The custom title bar could not be installed: the user gets one
    // window, with the system's title bar.
    auto second = open(options_for(ui::TitleBarMode::System));
    // The first window is closed even when the second attempt failed, so the caller gets either
    // the replacement or its error, never both windows.
    native_ui::close_window(*first);
    return second;
}

bool observe_window_placement(LaunchContext& context, native_ui::MainWindow& window) {
    if (context.dev_page)
        window.root->show_page(*context.dev_page);
    // The placement it opened with is remembered now, and every move or
    // resize after it (written shortly after the last).
    if (context.placements) {
        window_memory::record_placement(*context.placements, *window.window);
        // The callback holds the memory weakly, so an observer left on a window does not prolong
        // its life.
        std::weak_ptr<window_memory::WindowMemory> memory = context.placements;
        const ui::Window* shown = window.window.get();
        window.subscriptions.push_back(window.window->on_bounds_change([memory, shown] {
            if (auto alive = memory.lock())
                window_memory::record_placement(*alive, *shown);
        }));
    }
    // A display that changes under the window (a lower resolution, a panel
    // added, the window moved to a smaller monitor) shrinks it to fit; the
    // placement is then remembered as it now is.
    {
        // Without placement memory this pointer is empty: the window is still clamped to the
        // display, but nothing is recorded.
        std::weak_ptr<window_memory::WindowMemory> memory = context.placements;
        ui::Window* shown = window.window.get();
        window.subscriptions.push_back(window.window->on_display_change([memory, shown] {
            window_memory::clamp_bounds(*shown);
            if (auto alive = memory.lock())
                window_memory::record_placement(*alive, *shown);
        }));
    }
    std::weak_ptr<host::NativeHost> host = context.host;
    // The observer reports hidden, the host wants visible, hence the negation.
    window.subscriptions.push_back(window.window->on_visibility_change([host](bool hidden) {
        if (auto alive = host.lock())
            apply_visibility(*alive, !hidden);
    }));
    // Read after the observers are in place, so the caller starts from the current state and later
    // changes arrive through the subscription.
    return window_visible(window);
}

void open_or_activate_main_window(LaunchContext& context) {
    if (context.window) {
        // A handle can outlive its window. A null here drops the handle and falls through to
        // opening a new window.
        if (native_ui::MainWindow* window = context.window->get()) {
            window->window->show();
            window->window->activate();
            // Visibility is read after showing. If the observer has already reported it, this
            // repeat sends no second shown message.
            apply_visibility(*context.host, window_visible(*window));
            activate_application(*window);
            return;
        }
        forget_window(context);
    }

    host::HostViewState snapshot = context.host->ui_snapshot();
    // A missing query and a query without an answer both count as no high contrast.
    const bool high_contrast =
        context.high_contrast ? context.high_contrast().value_or(false) : false;
    std::optional<ui::Placement> placement;
    if (context.placements)
        placement = window_memory::remembered_bounds(*context.placements);
    std::weak_ptr<host::NativeHost> weak_host = context.host;
    native_ui::CommandCallback on_command = native_ui::make_command_callback(
        [weak_host](host::UiCommand command) {
            if (auto host = weak_host.lock())
                host->dispatch_ui_command(std::move(command));
        },
        std::string(base::kAppVersion));
    // The conditional yields a temporary, which this reference keeps alive until the function
    // ends.
    const WindowOpener& open =
        context.open_window ? context.open_window : WindowOpener(native_ui::open_main_window);
    auto opened =
        open_main_window_with_snapshot(snapshot, std::move(on_command), context.application_id,
                                       context.display_name, high_contrast, placement, open);
    if (!opened) {
        print_error_line(could_not_open_line(context.display_name));
        return;
    }
    native_ui::MainWindow* window = opened->get();
    // The observers go on before the handle is stored. A null window gets none and is reported to
    // the host as hidden.
    const bool visible = window != nullptr && observe_window_placement(context, *window);
    ++context.windows.openings;
    context.window = *opened;
    // Once the lifecycle telemetry has finished, the flag stays false, so neither this opening nor
    // its later close is recorded.
    if (!context.telemetry.finished && !context.telemetry.window_open) {
        context.telemetry.window_open = true;
        context.telemetry.record_if_enabled(Operation::WindowOpen);
    }
    apply_visibility(*context.host, visible);
    if (window != nullptr)
        activate_application(*window);
}

void refresh_main_window(LaunchContext& context) {
    host::HostViewState snapshot = context.host->ui_snapshot();
    // The tray takes its language before the window check, so it follows a language change while
    // no window is open. The snapshot is moved away further down, so this must read it first.
    if (context.tray)
        context.tray->set_language(snapshot.preferences.language);
    if (!context.window)
        return;
    if (native_ui::MainWindow* window = context.window->get()) {
        apply_snapshot_to_view(*window, std::move(snapshot));
        return;
    }
    // This path clears the handle and hides the host without raising the closings count, which
    // belongs to the close handler alone.
    forget_window(context);
    apply_visibility(*context.host, false);
}

void on_window_closed(LaunchContext& context) {
    // Counted on every call, even when the handle was already dropped.
    ++context.windows.closings;
    forget_window(context);
    apply_visibility(*context.host, false);
}

}  // namespace main
