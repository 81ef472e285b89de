/*
 * Keeps an account state behind a mutex and runs a caller's work on it while that mutex is held.
 * The calls that sign out, switch, close or poison take the same mutex, so the work sees the state
 * from before or after a change. Once poisoned, work is refused without being called.
 */
#include "support/fake_account_gate.hpp"

#include <utility>

namespace test_support {

FakeAccountGate::FakeAccountGate(std::string account_id, std::uint64_t generation) {
    state_.identity = {std::move(account_id), generation, true};
}

bool FakeAccountGate::while_locked(const std::function<void(const State&)>& work) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (poisoned_)
        return false;
    held_ = true;
    work(state_);
    held_ = false;
    return true;
}

local_store::StepSharingCache* FakeAccountGate::step_sharing_cache() {
    return cache ? &*cache : nullptr;
}

local_store::AccountIdentity FakeAccountGate::identity() {
    std::lock_guard<std::mutex> lock(mutex_);
    return state_.identity;
}

void FakeAccountGate::sign_out() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Counting up from the old generation makes an identity handed out earlier differ: 1 becomes
    // 2.
    state_.identity = {std::nullopt, state_.identity.generation + 1, false};
}

void FakeAccountGate::switch_account(std::string account_id) {
    std::lock_guard<std::mutex> lock(mutex_);
    state_.identity = {std::move(account_id), state_.identity.generation + 1, true};
}

void FakeAccountGate::close() {
    std::lock_guard<std::mutex> lock(mutex_);
    state_.closed = true;
}

void FakeAccountGate::poison() {
    std::lock_guard<std::mutex> lock(mutex_);
    poisoned_ = true;
}

bool FakeAccountGate::locked() {
    // Read from inside the guarded work, on the same thread: no lock needed.
    return held_;
}

}  // namespace test_support
