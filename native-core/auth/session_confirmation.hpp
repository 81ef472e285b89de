// Session confirmation: asking the service who a credential belongs to,
// keeping the vault copy of the saved session current, and forgetting the
// local session. The sign-in operations end here; restore and the periodic
// re-check come here.
//
// Caller: code running inside the account task, on its strand; the task
// state is the task's own and needs no lock. Vault work runs on the
// blocking pool through the task's host.
#pragma once

#include <cstdint>
#include <optional>

#include "native-core/auth/account_service.hpp"
#include "native-core/auth/account_task.hpp"
#include "native-core/auth/credentials/session_credential.hpp"
#include "native-core/base/result.hpp"
#include "native-core/runtime/runtime.hpp"

namespace auth {

// Confirms `credential` with the service (get-session) under `generation`:
// the Authenticated state of the confirmed session, stored in the task
// state and, when it changed, in the vault; the signed-out state when the
// service no longer knows the session; or a sentence with the local session
// untouched (or dropped, when storing failed).
rt::Task<base::Result<AccountState>> confirm_session(SessionCredential credential,
                                                     AccountTaskState& state,
                                                     AccountService service,
                                                     std::uint64_t generation);

// Stores the task state's saved session in the vault. When storing fails the
// session is dropped from memory and its stored copy removed, and the
// storing sentence (or the removal's, when that fails too) is returned.
rt::Task<base::Status> store_saved_session(AccountTaskState& state);

// Whether `next` is worth writing over `previous`: there was none, or any
// field differs.
bool session_differs(const std::optional<SavedSession>& previous, const SavedSession& next);

// Drops the pending browser attempt and the session in memory, then removes
// the stored session: the plain signed-out state, or the vault's sentence
// (the memory stays cleared).
rt::Task<base::Result<AccountState>> forget_local_session(AccountTaskState& state);

}  // namespace auth
