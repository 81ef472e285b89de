/*
 * Checks the HTTP test server from the outside, by fetching from it over real connections with
 * libcurl. A test registers handlers, fetches through Client, then compares the reply with what
 * the handler returned and, where requests matter, with what the server recorded. The stall tests
 * share one Stall between handler and test body: the handler puts it in its response, and the test
 * waits on its counters to learn how far the server has come. Fetches block, so tests that act on
 * a reply in flight run them on threads of their own.
 */
#include "support/http_server.hpp"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace {
namespace http_server_test {

using test_support::HttpRequest;
using test_support::HttpResponse;
using test_support::HttpServer;
using test_support::Stall;

// A small blocking libcurl client, standing in for the program's own.
class Client {
  public:
    // The handle lives as long as the client, so connections and options carry over from one fetch
    // to the next. Tests of connection reuse depend on the first, and fetch has to allow for the
    // second.
    Client() : curl_(curl_easy_init()) {}
    ~Client() { curl_easy_cleanup(curl_); }

    struct Reply {
        CURLcode code = CURLE_OK;
        // Stays 0 when no response arrived. The type must be long, because curl_easy_getinfo
        // writes through a long pointer.
        long status = 0;
        std::vector<std::string> header_lines;
        std::string body;
    };

    struct Options {
        std::string method = "GET";
        std::vector<std::string> headers;
        std::optional<std::string> body;
        std::string ca_file;
        // 0 is libcurl's value for no time limit, so such a fetch ends when the server answers or
        // closes.
        long timeout_ms = 0;
    };

    // Blocks until the transfer ends. A failed transfer is reported in Reply::code, and whatever
    // arrived before the failure stays in the reply.
    Reply fetch(const std::string& url, const Options& options) {
        Reply reply;
        curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
        // Keeps libcurl from using signals for timeouts, which matters because some tests fetch
        // from several threads.
        curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(curl_, CURLOPT_CUSTOMREQUEST, options.method.c_str());
        // Puts a reused handle back to a request without a body. It has to come before POSTFIELDS,
        // which switches the handle to sending one; the verb on the wire is the CUSTOMREQUEST
        // string either way.
        curl_easy_setopt(curl_, CURLOPT_HTTPGET, 1L);
        if (options.body) {
            // libcurl keeps this pointer without copying the bytes, so the options must outlive
            // the perform call below. The explicit size lets a body contain NUL bytes.
            curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, options.body->c_str());
            curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE, static_cast<long>(options.body->size()));
        }
        curl_slist* headers = nullptr;
        for (const auto& h : options.headers) headers = curl_slist_append(headers, h.c_str());
        curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers);
        // A null clears a path left by an earlier fetch on this handle.
        curl_easy_setopt(curl_, CURLOPT_CAINFO,
                         options.ca_file.empty() ? nullptr : options.ca_file.c_str());
        curl_easy_setopt(curl_, CURLOPT_TIMEOUT_MS, options.timeout_ms);
        curl_easy_setopt(curl_, CURLOPT_HEADERFUNCTION, &Client::on_header);
        curl_easy_setopt(curl_, CURLOPT_HEADERDATA, &reply);
        curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, &Client::on_body);
        curl_easy_setopt(curl_, CURLOPT_WRITEDATA, this);
        current_ = &reply;
        reply.code = curl_easy_perform(curl_);
        curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &reply.status);
        // libcurl holds the list by pointer, so it can be freed only once the transfer is over.
        curl_slist_free_all(headers);
        return reply;
    }

    // Body bytes as they arrive, for tests that look at a reply in flight.
    std::string body_so_far() {
        std::lock_guard lock(mutex_);
        return progress_;
    }
    // Returns false if the bytes have not come within 30 seconds. Bytes that arrived before the
    // call count too, since the condition is tested before waiting.
    bool wait_for_body(std::size_t bytes) {
        std::unique_lock lock(mutex_);
        return arrived_.wait_for(lock, std::chrono::seconds(30),
                                 [&] { return progress_.size() >= bytes; });
    }

  private:
    // libcurl passes one whole header line per call, CRLF included, and the status line and
    // closing blank line come this way too. A return value other than the length would abort the
    // transfer.
    static size_t on_header(char* data, size_t, size_t size, void* user) {
        static_cast<Reply*>(user)->header_lines.emplace_back(data, size);
        return size;
    }
    static size_t on_body(char* data, size_t, size_t size, void* user) {
        auto* self = static_cast<Client*>(user);
        // Needs no lock: the reply belongs to the fetching thread until fetch returns. progress_
        // is read by other threads meanwhile, so the second copy is made under the mutex.
        self->current_->body.append(data, size);
        std::lock_guard lock(self->mutex_);
        self->progress_.append(data, size);
        self->arrived_.notify_all();
        return size;
    }

    CURL* curl_;
    Reply* current_ = nullptr;
    std::mutex mutex_;
    std::condition_variable arrived_;
    // Grows over the client's whole life and is not reset between fetches.
    std::string progress_;
};

// Runs during static initialisation, ahead of the threads the tests start. Each test asserts it
// before using a client.
const bool curl_ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;

std::vector<std::string> set_cookie_lines(const Client::Reply& reply) {
    std::vector<std::string> out;
    for (const auto& line : reply.header_lines) {
        // Searching backwards from position 0 can match only at the start of the line. The match
        // is case-sensitive, so it also checks the spelling sent.
        if (line.rfind("Set-Cookie: ", 0) == 0)
            out.push_back(line);
    }
    return out;
}

TEST(HttpServer, ServesRoutesAndRecordsRequestsAsSent) {
    ASSERT_TRUE(curl_ready);
    HttpServer server;
    server.handle("GET", "/hello", [](const HttpRequest&) {
        HttpResponse r;
        // The cookies are deliberately out of alphabetical order and share a name, so sorting or
        // merging headers would show in the reply.
        r.headers = {{"Content-Type", "application/json; charset=utf-8"},
                     {"Set-Cookie", "b=2; Path=/"},
                     {"Set-Cookie", "a=1; Path=/"}};
        r.body = R"({"ok":true})";
        return r;
    });

    Client client;
    const auto reply =
        client.fetch(server.url("/hello?x=1"), {.headers = {"X-Second: 2", "X-First: 1"}});
    ASSERT_EQ(reply.code, CURLE_OK) << curl_easy_strerror(reply.code);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, R"({"ok":true})");
    EXPECT_EQ(set_cookie_lines(reply), (std::vector<std::string>{"Set-Cookie: b=2; Path=/\r\n",
                                                                 "Set-Cookie: a=1; Path=/\r\n"}));

    // Same client again: the connection is kept, and unrouted paths get 404.
    const auto missing = client.fetch(server.url("/missing"), {});
    EXPECT_EQ(missing.status, 404);

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    const HttpRequest& first = requests[0];
    EXPECT_EQ(first.method, "GET");
    EXPECT_EQ(first.target, "/hello?x=1");
    EXPECT_EQ(first.path, "/hello");
    EXPECT_EQ(first.header("x-first"), "1");
    EXPECT_EQ(first.raw.rfind("GET /hello?x=1 HTTP/1.1\r\n", 0), 0u) << first.raw;
    EXPECT_NE(first.raw.find("\r\nX-Second: 2\r\nX-First: 1\r\n"), std::string::npos) << first.raw;
    // libcurl writes its own headers before the caller's, so the two given to fetch are the last
    // two. The size check guards the subtraction below.
    ASSERT_GE(first.headers.size(), 2u);
    EXPECT_EQ(first.headers[first.headers.size() - 2],
              (std::pair<std::string, std::string>{"X-Second", "2"}));
    EXPECT_EQ(first.headers.back(), (std::pair<std::string, std::string>{"X-First", "1"}));
    EXPECT_EQ(requests[1].path, "/missing");
    // Equal connection values show that the second request travelled over the connection of the
    // first.
    EXPECT_EQ(requests[1].connection, first.connection);
}

TEST(HttpServer, HttpsTrustsOnlyTheThrowawayCa) {
    ASSERT_TRUE(curl_ready);
    HttpServer server(HttpServer::Scheme::https);
    ASSERT_TRUE(std::filesystem::is_regular_file(server.ca_file()));
    server.handle("POST", "/echo", [](const HttpRequest& request) {
        HttpResponse r;
        r.body = request.body;
        return r;
    });

    Client client;
    const std::string body = R"({"email":"a@example.com"})";
    const auto reply = client.fetch(server.url("/echo"),
                                    {.method = "POST", .body = body, .ca_file = server.ca_file()});
    ASSERT_EQ(reply.code, CURLE_OK) << curl_easy_strerror(reply.code);
    EXPECT_EQ(reply.body, body);

    // A chunked upload reaches the handler joined, its framing kept in the raw bytes.
    const auto chunked =
        client.fetch(server.url("/echo"), {.method = "POST",
                                           .headers = {"Transfer-Encoding: chunked"},
                                           .body = body,
                                           .ca_file = server.ca_file()});
    ASSERT_EQ(chunked.code, CURLE_OK) << curl_easy_strerror(chunked.code);
    EXPECT_EQ(chunked.body, body);

    // The system's trust store does not know the throwaway CA.
    Client stranger;
    EXPECT_EQ(stranger.fetch(server.url("/echo"), {.method = "POST", .body = body}).code,
              CURLE_PEER_FAILED_VERIFICATION);

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);  // the refused handshake carried no request
    EXPECT_EQ(requests[0].body, body);
    EXPECT_EQ(requests[1].body, body);
    // The zero-length chunk that ends a chunked upload; the joined body has no such bytes.
    EXPECT_NE(requests[1].raw.find("\r\n0\r\n\r\n"), std::string::npos) << requests[1].raw;
}

TEST(HttpServer, StallBeforeHeadersEndsWhenTheClientGivesUp) {
    ASSERT_TRUE(curl_ready);
    HttpServer server;
    Stall stall;  // never released
    server.handle("GET", "/slow", [&](const HttpRequest&) {
        HttpResponse r;
        r.stall_before_headers = stall;
        return r;
    });

    Client client;
    const auto reply = client.fetch(server.url("/slow"), {.timeout_ms = 200});
    EXPECT_EQ(reply.code, CURLE_OPERATION_TIMEDOUT);
    EXPECT_TRUE(reply.header_lines.empty());
    // The client has already hung up here, but the server may notice a little later, hence a wait
    // instead of a plain read of the counter.
    EXPECT_TRUE(stall.wait_abandoned(1));
}

class StallInBody : public testing::TestWithParam<HttpServer::Scheme> {};

TEST_P(StallInBody, HoldsTheRestOfTheBodyUntilReleased) {
    ASSERT_TRUE(curl_ready);
    HttpServer server(GetParam());
    Stall stall;
    server.handle("GET", "/download", [&](const HttpRequest&) {
        HttpResponse r;
        r.body = "0123456789";
        r.stall_in_body = stall;
        // Sends "0123" and holds back the other six bytes.
        r.stall_after_body_bytes = 4;
        return r;
    });

    Client client;
    Client::Reply reply;
    std::thread fetching(
        [&] { reply = client.fetch(server.url("/download"), {.ca_file = server.ca_file()}); });
    // Reaching the stall is the server's side of the event; the four bytes may still be on their
    // way, so the next line waits for the client to have them.
    ASSERT_TRUE(stall.wait_reached(1));
    ASSERT_TRUE(client.wait_for_body(4));
    EXPECT_EQ(client.body_so_far(), "0123");  // the client holds part of the body
    stall.release();
    // The fetching thread writes reply, so it may be read only after the join.
    fetching.join();
    EXPECT_EQ(reply.code, CURLE_OK) << curl_easy_strerror(reply.code);
    EXPECT_EQ(reply.body, "0123456789");
    EXPECT_EQ(stall.abandoned(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Schemes, StallInBody,
                         testing::Values(HttpServer::Scheme::http, HttpServer::Scheme::https),
                         [](const auto& scheme) {
                             // Names the test instances by scheme where gtest would otherwise
                             // number them.
                             return scheme.param == HttpServer::Scheme::http ? "http" : "https";
                         });

TEST(HttpServer, StopsWhileResponsesStall) {
    ASSERT_TRUE(curl_ready);
    HttpServer server(HttpServer::Scheme::https);
    Stall stall;  // never released
    server.handle("GET", "/head", [&](const HttpRequest&) {
        HttpResponse r;
        r.stall_before_headers = stall;
        return r;
    });
    server.handle("GET", "/body", [&](const HttpRequest&) {
        HttpResponse r;
        r.body = "partial and then more";
        r.stall_in_body = stall;
        // Cuts the body right after "partial", which is seven bytes long.
        r.stall_after_body_bytes = 7;
        return r;
    });

    Client first;
    Client second;
    Client::Reply first_reply;
    Client::Reply second_reply;
    std::thread a(
        [&] { first_reply = first.fetch(server.url("/head"), {.ca_file = server.ca_file()}); });
    std::thread b(
        [&] { second_reply = second.fetch(server.url("/body"), {.ca_file = server.ca_file()}); });
    // Both handlers use the same stall, so a count of 2 means that one response is held before its
    // headers and the other inside its body.
    ASSERT_TRUE(stall.wait_reached(2));

    server.stop();  // returns although neither response was released
    a.join();
    b.join();
    EXPECT_NE(first_reply.code, CURLE_OK);
    EXPECT_NE(second_reply.code, CURLE_OK);
    EXPECT_EQ(second_reply.body, "partial");
    EXPECT_EQ(stall.abandoned(), 0u);  // the server left, not the clients
}

}  // namespace http_server_test
}  // namespace
