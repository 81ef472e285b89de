// The HTTPS client's own guard: a request leaves only for the client's
// origin, whatever URL a caller builds.
#include "native-core/https/client.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "native-core/platform/shared_library.hpp"
#include "support/api_client.hpp"
#include "support/http_server.hpp"

namespace {
namespace client_test {

using test_support::HttpRequest;
using test_support::HttpResponse;
using test_support::HttpServer;

https::ClientSettings settings_for(const HttpServer& server) {
    return test_support::pointed_at(server, {.connect_timeout = std::chrono::seconds(10),
                                             .request_timeout = std::chrono::seconds(10)});
}

https::Exchange get(const https::Client& client, std::string url) {
    const https::Request request{.method = https::Method::Get, .url = std::move(url)};
    return client.perform(
        request, [](const https::ReplyHead&) { return true; }, 4096, https::Cancellation{});
}

// libcurl is opened by the first transfer: where it cannot be, each
// transfer fails as an unreachable service does, and nothing else breaks.
TEST(HttpsClient, WithoutLibcurlEveryTransferFailsAsAConnectionFailure) {
    HttpServer server{HttpServer::Scheme::https};
    server.handle("GET", "/ok", [](const HttpRequest&) { return HttpResponse{}; });
    platform::refuse_shared_library_for_tests("libcurl.so.4", true);
    const auto client = https::Client::build(settings_for(server));
    ASSERT_TRUE(client);
    EXPECT_EQ(get(*client, server.url("/ok")).failure, https::SendFailure::Failed);
    platform::refuse_shared_library_for_tests("libcurl.so.4", false);
    const auto exchange = get(*client, server.url("/ok"));
    EXPECT_EQ(exchange.failure, std::nullopt);
    EXPECT_EQ(exchange.head.status, 200);
}

// The first transfer opens libcurl only once the start-up lets it: while
// the first window is being built it waits, then goes out.
TEST(HttpsClient, TheFirstTransferWaitsWhileTheStartUpHoldsLibraryLoads) {
    HttpServer server{HttpServer::Scheme::https};
    server.handle("GET", "/ok", [](const HttpRequest&) { return HttpResponse{}; });
    const auto client = https::Client::build(settings_for(server));
    ASSERT_TRUE(client);
    platform::hold_deferred_loads(std::chrono::minutes(10));
    std::atomic<bool> done = false;
    https::Exchange exchange;
    std::thread transfer([&] {
        exchange = get(*client, server.url("/ok"));
        done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(done) << "the transfer did not wait for the start-up";
    EXPECT_TRUE(server.requests().empty());
    platform::release_deferred_loads();
    transfer.join();
    EXPECT_EQ(exchange.failure, std::nullopt);
    EXPECT_EQ(exchange.head.status, 200);
}

TEST(HttpsClient, SendsOnlyToItsOwnOrigin) {
    HttpServer server{HttpServer::Scheme::https};
    // Another server that trusts the same kind of client: anything reaching
    // it would have left the origin.
    HttpServer elsewhere{HttpServer::Scheme::https};
    const auto answer = [](const HttpRequest&) {
        HttpResponse response;
        response.body = "ok";
        return response;
    };
    server.handle("GET", "/ok", answer);
    elsewhere.handle("GET", "/ok", answer);
    const auto client = https::Client::build(settings_for(server));
    ASSERT_TRUE(client);

    const std::string origin = server.origin();
    const std::string refused[] = {
        elsewhere.url("/ok"),
        origin + "0/ok",            // a longer port
        origin + "@127.0.0.1/ok",   // the origin as user information
        origin + ".example/ok",     // the origin as a prefix of another host
        "http" + origin.substr(5),  // the same host without TLS
    };
    for (const auto& url : refused) {
        SCOPED_TRACE(url);
        const auto exchange = get(*client, url);
        EXPECT_EQ(exchange.failure, https::SendFailure::NotSendable);
    }
    EXPECT_TRUE(server.requests().empty());
    EXPECT_TRUE(elsewhere.requests().empty());

    for (const auto& url : {origin + "/ok", origin}) {
        SCOPED_TRACE(url);
        EXPECT_EQ(get(*client, url).failure, std::nullopt);
    }
    EXPECT_EQ(server.requests().size(), 2u);
}

}  // namespace client_test
}  // namespace
