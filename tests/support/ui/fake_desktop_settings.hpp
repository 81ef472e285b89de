// A desktop whose settings the test sets: readings can fail, starting to
// follow changes can fail, and each change notice is counted once the
// watching thread has handled it, so tests wait for that instead of
// sleeping.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "native-app/system_motion/platform/desktop_settings.hpp"

namespace test_support {

class FakeDesktopSettings final : public desktop_settings::DesktopSettings {
  public:
    // Nothing makes the read fail.
    void set_animation(std::optional<bool> enabled);
    void set_high_contrast(std::optional<bool> enabled);
    // Makes open_watch fail with `sentence`.
    void fail_watch(std::string sentence);
    // Sets the animation setting and sends a change notice to a running
    // watch, as the desktop does on every settings change.
    void change_animation(std::optional<bool> enabled);
    // A change notice without a change (another setting changed).
    void announce();
    // Waits until the watching thread has handled `count` notices in all
    // (fails the test after ten seconds).
    void wait_handled(std::uint64_t count);
    bool watching() const;
    int reads() const;

    std::optional<bool> client_area_animation() override;
    std::optional<bool> high_contrast() override;
    base::Status open_watch() override;
    void run_watch(const std::function<void()>& changed) override;
    void close_watch() override;
    void stop() override;

  private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::optional<bool> animation_ = true;
    std::optional<bool> high_contrast_ = false;
    std::optional<std::string> watch_error_;
    std::uint64_t notices_ = 0;
    std::uint64_t handled_ = 0;
    bool watching_ = false;
    bool stopped_ = false;
    int reads_ = 0;
};

}  // namespace test_support
