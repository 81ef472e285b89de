/*
 * Keeps the open main windows in one process-wide list, which owns them while callers hold weak
 * handles. Opening builds the root view inside the framework's open call and then adds the entry
 * to the list. Closing has two stages: the entry is flagged at once, so its handles find nothing,
 * and a zero-delay timer later removes it and tells the observer. init goes before the first
 * window, since it registers the fonts, actions and keys.
 */
#include "native-ui/window/main_window.hpp"

#include <QTimer>
#include <algorithm>
#include <utility>

#include "native-core/base/panic.hpp"
#include "native-ui/input/actions.hpp"
#include "native-ui/kit/input/keymap.hpp"
#include "native-ui/kit/tree/view.hpp"
#include "native-ui/resources/resources.hpp"
#include "native-ui/window/startup.hpp"

namespace native_ui {
namespace {

struct WindowList {
    std::vector<std::shared_ptr<MainWindow>> open;
    std::function<void(std::size_t)> closed_observer;
};

WindowList& window_list() {
    static WindowList list;
    return list;
}

// The window leaves the list on a later turn, once the close it reports has
// been handled: an observer must not destroy the window it observes.
void forget_later(const std::weak_ptr<MainWindow>& closed) {
    QTimer::singleShot(0, [closed] {
        auto window = closed.lock();
        if (!window)
            return;
        auto& list = window_list();
        // Both this list entry and the local pointer are dropped before the observer runs, so the
        // count it gets no longer includes the closed window.
        std::erase(list.open, window);
        window.reset();
        if (list.closed_observer) {
            auto observer = list.closed_observer;  // it may replace itself
            observer(list.open.size());
        }
    });
}

}  // namespace

void init() {
    // The flag is set before the work starts, so a second call returns at once, even one made
    // during the first.
    static bool done = false;
    if (std::exchange(done, true))
        return;
    base::check(resources::register_embedded_fonts(), std::string(kFontsMustRegister));
    resources::install_theme_lookup();
    register_root_actions();
    input::register_text_input_actions();
    KeyBindingBatches bindings = key_binding_batches();
    ui::bind_keys(std::move(bindings.first));
    ui::bind_keys(std::move(bindings.second));
    base::check(ui::set_application_icon(resources::app_icon_png()),
                "generated app icon PNG must be valid");
}

// The returned pointer does not own the window. It is null from the moment of closing, even while
// the entry still waits in the list.
MainWindow* WindowHandle::get() const {
    const auto window = window_.lock();
    return window && !window->closed ? window.get() : nullptr;
}

base::Result<WindowHandle> open_main_window(MainWindowOptions options) {
    std::shared_ptr<NativeUi> root;
    ui::WindowOptions window_options = main_window_options(
        std::move(options.app_id), std::move(options.title), options.title_bar, options.placement);
    // Captures this function's locals by reference, so it must run within Window::open; `root` is
    // read right after that call.
    const auto build = [&](ui::Window& window) -> std::shared_ptr<ui::View> {
        root = std::make_shared<NativeUi>(std::move(options.state), std::move(options.on_command),
                                          &window);
        root->set_title_bar_mode(options.title_bar);
        if (options.title_bar == ui::TitleBarMode::Custom) {
            const bool installed =
                options.install_caption
                    ? options.install_caption(window, *root)
                    : titlebar::install_window_subclass(
                          window, root->reset_counter(), [weak = std::weak_ptr<NativeUi>(root)] {
                              const auto r = weak.lock();
                              return r ? r->language() : resources::Language::English;
                          });
            if (!installed)
                root->set_title_bar_mode(ui::TitleBarMode::System);
        }
        return root;
    };
    auto opened = ui::Window::open(std::move(window_options), build);
    if (!opened)
        return base::fail(std::string(kCouldNotOpenPrefix) + opened.error());

    auto entry = std::make_shared<MainWindow>();
    entry->window = std::move(*opened);
    entry->root = std::move(root);
    // The entry owns the subscription, so a strong pointer in its callback would form a cycle and
    // the entry would never be freed.
    const std::weak_ptr<MainWindow> weak = entry;
    entry->subscriptions.push_back(entry->window->on_closed([weak] {
        if (auto closed = weak.lock())
            closed->closed = true;
        forget_later(weak);
    }));
    window_list().open.push_back(entry);
    return WindowHandle(weak);
}

void close_window(const WindowHandle& handle) {
    if (MainWindow* window = handle.get())
        window->window->close();
}

void close_all_windows() {
    // Closing reports back into the list only on a later turn, so the copy
    // is only a guard against observers that open windows meanwhile.
    const auto open = window_list().open;
    for (const auto& window : open) {
        if (!window->closed)
            window->window->close();
    }
}

std::size_t open_window_count() {
    return window_list().open.size();
}

// True in the gap between a close and the timer that removes the entry; open_window_count still
// counts such a window.
bool close_pending() {
    const auto& open = window_list().open;
    return std::any_of(open.begin(), open.end(),
                       [](const std::shared_ptr<MainWindow>& window) { return window->closed; });
}

void destroy_all_windows() {
    // The list is emptied before the windows are destroyed, so code run by their destruction finds
    // no half-removed entries. Timers still pending find their weak pointers expired and do not
    // call the observer.
    auto open = std::move(window_list().open);
    window_list().open.clear();
    open.clear();
}

void set_window_closed_observer(std::function<void(std::size_t open)> observer) {
    window_list().closed_observer = std::move(observer);
}

}  // namespace native_ui
