/*
 * Serves HTTP/1.x on the loopback address, in plain text or over TLS with a certificate authority
 * made for the run. An acceptor thread starts one thread per connection, which reads a request,
 * records it, finds its handler and writes the response until one side closes. Routes, recorded
 * requests and the connection lists are shared with the test's thread under one mutex, while each
 * stall has a mutex of its own. Stopping shuts the sockets down first, then joins the threads, and
 * frees what they used last.
 */
#include "support/http_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

#include "support/temp_dir.hpp"

namespace test_support {
namespace {

// Checked before each further read, so a head can run past this by up to one 16 KiB read.
constexpr std::size_t kMaxHead = 64 * 1024;
// A body's announced size is held against this before its bytes are taken from the stream.
constexpr std::size_t kMaxBody = 64 * 1024 * 1024;
// How often a stalled response looks at its client and at stop().
constexpr int kStallTickMs = 10;

// Its callers run while the server is being constructed; the constructor catches the exception,
// tidies up and throws it on.
[[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error("test HTTP server: " + what);
}

// Folds ASCII letters only, whatever the locale: 'A' is 65 and becomes 97, 'a'. Other bytes must
// match exactly.
bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) {
            return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
        };
        if (lower(a[i]) != lower(b[i]))
            return false;
    }
    return true;
}

// Returns a view into the caller's bytes, so it lives no longer than they do; a string of blanks
// gives an empty view.
std::string_view trim_blanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Compares whole list items, without regard to case. In "keep-alive, Close" the first item ends at
// the comma at 10, 11 characters are dropped, and " Close" is trimmed and matches "close".
bool has_token(std::string_view list, std::string_view token) {
    while (!list.empty()) {
        const auto comma = list.find(',');
        if (iequals(trim_blanks(list.substr(0, comma)), token))
            return true;
        if (comma == std::string_view::npos)
            break;
        list.remove_prefix(comma + 1);
    }
    return false;
}

// A status without an entry still gets a phrase, so a handler may answer with any number: 418 is
// sent as "418 Status".
const char* reason_phrase(int status) {
    switch (status) {
        case 100:
            return "Continue";
        case 200:
            return "OK";
        case 201:
            return "Created";
        case 202:
            return "Accepted";
        case 204:
            return "No Content";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 304:
            return "Not Modified";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 408:
            return "Request Timeout";
        case 409:
            return "Conflict";
        case 413:
            return "Content Too Large";
        case 415:
            return "Unsupported Media Type";
        case 422:
            return "Unprocessable Content";
        case 429:
            return "Too Many Requests";
        case 500:
            return "Internal Server Error";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        case 504:
            return "Gateway Timeout";
        default:
            return "Status";
    }
}

// ---- throwaway certificate authority ----

struct PkeyFree {
    // As deleters of the smart pointers below, these free keys and certificates also when fail()
    // throws halfway.
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Cert = std::unique_ptr<X509, X509Free>;

// Each call makes a new key, so the authority and the server have different ones.
Pkey make_key() {
    Pkey key(EVP_EC_gen("P-256"));
    if (!key)
        fail("key generation failed");
    return key;
}

// The context lets values such as "hash" be computed from the subject's or issuer's certificate.
// X509_add_ext stores a copy, so the extension made here is freed here.
void add_extension(X509* cert, X509V3_CTX* ctx, int nid, const char* value) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, ctx, nid, value);
    if (ext == nullptr || X509_add_ext(cert, ext, -1) != 1)
        fail("certificate extension failed");
    X509_EXTENSION_free(ext);
}

// Issues a certificate for `key`; without an issuer it signs itself.
Cert make_cert(const char* common_name, EVP_PKEY* key, bool authority, long serial, X509* issuer,
               EVP_PKEY* issuer_key) {
    Cert cert(X509_new());
    if (!cert)
        fail("X509_new failed");
    // The field counts from zero: 2 means X.509 version 3, the one that has extensions.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
    // Valid from an hour ago until 2 * 24 * 3600 = 172800 seconds from now.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 2 * 24 * 3600);
    // The key must be in place before the extensions, since the subject key identifier is a hash
    // of it.
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("Walkora tests"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
    // A certificate that signs itself is its own issuer, so its subject name has to be filled in
    // before it is copied as the issuer name.
    X509* signer = issuer != nullptr ? issuer : cert.get();
    X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));

    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, signer, cert.get(), nullptr, nullptr, 0);
    add_extension(cert.get(), &ctx, NID_subject_key_identifier, "hash");
    if (authority) {
        add_extension(cert.get(), &ctx, NID_basic_constraints, "critical,CA:TRUE");
        add_extension(cert.get(), &ctx, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        // Copied from the issuer's subject key identifier, so the authority's certificate must be
        // finished before the server's is made.
        add_extension(cert.get(), &ctx, NID_authority_key_identifier, "keyid:always");
        add_extension(cert.get(), &ctx, NID_basic_constraints, "critical,CA:FALSE");
        add_extension(cert.get(), &ctx, NID_key_usage, "critical,digitalSignature");
        add_extension(cert.get(), &ctx, NID_ext_key_usage, "serverAuth");
        // Clients match the host of the URL against these entries; an address in a URL needs an IP
        // entry, not a DNS one.
        add_extension(cert.get(), &ctx, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
    }
    // Signing comes last because the signature covers all fields and extensions set above.
    if (X509_sign(cert.get(), issuer_key != nullptr ? issuer_key : key, EVP_sha256()) == 0)
        fail("certificate signing failed");
    return cert;
}

// ---- one connection's byte stream, plain or TLS ----

class Channel {
  public:
    // Borrows the socket and the TLS session: serve() creates the session and closes both after
    // the conversation. A null session means plain text.
    Channel(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}
    int fd() const { return fd_; }
    std::string buffer;  // received, not yet consumed

    // Appends what the peer sends next; false at its end or on an error.
    bool fill() {
        char chunk[16 * 1024];
        for (;;) {
            // Blocks until something arrives. The shutdown of the socket in stop() is what ends
            // this wait when a client stays silent.
            const long n = ssl_ != nullptr ? SSL_read(ssl_, chunk, sizeof chunk)
                                           : ::recv(fd_, chunk, sizeof chunk, 0);
            if (n > 0) {
                // One read may bring the end of one request and the start of the next; what is
                // left over stays in the buffer for the next call.
                buffer.append(chunk, static_cast<std::size_t>(n));
                return true;
            }
            // Only a plain read is tried again after a signal; any other failure ends the stream.
            if (ssl_ == nullptr && n < 0 && errno == EINTR)
                continue;
            return false;
        }
    }

    bool write_all(std::string_view bytes) {
        // A send may take only part of the bytes, so the view shrinks by what went out until it is
        // empty. Empty input succeeds without a call.
        while (!bytes.empty()) {
            long n;
            if (ssl_ != nullptr) {
                n = SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()));
            } else {
                // The flag turns a write to a closed socket into an error instead of a SIGPIPE.
                // SSL_write has no such flag, which is why the constructor ignores the signal.
                n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
                if (n < 0 && errno == EINTR)
                    continue;
            }
            if (n <= 0)
                return false;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

    // Takes one CRLF-terminated line (without the CRLF) from the stream.
    std::optional<std::string> line(std::string& raw) {
        std::size_t end;
        // A search over the whole buffer also finds a CRLF whose two bytes came in different
        // reads.
        while ((end = buffer.find("\r\n")) == std::string::npos) {
            if (buffer.size() > kMaxHead || !fill())
                return std::nullopt;
        }
        std::string out = buffer.substr(0, end);
        // The raw copy keeps the CRLF that the returned line lacks, so it stays equal to the bytes
        // received.
        raw.append(buffer, 0, end + 2);
        buffer.erase(0, end + 2);
        return out;
    }

    // Takes exactly `count` bytes from the stream.
    bool take(std::size_t count, std::string& into, std::string& raw) {
        // Nothing is handed over until all the bytes are there: on false, both outputs are as they
        // were.
        while (buffer.size() < count) {
            if (!fill())
                return false;
        }
        into.append(buffer, 0, count);
        raw.append(buffer, 0, count);
        buffer.erase(0, count);
        return true;
    }

  private:
    int fd_;
    SSL* ssl_;
};

// "closed" ends the connection with nothing recorded. "malformed", which includes a head or body
// over the limits, is recorded, answered with 400 and then closed.
enum class ReadResult { ok, closed, malformed };

// Reads up to the empty line and splits the head into its parts; the body is left in the channel
// for read_body().
ReadResult read_request(Channel& channel, HttpRequest& request) {
    std::size_t head_end;
    while ((head_end = channel.buffer.find("\r\n\r\n")) == std::string::npos) {
        if (channel.buffer.size() > kMaxHead)
            return ReadResult::malformed;
        if (!channel.fill())
            return ReadResult::closed;
    }
    request.raw = channel.buffer.substr(0, head_end + 4);
    channel.buffer.erase(0, head_end + 4);

    // A view into request.raw, which must not change while the head is being split; the fields
    // below take copies.
    std::string_view head(request.raw);
    head.remove_suffix(4);
    const auto first_end = head.find("\r\n");
    const std::string_view request_line = head.substr(0, first_end);
    // The first and last blanks are the borders. For "GET /a?x=1 HTTP/1.1" they are at 3 and 10,
    // so the target is the 10 - 3 - 1 = 6 characters "/a?x=1", and its path is "/a".
    const auto sp1 = request_line.find(' ');
    const auto sp2 = request_line.rfind(' ');
    // With a single blank both searches find the same one, and the version is missing.
    if (sp1 == std::string_view::npos || sp2 == sp1)
        return ReadResult::malformed;
    request.method = request_line.substr(0, sp1);
    request.target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
    request.version = request_line.substr(sp2 + 1);
    // Without a '?' the search gives npos, and the whole target is the path.
    request.path = request.target.substr(0, request.target.find('?'));

    std::string_view rest =
        first_end == std::string_view::npos ? std::string_view() : head.substr(first_end + 2);
    while (!rest.empty()) {
        const auto end = rest.find("\r\n");
        const std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 2);
        // The first colon ends the name, so a value may hold more of them, as in "Host:
        // localhost:80".
        const auto colon = line.find(':');
        // No name, blanks in the name, or an obsolete folded line.
        if (colon == 0 || colon == std::string_view::npos ||
            line.substr(0, colon).find_first_of(" \t") != std::string_view::npos)
            return ReadResult::malformed;
        request.headers.emplace_back(line.substr(0, colon), trim_blanks(line.substr(colon + 1)));
    }
    return ReadResult::ok;
}

// Chunked coding takes precedence over a Content-Length. A request with neither has an empty body
// and leaves the stream where it is.
ReadResult read_body(Channel& channel, HttpRequest& request) {
    const auto encoding = request.header("Transfer-Encoding");
    if (encoding && has_token(*encoding, "chunked")) {
        for (;;) {
            const auto size_line = channel.line(request.raw);
            if (!size_line)
                return ReadResult::closed;
            std::size_t size = 0;
            // Anything after a ';' is a chunk extension and is cut off: "1a;x=1" leaves "1a",
            // which is 26 bytes.
            const std::string digits = size_line->substr(0, size_line->find(';'));
            // stoul throws when there are no digits or the number does not fit; both make the
            // request malformed.
            try {
                size = std::stoul(digits, nullptr, 16);
            } catch (const std::exception&) {
                return ReadResult::malformed;
            }
            // A chunk of size zero marks the end and has no data, so only the trailer fields
            // follow it.
            if (size == 0)
                break;
            if (request.body.size() + size > kMaxBody)
                return ReadResult::malformed;
            if (!channel.take(size, request.body, request.raw))
                return ReadResult::closed;
            // The CRLF after a chunk's data is not part of the body; a string of its own keeps it
            // out while the raw copy still gets it.
            std::string crlf;
            if (!channel.take(2, crlf, request.raw))
                return ReadResult::closed;
            if (crlf != "\r\n")
                return ReadResult::malformed;
        }
        // Trailer fields, up to the empty line.
        for (;;) {
            // Trailers must be consumed, or the next request would start with them. They are kept
            // in the raw text only and do not join the headers.
            const auto trailer = channel.line(request.raw);
            if (!trailer)
                return ReadResult::closed;
            if (trailer->empty())
                break;
        }
        return ReadResult::ok;
    }
    if (const auto length = request.header("Content-Length")) {
        std::size_t size = 0;
        try {
            size = std::stoul(*length);
        } catch (const std::exception&) {
            return ReadResult::malformed;
        }
        if (size > kMaxBody)
            return ReadResult::malformed;
        if (!channel.take(size, request.body, request.raw))
            return ReadResult::closed;
    }
    return ReadResult::ok;
}

}  // namespace

// ---- requests ----

std::optional<std::string> HttpRequest::header(std::string_view name) const {
    // The first of several headers with the same name wins; headers_named() gives them all.
    for (const auto& [key, value] : headers) {
        if (iequals(key, name))
            return value;
    }
    return std::nullopt;
}

std::vector<std::string> HttpRequest::headers_named(std::string_view name) const {
    // Values keep the order in which they arrived; no match gives an empty list.
    std::vector<std::string> out;
    for (const auto& [key, value] : headers) {
        if (iequals(key, name))
            out.push_back(value);
    }
    return out;
}

// ---- stalls ----

struct Stall::State {
    // The meeting point of the test's thread and the connection threads. The two counts only grow,
    // and a released stall is not closed again.
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    bool released = false;
    std::size_t reached = 0;
    std::size_t abandoned = 0;
};

Stall::Stall() : state_(std::make_shared<State>()) {}

void Stall::release() {
    std::lock_guard lock(state_->mutex);
    // Stays set, so responses that reach the stall later pass without waiting. Those already there
    // see it at their next tick, as they poll instead of waiting on the condition.
    state_->released = true;
    state_->changed.notify_all();
}

bool Stall::wait_reached(std::size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock lock(state_->mutex);
    // The count covers all arrivals so far, so this returns at once if they came before the call.
    // False means the limit passed first.
    return state_->changed.wait_for(lock, limit, [&] { return state_->reached >= count; });
}

bool Stall::wait_abandoned(std::size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock lock(state_->mutex);
    // Only clients that left are counted; a response dropped because the server stops is not.
    return state_->changed.wait_for(lock, limit, [&] { return state_->abandoned >= count; });
}

std::size_t Stall::reached() const {
    std::lock_guard lock(state_->mutex);
    return state_->reached;
}

std::size_t Stall::abandoned() const {
    std::lock_guard lock(state_->mutex);
    return state_->abandoned;
}

// ---- the server ----

struct HttpServer::Impl {
    Scheme scheme = Scheme::http;
    std::optional<TempDir> folder;  // holds the CA file
    // Stays empty for a plain HTTP server.
    std::filesystem::path ca_path;
    // Null for plain HTTP; serve() tells the two schemes apart by this.
    SSL_CTX* tls = nullptr;
    int listen_fd = -1;
    // The acceptor polls the read end, and stop() writes to the other one to wake it from a wait
    // without a time limit.
    int wake[2] = {-1, -1};
    std::uint16_t port = 0;
    std::thread acceptor;
    // Atomic because stalls and trickled writes look at it without the mutex. The separate flag
    // "stopped" is guarded, and makes a second stop() return early.
    std::atomic<bool> stopping{false};

    mutable std::mutex mutex;  // guards everything below
    mutable std::condition_variable request_arrived;
    // Keyed by method and path; the path has no query.
    std::map<std::pair<std::string, std::string>, HttpHandler> routes;
    std::map<std::pair<std::string, std::string>, HttpHandler> trees;  // by path prefix
    std::vector<HttpRequest> requests;
    // Threads of ended connections stay here too, until stop() joins them.
    std::vector<std::thread> connections;
    std::set<int> open_fds;  // connections whose socket is still open
    std::size_t accepted = 0;
    bool stopped = false;

    // Makes an authority and a server certificate signed by it. Only the authority's certificate
    // goes to disk, for clients to trust; both private keys stay in memory.
    void make_tls() {
        Pkey ca_key = make_key();
        Cert ca = make_cert("Walkora test CA", ca_key.get(), true, 1, nullptr, nullptr);
        Pkey key = make_key();
        Cert leaf = make_cert("127.0.0.1", key.get(), false, 2, ca.get(), ca_key.get());

        folder.emplace();
        ca_path = folder->path() / "ca.pem";
        FILE* file = std::fopen(ca_path.c_str(), "w");
        if (file == nullptr)
            fail("cannot write the CA file");
        const int written = PEM_write_X509(file, ca.get());
        // Closed before the result is looked at, so that a failed write does not leave the file
        // open.
        std::fclose(file);
        if (written != 1)
            fail("cannot write the CA file");

        tls = SSL_CTX_new(TLS_server_method());
        if (tls == nullptr)
            fail("SSL_CTX_new failed");
        SSL_CTX_set_min_proto_version(tls, TLS1_2_VERSION);
        // The context takes its own references to the certificate and key, so the local owners may
        // let go at the end of this function.
        if (SSL_CTX_use_certificate(tls, leaf.get()) != 1 ||
            SSL_CTX_use_PrivateKey(tls, key.get()) != 1 || SSL_CTX_check_private_key(tls) != 1)
            fail("cannot load the server certificate");
    }

    void listen(std::uint16_t wanted_port) {
        // Not blocking, because a client can leave between poll and accept; a blocking accept
        // would then hang and miss the wake-up.
        listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (listen_fd < 0)
            fail("socket failed");
        // A fixed port is taken again at once after a restart, while the
        // last run's connections still linger.
        const int reuse = 1;
        if (wanted_port != 0)
            ::setsockopt(listen_fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        // Bound to loopback, so other machines cannot connect.
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(wanted_port);
        if (::bind(listen_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listen_fd, 64) != 0) {
            // Taken from errno first, before the string building below can change it.
            const std::string reason = std::error_code(errno, std::generic_category()).message();
            fail("cannot serve on 127.0.0.1:" + std::to_string(wanted_port) + ": " + reason);
        }
        // With port 0 the system picks a free one, and only the bound socket knows which.
        socklen_t length = sizeof address;
        ::getsockname(listen_fd, reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);
        // The pipe must exist before the thread starts, since the thread polls it from its first
        // round.
        if (::pipe2(wake, O_CLOEXEC) != 0)
            fail("pipe failed");
        acceptor = std::thread([this] { accept_loop(); });
    }

    void accept_loop() {
        for (;;) {
            pollfd fds[2] = {{listen_fd, POLLIN, 0}, {wake[0], POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR)
                    continue;
                return;
            }
            // Looked at before the listening socket, so a stop wins over clients still in the
            // queue.
            if (fds[1].revents != 0)
                return;
            // The new socket does not take over the listener's non-blocking mode, and the
            // channel's reads and writes depend on it blocking.
            const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                // The client left already, or a spurious wake-up; anything
                // else (out of descriptors) would only spin.
                if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED ||
                    errno == EINTR)
                    continue;
                return;
            }
            // Held until the thread is in the list. So either stop() finds this socket and thread,
            // or this code sees "stopped" and closes the socket itself.
            std::lock_guard lock(mutex);
            if (stopped) {
                ::close(fd);
                return;
            }
            open_fds.insert(fd);
            // Connections are numbered from 1; each request carries its number, so a test can tell
            // whether two came over the same connection.
            const std::size_t id = ++accepted;
            connections.emplace_back([this, fd, id] { serve(fd, id); });
        }
    }

    void serve(int fd, std::size_t id) {
        SSL* ssl = nullptr;
        bool clean = false;
        if (tls != nullptr) {
            ssl = SSL_new(tls);
            SSL_set_fd(ssl, fd);
            // After a failed handshake there is no conversation, so such a client leaves no
            // recorded request.
            if (SSL_accept(ssl) == 1)
                clean = converse(Channel(fd, ssl), id);
        } else {
            clean = converse(Channel(fd, nullptr), id);
        }
        if (ssl != nullptr) {
            // A dropped response goes without close_notify, so a TLS client can tell it from a
            // proper end.
            if (clean)
                SSL_shutdown(ssl);  // close_notify, without waiting for the peer's
            SSL_free(ssl);
            ERR_clear_error();
        }
        // Removal and close share one lock. Otherwise the system could give the number to a new
        // socket, and stop() would shut that one down. Freeing the session above does not close
        // the socket.
        std::lock_guard lock(mutex);
        open_fds.erase(fd);
        ::close(fd);
    }

    // Serves requests on one connection until either side closes it; true
    // when it ended with a response that asked for the close.
    bool converse(Channel channel, std::size_t id) {
        for (;;) {
            HttpRequest request;
            request.connection = id;
            ReadResult result = read_request(channel, request);
            if (result == ReadResult::closed)
                return false;
            if (result == ReadResult::ok) {
                // Such a client holds its body back until it hears the 100, so this has to go out
                // before the body is read.
                const auto expect = request.header("Expect");
                if (expect && iequals(*expect, "100-continue") &&
                    !channel.write_all("HTTP/1.1 100 Continue\r\n\r\n"))
                    return false;
                result = read_body(channel, request);
                if (result == ReadResult::closed)
                    return false;
            }
            // Recorded before a handler runs or a stall begins, so a test can see a request whose
            // response is still held back.
            record(request);

            HttpResponse response;
            // Where the next request would begin is unknown after this, so the connection cannot
            // be used again.
            if (result == ReadResult::malformed) {
                response.status = 400;
                response.close_connection = true;
            } else {
                response = respond(request);
            }
            const auto connection = request.header("Connection");
            // HTTP/1.1 stays open unless "close" is asked for; HTTP/1.0 closes unless "keep-alive"
            // is.
            const bool client_closes = (connection && has_token(*connection, "close")) ||
                                       (request.version == "HTTP/1.0" &&
                                        !(connection && has_token(*connection, "keep-alive")));
            if (client_closes)
                response.close_connection = true;
            if (!write_response(channel, request, response))
                return false;
            if (response.close_connection)
                return true;
        }
    }

    void record(const HttpRequest& request) {
        std::lock_guard lock(mutex);
        requests.push_back(request);
        request_arrived.notify_all();
    }

    // Tries an exact route, then the trees. The handler is copied under the mutex but called
    // without it, so it may block or call the server's own methods without holding up other
    // connections.
    HttpResponse respond(const HttpRequest& request) {
        HttpHandler handler;
        {
            std::lock_guard lock(mutex);
            const auto it = routes.find({request.method, request.path});
            if (it != routes.end()) {
                // An exact route wins over any tree. Among trees, "/a" sorts before "/a/b", so for
                // "/a/b/c" both match and the later one replaces the earlier.
                handler = it->second;
            } else {
                // The longest prefix wins: later keys of one method sort after
                // their own prefixes.
                for (const auto& [key, tree] : trees)
                    if (key.first == request.method && request.path.starts_with(key.second))
                        handler = tree;
            }
        }
        HttpResponse response;
        // No match leaves the function empty, which is answered with 404.
        if (!handler) {
            response.status = 404;
            return response;
        }
        // An exception that left the connection's thread would end the whole test process; here it
        // becomes a 500 with its text in the body.
        try {
            return handler(request);
        } catch (const std::exception& e) {
            response.status = 500;
            response.body = std::string("test handler threw: ") + e.what();
            return response;
        }
    }

    // Waits at a stall; false when the response must be dropped because the
    // client went away or the server is stopping.
    bool wait_at(Channel& channel, Stall& stall) {
        Stall::State& state = *stall.state_;
        {
            std::lock_guard lock(state.mutex);
            // Counted even if the stall is already released, so wait_reached() works in both
            // cases.
            ++state.reached;
            state.changed.notify_all();
        }
        for (;;) {
            {
                std::lock_guard lock(state.mutex);
                if (state.released)
                    return true;
            }
            if (stopping)
                return false;
            // POLLRDHUP reports that the client closed its sending side, without reading any bytes
            // of a next request. The poll's time limit is also the pause between two looks at the
            // flags.
            pollfd client{channel.fd(), POLLRDHUP, 0};
            const int ready = ::poll(&client, 1, kStallTickMs);
            if (ready > 0 && (client.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) {
                // stop() shuts the socket down, which looks like a client leaving. It sets the
                // flag first, so this second look keeps it from being counted as abandoned.
                if (stopping)
                    return false;
                std::lock_guard lock(state.mutex);
                ++state.abandoned;
                state.changed.notify_all();
                return false;
            }
        }
    }

    bool write_response(Channel& channel, const HttpRequest& request, HttpResponse& response) {
        // Stalls here before a single byte is sent, so the client sees no status yet.
        if (response.stall_before_headers && !wait_at(channel, *response.stall_before_headers))
            return false;

        std::string head = "HTTP/1.1 " + std::to_string(response.status) + " " +
                           reason_phrase(response.status) + "\r\n";
        // Without a length, the end of the connection is the only end of the body. This must be
        // set before the Connection header is decided below.
        if (response.body_until_close)
            response.close_connection = true;
        bool framed = response.body_until_close;
        for (const auto& [name, value] : response.headers) {
            head += name + ": " + value + "\r\n";
            // A handler that sets the framing itself gets it unchanged, even if the length differs
            // from the body; nothing is added then.
            if (iequals(name, "Content-Length") || iequals(name, "Transfer-Encoding"))
                framed = true;
        }
        if (!framed)
            head += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
        if (response.close_connection)
            head += "Connection: close\r\n";
        head += "\r\n";

        // A HEAD response still announces the length of the body, but sends none of it.
        const std::string_view body = request.method == "HEAD" ? std::string_view() : response.body;
        if (!response.stall_in_body && response.trickle_bytes == 0)
            return channel.write_all(head + std::string(body));

        // For a body of 10 bytes and a stall after 4, the head and 4 bytes go out, and the other 6
        // follow the release. A stall position past the end is cut to the body's size. When only
        // trickling, the head goes alone.
        const std::size_t first =
            response.stall_in_body ? std::min(response.stall_after_body_bytes, body.size()) : 0;
        if (!channel.write_all(head + std::string(body.substr(0, first))))
            return false;
        if (response.stall_in_body && !wait_at(channel, *response.stall_in_body))
            return false;
        return write_trickled(channel, body.substr(first), response);
    }

    // The rest of a body, piece by piece when the response trickles.
    bool write_trickled(Channel& channel, std::string_view rest, const HttpResponse& response) {
        if (response.trickle_bytes == 0)
            return channel.write_all(rest);
        while (!rest.empty()) {
            // The last piece may be shorter: 10 bytes in pieces of 4 go out as 4, 4 and 2.
            const std::size_t n = std::min(response.trickle_bytes, rest.size());
            if (!channel.write_all(rest.substr(0, n)))
                return false;
            rest.remove_prefix(n);
            // The pause follows each piece, the last one included. It is cut into ticks so that a
            // stop or a client leaving ends it early: 25 ms becomes waits of about 10, 10 and 5.
            const auto until = std::chrono::steady_clock::now() + response.trickle_interval;
            for (;;) {
                if (stopping)
                    return false;
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    until - std::chrono::steady_clock::now());
                // Whole milliseconds are counted, so a remainder under 1 ms ends the pause.
                if (left.count() <= 0)
                    break;
                pollfd client{channel.fd(), POLLRDHUP, 0};
                const int tick = static_cast<int>(std::min<long>(left.count(), kStallTickMs));
                if (::poll(&client, 1, tick) > 0 &&
                    (client.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0)
                    return false;
            }
        }
        return true;
    }

    // Runs from the test, the destructor or a failed constructor, so it has to cope with parts
    // that were never set up.
    void stop() {
        {
            std::lock_guard lock(mutex);
            if (stopped)
                return;
            stopped = true;
            // Set before the sockets are shut down, so that stalled responses can tell a stop from
            // a client that left.
            stopping = true;
            // Blocked reads and writes on every connection return at once.
            for (const int fd : open_fds) ::shutdown(fd, SHUT_RDWR);
        }
        // The mutex is free by now: connection threads need it to finish, and joining them while
        // holding it would never end. There is no thread to join when construction failed early.
        if (acceptor.joinable()) {
            [[maybe_unused]] const auto ignored = ::write(wake[1], "x", 1);
            acceptor.join();
        }
        // The acceptor is gone, so the list no longer grows.
        for (auto& thread : connections) thread.join();
        connections.clear();
        // Closed only now, as the acceptor polls these until it ends. The ones never opened are
        // still -1.
        for (const int fd : {listen_fd, wake[0], wake[1]}) {
            if (fd >= 0)
                ::close(fd);
        }
        listen_fd = wake[0] = wake[1] = -1;
        // Connection threads create their sessions from this context, so it goes after they are
        // joined.
        if (tls != nullptr)
            SSL_CTX_free(tls);
        tls = nullptr;
    }
};

// Port 0 lets the system choose a free port.
HttpServer::HttpServer(Scheme scheme) : HttpServer(scheme, 0) {}

HttpServer::HttpServer(Scheme scheme, std::uint16_t port) : impl_(std::make_unique<Impl>()) {
    // Holds for the whole process: a client that leaves during a TLS write gives an error, not a
    // signal that ends the tests.
    std::signal(SIGPIPE, SIG_IGN);
    impl_->scheme = scheme;
    try {
        if (scheme == Scheme::https)
            impl_->make_tls();
        impl_->listen(port);
    } catch (...) {
        // The destructor does not run for an object whose constructor throws, so sockets, pipe and
        // TLS context are released here.
        impl_->stop();
        throw;
    }
}

HttpServer::~HttpServer() {
    impl_->stop();
}

void HttpServer::handle(std::string method, std::string path, HttpHandler handler) {
    std::lock_guard lock(impl_->mutex);
    // Replaces an earlier handler for the same method and path. It may be called while the server
    // runs, and counts from the next lookup on.
    impl_->routes[{std::move(method), std::move(path)}] = std::move(handler);
}

void HttpServer::handle_tree(std::string method, std::string prefix, HttpHandler handler) {
    std::lock_guard lock(impl_->mutex);
    // The prefix is compared as plain text: "/a" also covers "/ab", while "/a/" does not.
    impl_->trees[{std::move(method), std::move(prefix)}] = std::move(handler);
}

std::uint16_t HttpServer::port() const {
    // Fixed once the constructor is done, so it is read without the mutex.
    return impl_->port;
}

std::string HttpServer::origin() const {
    // Uses the numeric address, which the server certificate lists as an IP entry.
    return std::string(impl_->scheme == Scheme::https ? "https" : "http") +
           "://127.0.0.1:" + std::to_string(impl_->port);
}

std::string HttpServer::url(std::string_view path_and_query) const {
    // Appended as it is, so the argument has to bring its leading slash.
    return origin() + std::string(path_and_query);
}

const std::filesystem::path& HttpServer::ca_file() const {
    // The reference is good while the server lives.
    return impl_->ca_path;
}

std::vector<HttpRequest> HttpServer::requests() const {
    std::lock_guard lock(impl_->mutex);
    // A copy, so the caller can read it while connections keep adding requests.
    return impl_->requests;
}

std::vector<HttpRequest> HttpServer::wait_for_requests(std::size_t count,
                                                       std::chrono::milliseconds limit) const {
    std::unique_lock lock(impl_->mutex);
    // The result of the wait is not passed on: after the limit the caller gets the requests so
    // far, which may be fewer than asked for.
    impl_->request_arrived.wait_for(lock, limit, [&] { return impl_->requests.size() >= count; });
    return impl_->requests;
}

void HttpServer::stop() {
    impl_->stop();
}

}  // namespace test_support
