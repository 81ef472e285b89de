// Streamed transfers: the body reaches the sink chunk by chunk, and the
// head, body and idle limits and the cancellation each end the transfer
// with their own reason.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "native-core/https/client.hpp"
#include "support/http_server.hpp"

namespace {
namespace client_stream_test {

using namespace std::chrono_literals;
using test_support::HttpResponse;
using test_support::HttpServer;

// Serves both the plain http and the TLS tests: http is allowed, and the server's own authority
// file lets its certificate verify. The result can be null, so callers assert it before use.
std::shared_ptr<https::Client> make_client(const HttpServer& server) {
    https::ClientSettings settings;
    settings.user_agent = "Walkora-Desktop/test";
    settings.allow_plain_http = true;
    settings.use_environment_proxy = false;
    settings.connect_timeout = 5s;
    settings.ca_file = server.ca_file().string();
    return https::Client::build(settings);
}

// Keeps the chunks apart as the sink received them, so that a test can count them as well as
// compare the joined text.
struct Streamed {
    https::StreamedExchange exchange;
    std::vector<std::string> chunks;
    std::string body() const {
        std::string all;
        for (const auto& chunk : chunks) all += chunk;
        return all;
    }
};

// Runs one transfer and records what the sink saw. With want_body false the head callback declines
// the body; refuse_from_chunk counts from 1, and its default SIZE_MAX never refuses.
Streamed stream(const https::Client& client, std::string url, https::StreamLimits limits = {},
                std::size_t refuse_from_chunk = SIZE_MAX, bool want_body = true,
                const https::Cancellation& cancel = {}) {
    Streamed out;
    https::Request request;
    request.url = std::move(url);
    out.exchange = client.stream(
        request, [&](const https::ReplyHead&) { return want_body; },
        [&](std::string_view chunk) {
            // With refuse_from_chunk 2, the first chunk gives 0 + 1 = 1 and is stored; the second
            // gives 2 and is refused before it is stored, leaving one chunk.
            if (out.chunks.size() + 1 >= refuse_from_chunk)
                return false;
            out.chunks.emplace_back(chunk);
            return true;
        },
        limits, cancel);
    return out;
}

// Repeats a to z, so pattern(40) is the alphabet followed by a to n. Varying text lets a
// comparison notice pieces that are lost or out of place, which a run of one letter would hide.
std::string pattern(std::size_t n) {
    std::string text(n, '\0');
    for (std::size_t i = 0; i < n; ++i) text[i] = static_cast<char>('a' + i % 26);
    return text;
}

TEST(ClientStream, HandsEveryChunkOverAndTellsHowTheBodyEnded) {
    HttpServer server;
    const std::string large = pattern(300'000);
    server.handle("GET", "/large",
                  [&](const auto&) { return HttpResponse{.status = 200, .body = large}; });
    // No length is announced here, so the closing connection is the regular end of the body and
    // counts as Complete.
    server.handle("GET", "/until-close", [](const auto&) {
        return HttpResponse{.status = 200, .body = "no length", .body_until_close = true};
    });
    // The body is framed by hand: a chunk of 3 bytes, one of 2, then the zero chunk that ends it.
    // The sink must see only the payload, abcde.
    server.handle("GET", "/chunked", [](const auto&) {
        return HttpResponse{.status = 200,
                            .headers = {{"Transfer-Encoding", "chunked"}},
                            .body = "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n"};
    });
    // Promises 100 bytes and closes after fewer, so the same kind of close that ends /until-close
    // properly is a read failure here.
    server.handle("GET", "/short", [](const auto&) {
        return HttpResponse{.status = 200,
                            .headers = {{"Content-Length", "100"}},
                            .body = "only fifty bytes of a hundred..................!",
                            .close_connection = true};
    });
    const auto client = make_client(server);
    ASSERT_TRUE(client);

    const auto whole = stream(*client, server.url("/large"));
    EXPECT_FALSE(whole.exchange.failure);
    EXPECT_EQ(whole.exchange.body_end, https::StreamEnd::Complete);
    EXPECT_EQ(whole.body(), large);
    EXPECT_GT(whole.chunks.size(), 1u);  // never gathered into one buffer

    const auto until_close = stream(*client, server.url("/until-close"));
    EXPECT_EQ(until_close.exchange.body_end, https::StreamEnd::Complete);
    EXPECT_EQ(until_close.body(), "no length");

    const auto chunked = stream(*client, server.url("/chunked"));
    EXPECT_EQ(chunked.exchange.body_end, https::StreamEnd::Complete);
    EXPECT_EQ(chunked.body(), "abcde");

    // Declining in the head callback is no failure: the head is still returned, and the sink is
    // never called.
    const auto declined = stream(*client, server.url("/large"), {}, SIZE_MAX, false);
    EXPECT_EQ(declined.exchange.body_end, https::StreamEnd::NotRead);
    EXPECT_EQ(declined.exchange.head.status, 200);
    EXPECT_TRUE(declined.chunks.empty());

    const auto refused = stream(*client, server.url("/large"), {}, 2);
    EXPECT_EQ(refused.exchange.body_end, https::StreamEnd::Stopped);
    EXPECT_EQ(refused.chunks.size(), 1u);

    const auto cut = stream(*client, server.url("/short"));
    EXPECT_EQ(cut.exchange.body_end, https::StreamEnd::ReadFailed);
}

TEST(ClientStream, EachLimitEndsTheTransferWithItsOwnReason) {
    HttpServer server;
    test_support::Stall before_head;
    test_support::Stall in_body;
    server.handle("GET", "/no-head", [&](const auto&) {
        return HttpResponse{.status = 200, .body = "late", .stall_before_headers = before_head};
    });
    server.handle("GET", "/stalls", [&](const auto&) {
        return HttpResponse{.status = 200,
                            .body = "half|half",
                            .stall_in_body = in_body,
                            .stall_after_body_bytes = 5};
    });
    // 1000 bytes at one byte every 20 ms: twenty seconds in all.
    server.handle("GET", "/trickle", [](const auto&) {
        return HttpResponse{
            .status = 200, .body = pattern(1000), .trickle_bytes = 1, .trickle_interval = 20ms};
    });
    // 40 pieces 30 ms apart: longer in all than the idle limit below.
    server.handle("GET", "/steady", [](const auto&) {
        return HttpResponse{
            .status = 200, .body = pattern(40), .trickle_bytes = 1, .trickle_interval = 30ms};
    });
    const auto client = make_client(server);
    ASSERT_TRUE(client);

    // No head ever arrived, so this limit shows up as a failure of the whole exchange. The limits
    // below strike after the head and are told through body_end instead.
    const auto no_head = stream(*client, server.url("/no-head"), {.head = 200ms});
    EXPECT_EQ(no_head.exchange.failure, https::SendFailure::TimedOut);
    EXPECT_TRUE(before_head.wait_abandoned());  // the connection was dropped, not left open

    // The server goes silent after 5 bytes. What came before the silence, "half|", has already
    // reached the sink and stays there.
    const auto stalled = stream(*client, server.url("/stalls"), {.idle = 200ms});
    EXPECT_FALSE(stalled.exchange.failure);
    EXPECT_EQ(stalled.exchange.body_end, https::StreamEnd::Stalled);
    EXPECT_EQ(stalled.body(), "half|");

    // The idle limit of 5 s cannot fire with a byte every 20 ms, so only the body limit can end
    // this. About 15 of the 1000 bytes fit into 300 ms.
    const auto trickled = stream(*client, server.url("/trickle"), {.body = 300ms, .idle = 5s});
    EXPECT_EQ(trickled.exchange.body_end, https::StreamEnd::BodyTimedOut);
    EXPECT_LT(trickled.body().size(), 1000u);

    // The idle limit starts again with every chunk.
    const auto steady = stream(*client, server.url("/steady"), {.idle = 1s});
    // 40 pieces at 30 ms take about 1.2 s, past the 1 s limit as a total, while each single gap
    // stays far below it.
    EXPECT_EQ(steady.exchange.body_end, https::StreamEnd::Complete);
    EXPECT_EQ(steady.body(), pattern(40));
}

TEST(ClientStream, CancellationStopsBeforeSendingAndWhileReading) {
    HttpServer server;
    test_support::Stall in_body;
    server.handle("GET", "/stalls", [&](const auto&) {
        return HttpResponse{.status = 200,
                            .body = "0123456789",
                            .stall_in_body = in_body,
                            .stall_after_body_bytes = 4};
    });
    const auto client = make_client(server);
    ASSERT_TRUE(client);

    // Cancelled before the call, so the transfer fails without a request reaching the server.
    https::Cancellation already;
    already.cancel();
    const auto unsent = stream(*client, server.url("/stalls"), {}, SIZE_MAX, true, already);
    EXPECT_EQ(unsent.exchange.failure, https::SendFailure::Canceled);
    EXPECT_TRUE(server.requests().empty());

    https::Cancellation cancel;
    // Waits until the server has sent its 4 bytes and stalled, so the cancellation lands while the
    // body is being read and not before the request. If the stall is never reached, nothing is
    // cancelled.
    std::thread canceller([&] {
        if (in_body.wait_reached())
            cancel.cancel();
    });
    const auto reading = stream(*client, server.url("/stalls"), {}, SIZE_MAX, true, cancel);
    // The thread refers to locals of this test and must be joined before they go; destroying a
    // joinable std::thread would end the process.
    canceller.join();
    EXPECT_EQ(reading.exchange.body_end, https::StreamEnd::Canceled);
    EXPECT_EQ(reading.body(), "0123");
    // The server sees the connection dropped, so a cancelled transfer does not keep it open.
    EXPECT_TRUE(in_body.wait_abandoned());
}

TEST(ClientStream, StreamsOverTlsWithTheTestAuthority) {
    HttpServer server(HttpServer::Scheme::https);
    const std::string body = pattern(70'000);
    server.handle("GET", "/artifact",
                  [&](const auto&) { return HttpResponse{.status = 200, .body = body}; });
    const auto client = make_client(server);
    ASSERT_TRUE(client);
    // The certificate is accepted through the ca_file set in make_client. The 70000 bytes must
    // arrive unchanged through TLS as well.
    const auto fetched = stream(*client, server.url("/artifact"), {.head = 10s, .idle = 10s});
    EXPECT_EQ(fetched.exchange.body_end, https::StreamEnd::Complete);
    EXPECT_EQ(fetched.body(), body);
}

}  // namespace client_stream_test
}  // namespace
