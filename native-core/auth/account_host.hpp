// The account task's port to the platform: the service's HTTPS API and the
// credential vault that keeps the saved session. The working form sends
// through the transport and keeps the session in the Secret Service; the
// disabled form (builds without network access) refuses to send and to
// save, finds no saved session, deletes successfully and reports no desktop
// sign-in section. Only the account task calls it, awaiting each operation
// before the next, so vault operations never overlap. Blocking work runs on
// the blocking pool; the port keeps no mutable state and takes no locks.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "native-core/auth/credentials/account_records.hpp"
#include "native-core/auth/credentials/vault.hpp"
#include "native-core/auth/platform/credential_vault.hpp"
#include "native-core/auth/transport/transport.hpp"
#include "native-core/backend.hpp"
#include "native-core/base/result.hpp"
#include "native-core/runtime/runtime.hpp"

namespace auth {

class AccountHost {
  public:
    virtual ~AccountHost() = default;
    virtual rt::Task<base::Result<transport::TransportResponse>> send_request(
        transport::ApiRoute route, std::optional<std::string> credential,
        std::optional<transport::JsonBody> body) = 0;
    virtual rt::Task<base::Result<std::optional<SavedSession>>> load_session() = 0;
    virtual rt::Task<base::Status> save_session(SavedSession session) = 0;
    virtual rt::Task<base::Status> delete_session() = 0;
    // The configuration's desktop sign-in section, or none.
    virtual rt::Task<base::Result<std::optional<backend::DesktopAuth>>> check_production() = 0;
};

// What the working form talks to; the defaults are the program's own.
struct AccountHostPorts {
    // Null: the Secret Service of the user's session.
    std::shared_ptr<platform::CredentialVault> vault;
    // Null: the shared API client and the production check's own time-out.
    std::shared_ptr<const https::Client> api_client;
    std::chrono::milliseconds production_timeout = backend::kConfigTimeout;
};

// The working form when `enabled`, else the disabled form.
std::shared_ptr<AccountHost> make_account_host(rt::Handle runtime, bool enabled,
                                               vault::VaultProfile profile,
                                               AccountHostPorts ports = {});

}  // namespace auth
