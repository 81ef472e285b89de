/*
 * Carries out the account task's network and vault operations, or answers them with fixed results
 * when the host is disabled. `make_account_host` chooses between the two implementations at
 * construction. The working one forwards to the transport and vault functions and returns their
 * tasks; its production check is a coroutine of its own, because it has to take one section out of
 * the loaded configuration.
 */
#include "native-core/auth/account_host.hpp"

#include "native-core/auth/transport/transport_async.hpp"

namespace auth {
namespace {

class WorkingHost final : public AccountHost {
  public:
    WorkingHost(rt::Handle runtime, vault::VaultProfile profile, AccountHostPorts ports)
        : runtime_(std::move(runtime)), profile_(profile), ports_(std::move(ports)) {
        // Filled in once here, so the three vault operations can pass the vault on without testing
        // it.
        if (!ports_.vault)
            ports_.vault = platform::secret_service_vault();
    }

    rt::Task<base::Result<transport::TransportResponse>> send_request(
        transport::ApiRoute route, std::optional<std::string> credential,
        std::optional<transport::JsonBody> body) override {
        // The client is not moved from, since later requests need it again.
        if (ports_.api_client)
            return transport::send_request(ports_.api_client, std::move(route),
                                           std::move(credential), std::move(body));
        return transport::send_request(std::move(route), std::move(credential), std::move(body));
    }

    rt::Task<base::Result<std::optional<SavedSession>>> load_session() override {
        return vault::load_session(runtime_, ports_.vault, profile_);
    }

    rt::Task<base::Status> save_session(SavedSession session) override {
        return vault::save_session(runtime_, ports_.vault, std::move(session), profile_);
    }

    rt::Task<base::Status> delete_session() override {
        return vault::delete_session(runtime_, ports_.vault, profile_);
    }

    rt::Task<base::Result<std::optional<backend::DesktopAuth>>> check_production() override {
        base::Result<backend::AppConfig> config;
        // `production_timeout` counts only together with a supplied client.
        if (ports_.api_client) {
            auto checking = backend::check_production(ports_.api_client, ports_.production_timeout);
            config = co_await std::move(checking);
        } else {
            auto checking = backend::check_production();
            config = co_await std::move(checking);
        }
        // A failed load passes its error on, while a configuration without the section is a
        // success with nothing inside.
        if (!config)
            co_return base::fail(std::move(config.error()));
        co_return std::move(config->desktop_auth);
    }

  private:
    rt::Handle runtime_;
    vault::VaultProfile profile_;
    AccountHostPorts ports_;
};

// Answers at once; the arguments are dropped.
class DisabledHost final : public AccountHost {
  public:
    rt::Task<base::Result<transport::TransportResponse>> send_request(
        transport::ApiRoute, std::optional<std::string>,
        std::optional<transport::JsonBody>) override {
        co_return base::fail("Network access is disabled for this native host.");
    }

    rt::Task<base::Result<std::optional<SavedSession>>> load_session() override {
        // A success holding an empty optional, so a restoration does not mistake it for a vault
        // failure.
        co_return std::optional<SavedSession>();
    }

    rt::Task<base::Status> save_session(SavedSession) override {
        co_return base::fail("Credential storage is disabled for this native host.");
    }

    // This host refuses every save, so a deletion has nothing of its own to remove.
    rt::Task<base::Status> delete_session() override { co_return base::ok(); }

    rt::Task<base::Result<std::optional<backend::DesktopAuth>>> check_production() override {
        co_return std::optional<backend::DesktopAuth>();
    }
};

}  // namespace

std::shared_ptr<AccountHost> make_account_host(rt::Handle runtime, bool enabled,
                                               vault::VaultProfile profile,
                                               AccountHostPorts ports) {
    // The runtime, profile and ports are dropped here, as the disabled host uses none of them.
    if (!enabled)
        return std::make_shared<DisabledHost>();
    return std::make_shared<WorkingHost>(std::move(runtime), profile, std::move(ports));
}

}  // namespace auth
