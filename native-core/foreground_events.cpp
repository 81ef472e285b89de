/*
 * Runs one thread that turns foreground changes into values on a watch channel, and ties its life
 * to a `ForegroundListener`. `start_listener` creates the channel, the stop flag and the eventfd,
 * then blocks until `run_hook_thread` reports through a shared `Report`. `stop_listener` sets the
 * flag, wakes the thread, joins it and closes the eventfd, in that order. Failed start-up, move
 * assignment and the destructor all rely on it for cleaning up.
 */
#include "native-core/foreground_events.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

#include "native-core/base/thread_name.hpp"

namespace foreground_events {
namespace {

constexpr std::string_view kCannotStart = "failed to start foreground event listener: ";
constexpr std::string_view kCannotInstall = "failed to install foreground event hook: ";
constexpr std::string_view kExitedDuringStartup = "foreground event listener exited during startup";

// Process id 0 becomes the default event with `has_pid` false, so "no foreground process" has a
// single form.
ForegroundEvent event_of(std::uint32_t pid) {
    return pid != 0 ? ForegroundEvent{true, pid} : ForegroundEvent{};
}

// The one-slot channel of the start-up report.
struct Report {
    std::mutex mutex;
    std::condition_variable ready;
    // Unset means that the thread has not reported yet, which the waiting side must tell apart
    // from the empty text of success.
    std::optional<std::string> text;  // empty string: success
    bool thread_done = false;
};

}  // namespace

bool forward_foreground_event(const rt::WatchSender<ForegroundEvent>& sender, std::uint32_t pid) {
    const ForegroundEvent next = event_of(pid);
    // The comparison runs inside the channel's callback, on the value it is about to replace;
    // returning false leaves that value in place.
    return sender.send_if_modified([&](ForegroundEvent& current) {
        if (current == next)
            return false;
        current = next;
        return true;
    });
}

void run_hook_thread(rt::WatchSender<ForegroundEvent> sender,
                     std::shared_ptr<std::atomic<bool>> stop, int quit_fd,
                     const platform::ForegroundSourceFactory& open_source,
                     const StartReport& report) {
    // The source is opened on this thread, the one that later waits on it, and is released when
    // the function returns.
    auto source = open_source();
    if (!source) {
        // The sender goes with this frame: a receiver sees the channel close.
        report(std::string(kCannotInstall) + source.error());
        return;
    }
    // The state at start, whatever the channel holds.
    sender.send(event_of((*source)->foreground_pid()));
    // The report follows the first `send`, so a caller that sees success finds the starting
    // process already in the channel.
    report(std::string());

    while (!stop->load()) {
        const auto wake = (*source)->wait(quit_fd);
        // Any wake other than `Changed` ends the thread, not just the quit message.
        if (wake != platform::ForegroundEventSource::Wake::Changed)
            break;
        // The stop may have come during the wait; checking again keeps a late change from being
        // published.
        if (stop->load())
            break;
        forward_foreground_event(sender, (*source)->foreground_pid());
    }
}

tl::expected<ForegroundListener, std::string> start_listener() {
    return start_listener(platform::open_foreground_event_source);
}

tl::expected<ForegroundListener, std::string> start_listener(
    platform::ForegroundSourceFactory open_source) {
    auto [sender, receiver] = rt::watch(ForegroundEvent{});
    ForegroundListener listener;
    listener.receiver = std::move(receiver);
    listener.stop_ = std::make_shared<std::atomic<bool>>(false);
    listener.quit_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (listener.quit_fd_ < 0)
        return tl::unexpected(std::string(kCannotStart) + std::system_category().message(errno));

    // Shared ownership lets the thread still lock and notify the report after `start_listener` has
    // returned.
    auto report = std::make_shared<Report>();
    const StartReport deliver = [report](std::string text) {
        const std::lock_guard lock(report->mutex);
        report->text = std::move(text);
        report->ready.notify_all();
    };
    try {
        listener.thread_ = std::thread(
            [sender = std::move(sender), stop = listener.stop_, quit_fd = listener.quit_fd_,
             open_source = std::move(open_source), deliver, report]() mutable {
                base::name_current_thread("foreground-events");
                run_hook_thread(std::move(sender), stop, quit_fd, open_source, deliver);
                const std::lock_guard lock(report->mutex);
                report->thread_done = true;
                report->ready.notify_all();
            });
    } catch (const std::system_error& error) {
        // `listener` is destroyed on this return: its thread is not joinable, so only the eventfd
        // is left to close.
        return tl::unexpected(std::string(kCannotStart) + error.code().message());
    }

    std::unique_lock lock(report->mutex);
    // `thread_done` ends the wait even if the thread finishes without reporting, and the predicate
    // covers a report made before the wait began.
    report->ready.wait(lock, [&] { return report->text.has_value() || report->thread_done; });
    if (report->text && report->text->empty())
        return listener;
    std::string text = report->text ? *report->text : std::string(kExitedDuringStartup);
    // The thread locks this mutex once more to set `thread_done`; joining it with the lock held
    // would deadlock.
    lock.unlock();
    stop_listener(listener);
    return tl::unexpected(std::move(text));
}

// Each step checks its own member, so a second call, or one on a moved-from listener, does nothing
// harmful.
void stop_listener(ForegroundListener& listener) {
    if (listener.stop_)
        listener.stop_->store(true);
    // The flag alone would not wake a thread blocked in `wait`. The eventfd takes an eight-byte
    // count and then turns readable.
    if (listener.quit_fd_ >= 0) {
        const std::uint64_t one = 1;
        (void)!::write(listener.quit_fd_, &one, sizeof one);
    }
    if (listener.thread_.joinable())
        listener.thread_.join();
    // Closed only after the join, because the thread may use the descriptor until it ends.
    if (listener.quit_fd_ >= 0) {
        ::close(listener.quit_fd_);
        listener.quit_fd_ = -1;
    }
}

ForegroundListener::ForegroundListener(ForegroundListener&& other) noexcept
    : receiver(std::move(other.receiver)),
      stop_(std::move(other.stop_)),
      thread_(std::move(other.thread_)),
      quit_fd_(std::exchange(other.quit_fd_, -1)) {}

ForegroundListener& ForegroundListener::operator=(ForegroundListener&& other) noexcept {
    if (this != &other) {
        // The thread held so far must be joined first: assigning over a joinable `std::thread`
        // terminates the program.
        stop_listener(*this);
        receiver = std::move(other.receiver);
        stop_ = std::move(other.stop_);
        thread_ = std::move(other.thread_);
        quit_fd_ = std::exchange(other.quit_fd_, -1);
    }
    return *this;
}

ForegroundListener::~ForegroundListener() {
    stop_listener(*this);
}

}  // namespace foreground_events
