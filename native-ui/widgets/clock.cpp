#include "native-ui/widgets/clock.hpp"

#include <fmt/format.h>

#include <limits>
#include <utility>

namespace session_clock {

namespace {

constexpr std::uint64_t kNanosPerSecond = 1'000'000'000;
constexpr std::uint64_t kMaxSeconds = std::numeric_limits<std::uint64_t>::max();
// A colon's cell against a digit's.
constexpr float kSeparatorCell = 0.4f;

base::MonoTime now() {
    return ui::ui_clock().mono();
}

}  // namespace

std::string format_elapsed(std::uint64_t s) {
    return fmt::format("{}:{:02}:{:02}", s / 3600, (s % 3600) / 60, s % 60);
}

SessionClock::Elapsed SessionClock::elapsed_at(base::MonoTime at) const {
    if (!since_) {
        return {};
    }
    const auto d = at > *since_ ? std::chrono::duration_cast<std::chrono::nanoseconds>(at - *since_)
                                : std::chrono::nanoseconds(0);
    const auto d_secs = static_cast<std::uint64_t>(d.count()) / kNanosPerSecond;
    const auto d_nanos = static_cast<std::uint64_t>(d.count()) % kNanosPerSecond;
    if (base_.secs > kMaxSeconds - d_secs) {
        return {kMaxSeconds, static_cast<std::uint32_t>(kNanosPerSecond - 1), true};
    }
    Elapsed e{base_.secs + d_secs, 0, false};
    std::uint64_t nanos = base_.nanos + d_nanos;
    if (nanos >= kNanosPerSecond) {
        nanos -= kNanosPerSecond;
        if (e.secs == kMaxSeconds) {
            return {kMaxSeconds, static_cast<std::uint32_t>(kNanosPerSecond - 1), true};
        }
        ++e.secs;
    }
    e.nanos = static_cast<std::uint32_t>(nanos);
    return e;
}

void SessionClock::show(std::uint64_t seconds) {
    if (seconds != shown_) {
        shown_ = seconds;
        notify();
    }
}

void SessionClock::set_session(const std::optional<host::CurrentSessionView>& session,
                               bool running) {
    const base::MonoTime at = now();
    std::optional<Copy> next;
    if (session) {
        next = Copy{session->app_name, session->upload_id, session->elapsed_secs,
                    session->started_at_ms, session->clock};
    }
    // Every call drops the old tick task; a running clock starts a fresh one
    // below, timed from now.
    tick_.cancel();
    if (next != copy_) {
        if (!session) {
            base_ = {};
            since_.reset();
        } else if (!session->clock) {
            // Counts on from the stored value.
            base_ = {session->elapsed_secs, 0};
            since_ = at;
        } else {
            base_ = session->clock->elapsed_at_anchor;
            since_ = session->clock->anchor;
        }
        copy_ = std::move(next);
        show(elapsed_at(at).secs);
    }
    running_ = running && since_.has_value();
    if (running_) {
        show(elapsed_at(at).secs);
        schedule_tick();
    }
}

void SessionClock::set_digit_size(std::optional<float> size) {
    if (size != digit_size_) {
        digit_size_ = size;
        notify();
    }
}

std::optional<std::chrono::nanoseconds> SessionClock::next_tick_delay() const {
    if (!running_) {
        return std::nullopt;
    }
    if (!since_) {
        return std::chrono::seconds(1);
    }
    const Elapsed e = elapsed_at(now());
    // At the largest count the shown seconds can no longer change: waking
    // would only redraw the same digits (every millisecond, as a saturated
    // count always lies a nanosecond short of its next second).
    if (e.saturated || e.secs == kMaxSeconds) {
        return std::nullopt;
    }
    if (e.nanos == 0) {
        return std::chrono::seconds(1);
    }
    return std::chrono::nanoseconds(kNanosPerSecond - e.nanos);
}

void SessionClock::tick() {
    show(elapsed_at(now()).secs);
}

void SessionClock::schedule_tick() {
    const auto delay = next_tick_delay();
    if (!delay) {
        return;
    }
    // The handle is ours: dropping the clock cancels the wait, and the
    // lifetime check covers a task already on its way.
    tick_ = ui::schedule_after(*delay, [this, alive = lifetime()] {
        if (alive.expired()) {
            return;
        }
        tick();
        schedule_tick();
    });
}

ui::Element SessionClock::render(ui::RenderContext&) {
    const std::string text = format_elapsed(shown_);
    // Screen readers read the time as one value; it changes once a second,
    // too often to be announced, so the element is not live.
    auto row = ui::div().role(ui::Role::Text).accessible_label(text).accessible_value(text);
    if (!digit_size_) {
        return std::move(row).child(text);
    }
    // One cell per character, so the digits do not shift as they change.
    row.flex_row();
    for (const char c : text) {
        const bool digit = c >= '0' && c <= '9';
        const float width = digit ? *digit_size_ : *digit_size_ * kSeparatorCell;
        row.child(ui::div()
                      .flex()
                      .flex_none()
                      .justify_center()
                      .w(ui::px(width))
                      .child(std::string(1, c)));
    }
    return row;
}

}  // namespace session_clock
