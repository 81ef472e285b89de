#include "support/ui/fake_desktop_settings.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <utility>

namespace test_support {

void FakeDesktopSettings::set_animation(std::optional<bool> enabled) {
    std::lock_guard lock(mutex_);
    animation_ = enabled;
}

void FakeDesktopSettings::set_high_contrast(std::optional<bool> enabled) {
    std::lock_guard lock(mutex_);
    high_contrast_ = enabled;
}

void FakeDesktopSettings::fail_watch(std::string sentence) {
    std::lock_guard lock(mutex_);
    watch_error_ = std::move(sentence);
}

void FakeDesktopSettings::change_animation(std::optional<bool> enabled) {
    std::lock_guard lock(mutex_);
    animation_ = enabled;
    ++notices_;
    changed_.notify_all();
}

void FakeDesktopSettings::announce() {
    std::lock_guard lock(mutex_);
    ++notices_;
    changed_.notify_all();
}

void FakeDesktopSettings::wait_handled(std::uint64_t count) {
    std::unique_lock lock(mutex_);
    const bool done =
        changed_.wait_for(lock, std::chrono::seconds(10), [&] { return handled_ >= count; });
    ASSERT_TRUE(done) << "the watching thread handled " << handled_ << " of " << count
                      << " change notices";
}

bool FakeDesktopSettings::watching() const {
    std::lock_guard lock(mutex_);
    return watching_;
}

int FakeDesktopSettings::reads() const {
    std::lock_guard lock(mutex_);
    return reads_;
}

std::optional<bool> FakeDesktopSettings::client_area_animation() {
    std::lock_guard lock(mutex_);
    ++reads_;
    return animation_;
}

std::optional<bool> FakeDesktopSettings::high_contrast() {
    std::lock_guard lock(mutex_);
    return high_contrast_;
}

base::Status FakeDesktopSettings::open_watch() {
    std::lock_guard lock(mutex_);
    if (watch_error_)
        return base::fail(*watch_error_);
    watching_ = true;
    return base::ok();
}

void FakeDesktopSettings::run_watch(const std::function<void()>& changed) {
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [&] { return stopped_ || handled_ < notices_; });
        if (stopped_)
            return;
        lock.unlock();
        changed();
        lock.lock();
        ++handled_;
        changed_.notify_all();
    }
}

void FakeDesktopSettings::close_watch() {
    std::lock_guard lock(mutex_);
    watching_ = false;
    changed_.notify_all();
}

void FakeDesktopSettings::stop() {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    changed_.notify_all();
}

}  // namespace test_support
