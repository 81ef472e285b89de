// The session clock: how long the current game session has lasted, as
// hours:minutes:seconds, advancing by itself once a second. The host
// measures a session only every few seconds; the clock takes its latest
// measurement with the monotonic instant it was taken at and counts on from
// there on the UI scheduler's clock, waking at each whole second of elapsed
// time. It redraws alone (not its parent) and only when the whole seconds
// change. UI thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "native-app/host/view_state.hpp"
#include "native-ui/kit/tree/view.hpp"
#include "native-ui/kit/window/timer.hpp"

namespace session_clock {

// The hours without padding, minutes and seconds with two digits:
// 0:00:07, 12:34:56, 100:00:00.
std::string format_elapsed(std::uint64_t seconds);

class SessionClock final : public ui::View {
  public:
    // Shows `session` (nothing: no session, 0:00:00) and ticks while
    // `running` and a session is shown.
    void set_session(const std::optional<host::CurrentSessionView>& session, bool running);
    // Each character in a cell of its own: digits `size` px wide, the colons
    // 0.4 times that; nothing draws plain text. Redraws only on a change.
    void set_digit_size(std::optional<float> size);
    std::optional<float> digit_size() const { return digit_size_; }

    // The wait until the next whole second of elapsed time; nothing while
    // the clock does not run, and once it shows the largest count.
    std::optional<std::chrono::nanoseconds> next_tick_delay() const;
    // Recomputes the shown seconds; redraws when they changed.
    void tick();

    std::uint64_t shown_seconds() const { return shown_; }
    bool running() const { return running_; }
    bool ticking() const { return tick_.pending(); }

    ui::Element render(ui::RenderContext& cx) override;

  private:
    // The fields that decide whether a session given again is the same.
    struct Copy {
        std::string app_name;
        std::optional<std::string> upload_id;
        std::uint64_t elapsed_secs = 0;
        std::uint64_t started_at_ms = 0;
        std::optional<host::SessionClockAnchor> clock;
        friend bool operator==(const Copy&, const Copy&) = default;
    };
    struct Elapsed {
        std::uint64_t secs = 0;
        std::uint32_t nanos = 0;
        bool saturated = false;
    };

    Elapsed elapsed_at(base::MonoTime now) const;
    void show(std::uint64_t seconds);
    void schedule_tick();

    std::optional<Copy> copy_;
    host::ElapsedTime base_;
    std::optional<base::MonoTime> since_;
    std::uint64_t shown_ = 0;
    bool running_ = false;
    std::optional<float> digit_size_;
    ui::TaskHandle tick_;
};

}  // namespace session_clock
