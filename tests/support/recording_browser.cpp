/*
 * Records browser calls and answers them with a preset status, one mutex guarding both lists and
 * the answer; readers get copies.
 */
#include "support/recording_browser.hpp"

namespace test_support {

rt::Task<base::Status> RecordingBrowser::open(auth::BrowserLaunch launch) {
    base::Status answer;
    {
        const std::lock_guard lock(mutex_);
        launches_.push_back(std::move(launch));
        answer = answer_;
    }
    co_return answer;
}

void RecordingBrowser::end_attempt(std::uint64_t generation) {
    const std::lock_guard lock(mutex_);
    ended_.push_back(generation);
}

void RecordingBrowser::answer(base::Status status) {
    const std::lock_guard lock(mutex_);
    answer_ = std::move(status);
}

std::vector<auth::BrowserLaunch> RecordingBrowser::launches() const {
    const std::lock_guard lock(mutex_);
    return launches_;
}

std::vector<std::uint64_t> RecordingBrowser::ended_attempts() const {
    const std::lock_guard lock(mutex_);
    return ended_;
}

void RecordingBrowser::forget_launches() {
    // Swapped out under the lock but destroyed after it: a launch's callbacks may own objects
    // whose destruction calls back into this launcher, and the mutex is not recursive.
    std::vector<auth::BrowserLaunch> dropped;
    {
        const std::lock_guard lock(mutex_);
        dropped.swap(launches_);
    }
}

}  // namespace test_support
