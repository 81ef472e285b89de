// The origin-free form of the HTTPS client: it reaches any URL of its
// schemes, never follows a redirect, and speaks plain http only when told.
#include <gtest/gtest.h>

#include "native-core/https/client.hpp"
#include "support/http_server.hpp"

namespace {
namespace client_origin_free_test {

https::Exchange get(const https::Client& client, std::string url) {
    https::Request request;
    request.url = std::move(url);
    return client.perform(
        request, [](const https::ReplyHead&) { return true; }, 1024, https::Cancellation());
}

TEST(OriginFreeClient, ReachesAnyHostOfItsSchemesWithoutRedirects) {
    test_support::HttpServer server;
    server.handle("GET", "/feed", [](const test_support::HttpRequest&) {
        return test_support::HttpResponse{.status = 200, .body = "signed"};
    });
    server.handle("GET", "/moved", [&](const test_support::HttpRequest&) {
        return test_support::HttpResponse{.status = 302,
                                          .headers = {{"Location", server.url("/feed")}}};
    });

    https::ClientSettings settings;
    settings.user_agent = "Walkora-Desktop/test";
    settings.allow_plain_http = true;
    settings.use_environment_proxy = false;
    settings.connect_timeout = std::chrono::seconds(5);
    const auto client = https::Client::build(settings);
    ASSERT_TRUE(client);
    EXPECT_TRUE(client->host().empty());

    auto upper = server.url("/feed");
    upper.replace(0, 4, "HTTP");
    const auto fetched = get(*client, upper);
    ASSERT_FALSE(fetched.failure) << static_cast<int>(*fetched.failure);
    EXPECT_EQ(fetched.head.status, 200);
    EXPECT_EQ(fetched.body, "signed");
    EXPECT_EQ(server.requests().front().header("User-Agent"), "Walkora-Desktop/test");

    // The redirect reaches the caller as it came.
    const auto moved = get(*client, server.url("/moved"));
    ASSERT_FALSE(moved.failure);
    EXPECT_EQ(moved.head.status, 302);
    EXPECT_EQ(server.requests().size(), 2u);

    // Other schemes are never sent.
    for (const auto* url :
         {"ftp://127.0.0.1/feed", "file:///etc/passwd", "/feed", "httpx://127.0.0.1/"})
        EXPECT_EQ(get(*client, url).failure, https::SendFailure::NotSendable) << url;

    // Without the allowance, http is not sent either.
    settings.allow_plain_http = false;
    const auto https_only = https::Client::build(settings);
    ASSERT_TRUE(https_only);
    EXPECT_EQ(get(*https_only, server.url("/feed")).failure, https::SendFailure::NotSendable);
    EXPECT_EQ(server.requests().size(), 2u);

    // A client with an origin never speaks plain http, whatever it is told.
    settings.origin = "https://127.0.0.1:1";
    settings.allow_plain_http = true;
    const auto with_origin = https::Client::build(settings);
    ASSERT_TRUE(with_origin);
    EXPECT_FALSE(with_origin->settings().allow_plain_http);
    EXPECT_EQ(get(*with_origin, server.url("/feed")).failure, https::SendFailure::NotSendable);
}

}  // namespace client_origin_free_test
}  // namespace
