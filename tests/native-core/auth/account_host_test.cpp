/*
 * Runs the account host in the two forms that make_account_host builds. With its second argument
 * false it refuses requests and saving, yet loads as having no session and lets deletion succeed.
 * With it true, sessions go to the credential vault and requests go out through the HTTPS client.
 * The tests of that form hand in a memory vault, and the request test a client for a local server.
 */
#include "native-core/auth/account_host.hpp"

#include <gtest/gtest.h>

#include "support/api_client.hpp"
#include "support/http_server.hpp"
#include "support/memory_credential_vault.hpp"

namespace auth {
namespace {
namespace account_host_test {

using test_support::HttpResponse;
using test_support::HttpServer;
using test_support::MemoryCredentialVault;

SavedSession sample_session() {
    return SavedSession{SessionCredential{SessionCookie{"cookie-value", 1900000000}},
                        AccountUser{"u1", "Ana", "ana@example.com", std::nullopt},
                        "2030-01-01T00:00:00Z"};
}

TEST(DisabledAccountHost, RefusesTheNetworkAndStorageButLetsSignOutSucceed) {
    rt::TestRuntime runtime;
    const auto host = make_account_host(runtime, false, vault::VaultProfile::installed);
    EXPECT_EQ(
        runtime.block_on(host->send_request(transport::ApiRoute::GetSession{}, "x", std::nullopt))
            .error(),
        "Network access is disabled for this native host.");
    // The outer result says whether loading worked, the inner one whether there was a session. No
    // session is a success here, not an error.
    const auto loaded = runtime.block_on(host->load_session());
    ASSERT_TRUE(loaded.has_value());
    EXPECT_FALSE(loaded->has_value());
    EXPECT_EQ(runtime.block_on(host->save_session(sample_session())).error(),
              "Credential storage is disabled for this native host.");
    EXPECT_TRUE(runtime.block_on(host->delete_session()));
    // The production check follows the same pattern as loading: it succeeds with nothing in it.
    const auto section = runtime.block_on(host->check_production());
    ASSERT_TRUE(section.has_value());
    EXPECT_FALSE(section->has_value());
}

TEST(WorkingAccountHost, KeepsTheSessionInTheProfilesVaultEntry) {
    rt::TestRuntime runtime;
    auto store = std::make_shared<MemoryCredentialVault>();
    const auto host =
        make_account_host(runtime, true, vault::VaultProfile::local, {.vault = store});
    ASSERT_TRUE(runtime.block_on(host->save_session(sample_session())));
    // Looks into the vault directly, because loading through the host would succeed under whatever
    // entry name both sides agreed on.
    EXPECT_TRUE(store->item("Walkora \xE2\x80\x94 Local sign-in", "production-betterauth-session"));
    const auto loaded = runtime.block_on(host->load_session());
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(*loaded, sample_session());
    ASSERT_TRUE(runtime.block_on(host->delete_session()));
    EXPECT_EQ(store->item_count(), 0u);
}

TEST(WorkingAccountHost, SendsThroughTheServiceApi) {
    HttpServer server(HttpServer::Scheme::https);
    const auto json = [](std::string body) {
        HttpResponse response;
        response.status = 200;
        response.headers = {{"Content-Type", "application/json"}};
        response.body = std::move(body);
        return response;
    };
    // The JSON null is passed on as the body text it is; the host does not turn it into an empty
    // result.
    server.handle("GET", "/api/auth/get-session", [&](const auto&) { return json("null"); });
    server.handle("GET", "/app/config", [&](const auto&) {
        return json(R"({"minVersion":"0.1.0","emailOtpEnabled":true,"riotOauthSignInEnabled":true,)"
                    R"("ddragonVersion":"14.1.1","desktopAuth":{"version":1,"google":true,)"
                    R"("riot":false,"apple":true,"emailOtp":false}})");
    });
    // The settings come from the running server, so the server has to exist before the client is
    // built.
    const https::ClientSettings settings = test_support::api_client_settings(server);
    const auto client = https::Client::build(settings);
    ASSERT_TRUE(client);

    rt::TestRuntime runtime;
    const auto host = make_account_host(
        runtime, true, vault::VaultProfile::installed,
        {.vault = std::make_shared<MemoryCredentialVault>(), .api_client = client});
    const auto reply = runtime.block_on(host->send_request(
        transport::ApiRoute::GetSession{}, "__Secure-better-auth.session_token=abc", std::nullopt));
    ASSERT_TRUE(reply.has_value()) << reply.error();
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body, std::string("null"));
    // The cookie text given to send_request arrives unchanged as the Cookie header.
    EXPECT_EQ(server.requests().at(0).header("Cookie"), "__Secure-better-auth.session_token=abc");

    const auto section = runtime.block_on(host->check_production());
    ASSERT_TRUE(section.has_value()) << section.error();
    // The flags alternate, so two swapped fields would show. The outer emailOtpEnabled and
    // riotOauthSignInEnabled are true where the result is false, so the values must come from
    // desktopAuth.
    EXPECT_EQ(*section, (backend::DesktopAuth{1, true, false, true, false}));
}

}  // namespace account_host_test
}  // namespace
}  // namespace auth
