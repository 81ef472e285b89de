/*
 * Translates the account service's closed flag and identity into the local store's own types while
 * the service holds that identity still.
 */
#include "native-core/auth/account_gate.hpp"

namespace auth {

// False means the state was unreadable and `work` never ran.
bool ServiceAccountGate::while_locked(const std::function<void(const State&)>& work) {
    return service_.with_state_locked([&](bool closed, const AccountIdentity& identity) {
        const State state{closed,
                          local_store::AccountIdentity{identity.account_id, identity.generation,
                                                       identity.authenticated}};
        work(state);
    });
}

local_store::StepSharingCache* ServiceAccountGate::step_sharing_cache() {
    if (cache_ == nullptr || !cache_->has_value())
        return nullptr;
    return &**cache_;
}

}  // namespace auth
