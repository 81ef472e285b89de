// The test form of the account guard's view of the program: an account state
// behind a real mutex, a step-sharing cache, and a lock that can be poisoned.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "native-core/local_store/local_store.hpp"

namespace test_support {

class FakeAccountGate final : public local_store::AccountGate {
  public:
    // Signed in as `account_id` under `generation`.
    explicit FakeAccountGate(std::string account_id = "account-1", std::uint64_t generation = 1);

    bool while_locked(const std::function<void(const State&)>& work) override;
    local_store::StepSharingCache* step_sharing_cache() override;

    // What the account service would hand out as the current identity.
    local_store::AccountIdentity identity();

    // Changes of the account service between a batch and its reply.
    void sign_out();                              // a new generation, no account, not authenticated
    void switch_account(std::string account_id);  // a new generation and account
    void close();
    void poison();

    // Whether the state lock is held right now (by the guard).
    bool locked();

    std::optional<local_store::StepSharingCache> cache;

  private:
    std::mutex mutex_;
    State state_;
    bool poisoned_ = false;
    bool held_ = false;
};

}  // namespace test_support
