// One HTTPS client over libcurl (opened on the first transfer): settings fixed when it is built
// (origin, user agent, connect and whole-request time-outs, trust store), redirects never followed,
// curl's cookie engine never enabled (credentials travel as explicit headers). `backend` builds the
// process-wide clients; tests build their own against a local server.
//
// `Client::perform` blocks: callers run it on the runtime's blocking pool,
// never on a runtime worker or the UI thread. A client is safe for concurrent
// use; its pool of idle transfer handles sits behind one mutex that is held
// only to take or return a handle.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace https {

struct Header {
    std::string name;
    std::string value;
};

enum class Method : std::uint8_t { Get, Post };

// A request ready to send. `sendable` is false when one of its parts failed a
// check while it was built (a header value that is not header text, a path
// that would escape its route); such a request fails without any connection.
struct Request {
    Method method = Method::Get;
    std::string url;
    std::vector<Header> headers;  // sent in this order, after curl's Host
    std::optional<std::string> body;
    // Replaces the client's whole-request time-out for this request.
    std::optional<std::chrono::milliseconds> timeout;
    bool sendable = true;
};

// The status line and header fields of a reply, in reply order. Values are
// the raw bytes with the surrounding blanks removed; nothing is checked here.
struct ReplyHead {
    std::uint16_t status = 0;
    std::vector<Header> headers;

    // The first value of a field, by case-insensitive name.
    std::optional<std::string_view> first(std::string_view name) const;
    // Every value of a field, in reply order.
    std::vector<std::string_view> all(std::string_view name) const;
};

// Why no reply head arrived.
enum class SendFailure : std::uint8_t {
    NotSendable,  // the request failed its own checks; nothing was sent
    TimedOut,     // the connect or whole-request time-out ran out first
    Failed,       // connection, TLS or protocol failure
    Canceled,     // the caller's cancellation
};

// How reading the body ended.
enum class BodyEnd : std::uint8_t {
    Complete,    // every byte read, within the limit
    NotRead,     // the caller chose from the head not to read it
    TooLarge,    // the next chunk would have crossed the limit; reading stopped
    ReadFailed,  // the connection failed or the time-out ran out while reading
    Canceled,    // the caller's cancellation while reading
};

struct Exchange {
    std::optional<SendFailure> failure;  // set when there is no head
    ReplyHead head;
    BodyEnd body_end = BodyEnd::NotRead;
    std::string body;  // the bytes read; all of them only when Complete
};

// A cancellation shared between a waiting caller and the blocking transfer.
// Copies share one flag; cancelling stops the transfer at its next progress
// check instead of letting it run on unseen.
class Cancellation {
  public:
    Cancellation() : flag_(std::make_shared<std::atomic<bool>>(false)) {}
    void cancel() const { flag_->store(true, std::memory_order_relaxed); }
    bool canceled() const { return flag_->load(std::memory_order_relaxed); }

  private:
    std::shared_ptr<std::atomic<bool>> flag_;
};

// Sets a transfer's cancellation when the task that awaits it goes away
// first (abort, shutdown, a lost select): the coroutine frame is destroyed
// and this guard with it, so curl stops at its next progress check instead
// of running on unseen. Disarmed once the transfer's result is taken.
class CancelOnDrop {
  public:
    explicit CancelOnDrop(Cancellation cancel) : cancel_(std::move(cancel)) {}
    ~CancelOnDrop() {
        if (armed_)
            cancel_.cancel();
    }
    CancelOnDrop(const CancelOnDrop&) = delete;
    CancelOnDrop& operator=(const CancelOnDrop&) = delete;
    void disarm() { armed_ = false; }

  private:
    Cancellation cancel_;
    bool armed_ = true;
};

// The time limits of a streamed transfer, each counted on the monotonic
// clock of the thread that runs it; zero means no limit.
struct StreamLimits {
    std::chrono::milliseconds head{0};  // from the start until the reply head is complete
    std::chrono::milliseconds body{0};  // from the head until the end of the body
    std::chrono::milliseconds idle{0};  // from the head, and again after each chunk, to the next
};

// Receives each body chunk as it arrives, on the transfer's thread; false
// stops the transfer at once (the chunk counts as refused).
using ChunkSink = std::function<bool(std::string_view chunk)>;

// How a streamed body ended.
enum class StreamEnd : std::uint8_t {
    Complete,      // the body ended as its framing says
    NotRead,       // the caller chose from the head not to read it
    Stopped,       // the sink refused a chunk
    ReadFailed,    // the connection or the protocol failed while reading
    Canceled,      // the caller's cancellation while reading
    BodyTimedOut,  // the body limit ran out
    Stalled,       // the idle limit ran out between chunks
};

struct StreamedExchange {
    std::optional<SendFailure> failure;  // set when there is no head; TimedOut for the head limit
    ReplyHead head;
    StreamEnd body_end = StreamEnd::NotRead;
};

struct ClientSettings {
    // "https://host[:port]" with no path: the only origin this client
    // reaches. Empty makes an origin-free client for a caller that checks
    // its URLs itself (the updater reaches a feed host and an artifact
    // host): it reaches any https URL, and http ones too when
    // `allow_plain_http` is set.
    std::string origin;
    std::string user_agent;
    std::chrono::milliseconds connect_timeout{0};
    std::chrono::milliseconds request_timeout{0};  // 0: none; the caller keeps its own deadlines
    // A PEM file of trust anchors that replaces the system store. Only tests
    // and the stand-in client of test and development builds set it, for a
    // throwaway authority; the installed program always uses the system
    // store.
    std::string ca_file;
    // Whether a proxy named by the environment (https_proxy, all_proxy, …)
    // is used, as curl does by default. Clients that must reach the
    // service directly turn it off.
    bool use_environment_proxy = true;
    bool allow_plain_http = false;  // origin-free clients only
};

// Whether every byte is a tab or visible ASCII, 0x20 to 0x7E: what may be
// sent as, and is accepted as, a header value.
bool is_header_text(std::string_view value);

// The host of "https://host" or "https://host:port" (no path); empty when
// `text` is not such an origin.
std::string origin_host(std::string_view text);
// Whether `text` is such an origin.
inline bool is_https_origin(std::string_view text) {
    return !origin_host(text).empty();
}

class Client {
  public:
    // Null when the origin is neither empty nor an https origin without a
    // path. libcurl is opened by the process's first transfer; without it
    // every transfer fails with `SendFailure::Failed`.
    static std::shared_ptr<Client> build(ClientSettings settings);
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    const ClientSettings& settings() const { return settings_; }
    const std::string& origin() const { return settings_.origin; }
    // The origin's host name, without port; empty for an origin-free client.
    const std::string& host() const { return host_; }

    // Sends `request` and reads the reply head. `read_body` sees the head
    // and says whether the body is wanted; the body is then read chunk by
    // chunk up to `body_limit` bytes, the limit included.
    Exchange perform(const Request& request, const std::function<bool(const ReplyHead&)>& read_body,
                     std::size_t body_limit, const Cancellation& cancel) const;

    // Sends `request` like `perform`, but hands the body to `sink` chunk by
    // chunk instead of keeping it, under `limits` instead of the client's
    // whole-request time-out (the connect time-out still applies). The
    // cancellation is looked at least every 100 ms.
    StreamedExchange stream(const Request& request,
                            const std::function<bool(const ReplyHead&)>& read_body,
                            const ChunkSink& sink, const StreamLimits& limits,
                            const Cancellation& cancel) const;

  private:
    Client(ClientSettings settings, std::string host);
    void* take_handle() const;
    void return_handle(void* handle) const;

    ClientSettings settings_;
    std::string host_;
    mutable std::mutex idle_mutex_;
    mutable std::vector<void*> idle_;  // reused transfer handles keep their connections
};

}  // namespace https
