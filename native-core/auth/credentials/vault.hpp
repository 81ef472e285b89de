// The saved session in the credential vault: one entry per build profile,
// holding the compact JSON of the `SavedSession`. The blocking bodies run
// on the blocking pool, started only by the account task's port, which
// awaits each before the next, so vault operations never overlap. Each body
// opens its entry afresh; nothing is cached and no lock is taken here.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "native-core/auth/credentials/account_records.hpp"
#include "native-core/auth/platform/credential_vault.hpp"
#include "native-core/base/result.hpp"
#include "native-core/runtime/runtime.hpp"

namespace vault {

// Chosen by the program's start-up for its build: 0 installed, 2 local
// sign-in; 1 belongs to a retired preview build.
enum class VaultProfile : std::uint8_t { installed = 0, preview = 1, local = 2 };

inline constexpr std::string_view user_name = "production-betterauth-session";
inline constexpr std::size_t max_secret_bytes = 2500;

struct ProfileNames {
    std::string_view service;
    std::string_view display_name;
};

// None for a byte that names no profile.
std::optional<ProfileNames> profile_names(VaultProfile profile);

base::Result<std::unique_ptr<auth::platform::CredentialEntry>> open_entry(
    auth::platform::CredentialVault& store, VaultProfile profile);

// No entry gives no session.
base::Result<std::optional<auth::SavedSession>> read_blocking(
    auth::platform::CredentialVault& store, VaultProfile profile);
base::Status write_blocking(auth::platform::CredentialVault& store, auth::SavedSession session,
                            VaultProfile profile);
// A missing entry counts as deleted.
base::Status delete_blocking(auth::platform::CredentialVault& store, VaultProfile profile);

// The three operations of the account task's working port: each runs its
// blocking body on the blocking pool and gives the body's result unchanged,
// or "The OS vault task failed." when the body never ran to its end.
rt::Task<base::Result<std::optional<auth::SavedSession>>> load_session(
    rt::Handle runtime, std::shared_ptr<auth::platform::CredentialVault> store,
    VaultProfile profile);
rt::Task<base::Status> save_session(rt::Handle runtime,
                                    std::shared_ptr<auth::platform::CredentialVault> store,
                                    auth::SavedSession session, VaultProfile profile);
rt::Task<base::Status> delete_session(rt::Handle runtime,
                                      std::shared_ptr<auth::platform::CredentialVault> store,
                                      VaultProfile profile);

}  // namespace vault
