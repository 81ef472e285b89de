// The program's form of the local store's account guard: the account
// service's state lock and identity, and the services' step-sharing cache.
// The guarded writes of the local store call it from the blocking pool.
//
// Locks: `while_locked` holds the account service's state lock for the
// whole of the guarded work, which takes one mutex of the local store inside
// it. The step-sharing cache belongs to the session services and is guarded
// by the session-tracker lock, which the caller already holds.
#pragma once

#include <functional>
#include <optional>

#include "native-core/auth/account_service.hpp"
#include "native-core/local_store/local_store.hpp"

namespace auth {

class ServiceAccountGate final : public local_store::AccountGate {
  public:
    // `cache` is the services' slot of the step-sharing state (may be null
    // when the caller has none).
    explicit ServiceAccountGate(AccountService service,
                                std::optional<local_store::StepSharingCache>* cache = nullptr)
        : service_(std::move(service)), cache_(cache) {}

    bool while_locked(const std::function<void(const State&)>& work) override;
    local_store::StepSharingCache* step_sharing_cache() override;

  private:
    AccountService service_;
    std::optional<local_store::StepSharingCache>* cache_;
};

}  // namespace auth
