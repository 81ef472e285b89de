/*
 * Passes opened URLs on to sign-in and decides whether closing the last window ends the program.
 */
#include "native-app/window_events.hpp"

#include "native-app/main/launch.hpp"
#include "native-app/main/main_window.hpp"

namespace window_events {

void on_open_urls(main::UiTaskContext& tasks, const std::vector<std::string>& urls) {
    main::accept_sign_in_callbacks(tasks, urls);
}

void on_last_window_closed(main::LaunchCell& cell, std::size_t open_windows) {
    if (open_windows != 0)
        return;
    // Copied out so that it runs after the borrow below has ended; this function then no longer
    // holds the cell while quitting.
    std::function<void()> quit;
    {
        auto borrowed = cell.borrow_mut();
        if (!*borrowed)
            return;
        main::LaunchContext& context = **borrowed;
        main::on_window_closed(context);
        const bool by_command = std::exchange(context.windows_closed_by_command, false);
        if (!context.tray && !by_command)
            quit = context.quit;
    }
    if (quit)
        quit();
}

}  // namespace window_events
