#include "native-app/main/preview.hpp"

#include <unistd.h>

#include <QApplication>
#include <QMetaObject>
#include <QWidget>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>
#include <thread>

#include "native-core/base/files/fd.hpp"
#include "native-core/base/thread_name.hpp"
#include "native-core/local_store/local_store.hpp"
#include "native-ui/kit/input/keymap.hpp"
#include "native-ui/kit/window/window.hpp"

namespace main {
namespace {

// Thread names here hold at most 15 bytes.
constexpr const char* kDevControlThreadName = "native-dev-ctl";

void write_line(std::FILE* stream, std::string_view text) {
    std::string line(text);
    line.push_back('\n');
    std::fwrite(line.data(), 1, line.size(), stream);
    std::fflush(stream);
}

}  // namespace

void register_preview_actions() {
    ui::register_actions<native_preview::QuitPreview, native_preview::ClosePreview>();
    ui::on_app_action<native_preview::QuitPreview>([] { QCoreApplication::quit(); });
    ui::on_app_action<native_preview::ClosePreview>([] {
        QWidget* active = QApplication::activeWindow();
        if (active == nullptr)
            return;
        // After the current update: the window may be the one whose key
        // handling is running now. A window gone meanwhile takes the queued
        // call with it.
        QMetaObject::invokeMethod(active, &QWidget::close, Qt::QueuedConnection);
    });
    ui::bind_keys({ui::KeyBinding("secondary-q", native_preview::QuitPreview()),
                   ui::KeyBinding("secondary-w", native_preview::ClosePreview())});
}

void save_dev_account_page(DevPageRecord& record, std::uint8_t page) {
    if (page == record.last_page)
        return;
    // The record takes the page even when the write fails, so that the same
    // page is not written again on every update.
    record.last_page = page;
    if (!record.store ||
        !record.store->write_setting(local_store::setting_keys::kDevAccountPage, page != 0))
        write_line(stderr, kDevPageNotSaved);
}

bool read_dev_control_command(int fd) {
    std::string line;
    while (line.size() < kDevControlLineLimit) {
        char byte = 0;
        const ssize_t got = base::retry_on_interrupt([&] { return ::read(fd, &byte, 1); });
        if (got <= 0)
            return false;  // end of input or a read error
        line.push_back(byte);
        if (byte == '\n')
            break;
    }
    return line == kDevControlQuit;
}

void run_dev_control(app_channels::AppCommandSender sender, int fd) {
    if (!read_dev_control_command(fd))
        write_line(stderr, kDevControlInvalid);
    // Whatever was read, the run ends: a tool that lost its way must not
    // leave the preview running. Only a closed channel drops the quit.
    sender.force_push(app_channels::AppCommand::Quit);
}

base::Status start_dev_control(app_channels::AppCommandSender sender, int fd) {
    try {
        std::thread thread([sender = std::move(sender), fd]() mutable {
            base::name_current_thread(kDevControlThreadName);
            run_dev_control(std::move(sender), fd);
        });
        thread.detach();
    } catch (const std::system_error&) {
        return base::fail(std::string(kDevControlCouldNotStart));
    }
    write_line(stdout, kDevControlReady);
    return base::ok();
}

QuitInputs make_quit_inputs(const LaunchInputs& inputs) {
    QuitInputs quit;
    quit.launch_cell = inputs.launch_cell;
    quit.placements = inputs.placements;
    quit.services = inputs.services;
    quit.instance_guard = inputs.instance_guard;
    quit.crash_recorder = inputs.crash_recorder;
    quit.autostart = inputs.options.autostart;
    quit.smoke = inputs.options.smoke;
    quit.main_window = [](LaunchContext& context) -> ui::Window* {
        native_ui::MainWindow* window = context.window ? context.window->get() : nullptr;
        return window != nullptr ? window->window.get() : nullptr;
    };
    quit.finish_lifecycle_telemetry = [](LaunchContext& context) {
        finish_lifecycle_telemetry(context.telemetry);
    };
    quit.progress = inputs.quit_progress;
    return quit;
}

namespace {

// Runs `step` unless it already ran, on this path or the other.
template <typename Step>
void once(bool& done, Step&& step) {
    if (done)
        return;
    done = true;
    step();
}

void save_placements(QuitProgress& done, window_memory::WindowMemory& placements) {
    once(done.placements_saved, [&] {
        if (!window_memory::save(placements))
            write_line(stderr, kPlacementNotSaved);
    });
}

void finish_context(QuitProgress& done, const QuitInputs& inputs, LaunchContext& context) {
    if (inputs.finish_lifecycle_telemetry)
        once(done.telemetry_finished, [&] { inputs.finish_lifecycle_telemetry(context); });
    if (context.host)
        once(done.host_shut_down, [&] { context.host->shutdown(); });
}

void finish_process(QuitProgress& done, const QuitInputs& inputs) {
    if (inputs.services) {
        once(done.services_shut_down, [&] {
            services::shutdown(inputs.services);
            // The final save failed (a full disk, say): the session's last
            // seconds are lost, and the user is told so.
            if (auto status = services::session_view(inputs.services); status && status->error)
                write_line(stderr, *status->error);
        });
    }
    if (inputs.crash_recorder)
        once(done.clean_exit_marked, [&] { mark_clean_exit(*inputs.crash_recorder); });
    // The launch server is a thread that ends with the guard, which also
    // releases the lock; a later launch then starts afresh.
    if (inputs.instance_guard && inputs.instance_guard->has_value()) {
        std::optional<instance::InstanceGuard> guard = std::move(*inputs.instance_guard);
        inputs.instance_guard->reset();
        guard.reset();
    }
}

}  // namespace

std::optional<bool> run_quit_steps(const QuitInputs& inputs) {
    QuitProgress alone;
    QuitProgress& done = inputs.progress ? *inputs.progress : alone;
    std::optional<WindowCounters> counters;
    if (inputs.launch_cell) {
        auto cell = inputs.launch_cell->borrow_mut();
        if (*cell) {
            LaunchContext& context = **cell;
            ui::Window* window = inputs.main_window ? inputs.main_window(context) : nullptr;
            if (window != nullptr && inputs.placements)
                window_memory::record_placement(*inputs.placements, *window);
            finish_context(done, inputs, context);
            counters = context.windows;
        }
    }
    if (inputs.placements)
        save_placements(done, *inputs.placements);
    finish_process(done, inputs);
    if (!inputs.smoke)
        return std::nullopt;
    return smoke_verdict(inputs.autostart, counters);
}

bool run_shutdown_steps(const QuitInputs& inputs) {
    QuitProgress alone;
    QuitProgress& done = inputs.progress ? *inputs.progress : alone;
    std::optional<WindowCounters> counters;
    if (inputs.launch_cell) {
        auto cell = inputs.launch_cell->borrow_mut();
        if (*cell) {
            LaunchContext& context = **cell;
            if (context.placements)
                save_placements(done, *context.placements);
            finish_context(done, inputs, context);
            counters = context.windows;
            // The tray icon and the windows go while the application exists.
            *cell = std::nullopt;
        }
    }
    native_ui::destroy_all_windows();
    finish_process(done, inputs);
    return smoke_verdict(inputs.autostart, counters);
}

void on_app_quit(const QuitInputs& inputs) {
    const std::optional<bool> verdict = run_quit_steps(inputs);
    if (!verdict)
        return;
    if (*verdict) {
        write_line(stdout, kSmokePassed);
        return;
    }
    write_line(stderr, kSmokeFailed);
    std::fflush(nullptr);
    std::_Exit(1);  // at once: the rest of the framework's shutdown is skipped
}

}  // namespace main
