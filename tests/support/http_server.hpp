// A local HTTP/1.1 server on 127.0.0.1 for tests that talk to the service:
// plain HTTP or HTTPS with a throwaway certificate authority made when the
// server starts (hand `ca_file()` to the client as its only trusted CA).
//
// Handlers are registered by method and path and see each request as it came
// over the wire: the request line, the headers in their order and spelling,
// the body (chunked bodies joined) and the raw bytes. Every request is also
// recorded, in arrival order, before its handler runs. A response can stall
// before its status line or part-way through its body until the test
// releases it, the client goes away, or the server stops; that is how
// time-out tests are written without racing a clock.
//
// Threads: one accepting thread and one thread per connection, all owned by
// the server; handlers run on a connection thread, never under a lock of the
// server. stop() (also run by the destructor) closes every connection, wakes
// every stall and joins every thread.
//
// The server ignores SIGPIPE for the whole test process: a client that hangs
// up while a response is being written must not end the test.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace test_support {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
    std::string method;
    std::string target;          // as on the request line, query included
    std::string path;            // the target up to "?"
    std::string version;         // "HTTP/1.1"
    HttpHeaders headers;         // wire order, names as sent, values without surrounding blanks
    std::string body;            // a chunked body is joined
    std::string raw;             // the bytes received for this request, framing included
    std::size_t connection = 0;  // 1 for the first connection accepted, then 2, ...

    // The first header of that name (ASCII case-insensitive), if any.
    std::optional<std::string> header(std::string_view name) const;
    // Every header of that name, in order.
    std::vector<std::string> headers_named(std::string_view name) const;
};

// A point where responses wait. Copies share the same point.
class Stall {
  public:
    Stall();
    // Lets every waiting response go on, and every later one pass at once.
    void release();
    // Waits until `count` responses have reached the stall in total; false
    // after `limit` (a test that fails, not one that relies on timing).
    bool wait_reached(std::size_t count = 1,
                      std::chrono::milliseconds limit = std::chrono::seconds(30)) const;
    // Waits until `count` stalled responses have seen their client go away.
    bool wait_abandoned(std::size_t count = 1,
                        std::chrono::milliseconds limit = std::chrono::seconds(30)) const;
    std::size_t reached() const;
    std::size_t abandoned() const;

    struct State;

  private:
    friend class HttpServer;
    std::shared_ptr<State> state_;
};

struct HttpResponse {
    int status = 200;
    // Written in this order. "Content-Length" is added after them unless a
    // header names Content-Length or Transfer-Encoding; with
    // "Transfer-Encoding: chunked" the body is written as given, so the test
    // writes the chunk framing itself.
    HttpHeaders headers;
    std::string body;
    // Waits before the status line is written.
    std::optional<Stall> stall_before_headers;
    // Writes the status line, the headers and the first `stall_after_body_bytes`
    // bytes of the body, then waits.
    std::optional<Stall> stall_in_body;
    std::size_t stall_after_body_bytes = 0;
    // Closes the connection after this response ("Connection: close" is
    // then added to the headers).
    bool close_connection = false;
    // Writes the body (after any stall in it) `trickle_bytes` at a time,
    // waiting `trickle_interval` after each piece; stops early when the
    // client goes away or the server stops. 0: all at once.
    std::size_t trickle_bytes = 0;
    std::chrono::milliseconds trickle_interval{0};
    // No Content-Length is added: the body ends when the connection closes
    // (implies close_connection).
    bool body_until_close = false;
};

using HttpHandler = std::function<HttpResponse(const HttpRequest&)>;

class HttpServer {
  public:
    enum class Scheme { http, https };

    // Listens at once on a port the system chooses.
    explicit HttpServer(Scheme scheme = Scheme::http);
    // Listens at once on `port` of 127.0.0.1 (0: one the system chooses);
    // throws when the port is taken.
    HttpServer(Scheme scheme, std::uint16_t port);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Routes requests of `method` whose path (query cut off) is `path`.
    // Unrouted requests get 404 with an empty body. Register before the
    // client sends; a later registration for the same route replaces it.
    void handle(std::string method, std::string path, HttpHandler handler);
    // Routes requests of `method` whose path starts with `prefix` and that no
    // exact route takes; the longest such prefix wins.
    void handle_tree(std::string method, std::string prefix, HttpHandler handler);

    std::uint16_t port() const;
    // "http://127.0.0.1:<port>" or "https://127.0.0.1:<port>".
    std::string origin() const;
    std::string url(std::string_view path_and_query) const;
    // The PEM file of the throwaway CA (HTTPS only; empty for HTTP). The
    // server's certificate names 127.0.0.1 and localhost.
    const std::filesystem::path& ca_file() const;

    // Every request received so far, in arrival order.
    std::vector<HttpRequest> requests() const;
    // Waits until at least `count` requests have arrived; returns them all.
    std::vector<HttpRequest> wait_for_requests(
        std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(30)) const;

    // Closes every connection, wakes every stall and joins every thread.
    // Safe to call twice.
    void stop();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace test_support
