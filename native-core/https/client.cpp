#include "native-core/https/client.hpp"

// The types and constants only: every call goes through the table below.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>

#include <algorithm>
#include <charconv>
#include <utility>

#include "native-core/platform/shared_library.hpp"

namespace https {
namespace {

// Idle transfer handles kept for reuse; more than this are released.
constexpr std::size_t kMaxIdleHandles = 8;

char lower_ascii(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool same_name(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return lower_ascii(x) == lower_ascii(y);
           });
}

std::string_view trim_blanks(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

bool is_token_char(char c) {
    const auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b >= 0x7F)
        return false;
    return std::string_view("\"(),/:;<=>?@[\\]{}").find(c) == std::string_view::npos;
}

// libcurl is opened by the first transfer, on the blocking pool: it
// brings two dozen libraries (TLS, Kerberos, LDAP, SSH, HTTP/2, IDN…) that a
// program that has not yet talked to the service does not need.
constexpr const char* kCurl = "libcurl.so.4";

// clang-format off
#define WALKORA_CURL_CALLS(X)   \
    X(curl_global_init)         \
    X(curl_easy_init)           \
    X(curl_easy_cleanup)        \
    X(curl_easy_reset)          \
    X(curl_easy_setopt)         \
    X(curl_easy_perform)        \
    X(curl_slist_append)        \
    X(curl_slist_free_all)      \
    X(curl_multi_init)          \
    X(curl_multi_cleanup)       \
    X(curl_multi_add_handle)    \
    X(curl_multi_remove_handle) \
    X(curl_multi_perform)       \
    X(curl_multi_poll)          \
    X(curl_multi_info_read)
// clang-format on

struct CurlCalls {
    WALKORA_CURL_CALLS(WALKORA_TABLE_MEMBER)
};

const CurlCalls* load_curl() {
    static const CurlCalls* const calls = []() -> const CurlCalls* {
        static CurlCalls table;
        platform::wait_for_deferred_loads();
        void* library = platform::open_shared_library(kCurl);
        bool ok = library != nullptr;
        WALKORA_CURL_CALLS(WALKORA_TABLE_BIND)
        if (!ok || table.curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
            return nullptr;
        return &table;
    }();
    return calls;
}

// The table once libcurl is open and set up; null when it is missing.
const CurlCalls* curl_calls() {
    return platform::shared_library_refused(kCurl) ? nullptr : load_curl();
}

// Only where a transfer handle exists, which proves the table is there.
const CurlCalls& curl_lib() {
    return *load_curl();
}

}  // namespace

std::string origin_host(std::string_view origin) {
    constexpr std::string_view scheme = "https://";
    if (origin.substr(0, scheme.size()) != scheme)
        return {};
    std::string_view authority = origin.substr(scheme.size());
    if (authority.empty() || authority.find_first_of("/?#@\\ ") != std::string_view::npos)
        return {};
    std::string_view host;
    std::string_view rest;
    if (authority.front() == '[') {
        const auto close = authority.find(']');
        if (close == std::string_view::npos)
            return {};
        host = authority.substr(0, close + 1);
        rest = authority.substr(close + 1);
    } else {
        const auto colon = authority.find(':');
        host = authority.substr(0, colon);
        rest = colon == std::string_view::npos ? std::string_view{} : authority.substr(colon);
    }
    if (host.empty())
        return {};
    if (!rest.empty()) {
        std::string_view port = rest.substr(1);
        if (rest.front() != ':' || port.empty() || port.size() > 5 ||
            !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            return {};
        }
    }
    return std::string(host);
}

namespace {

// What the curl callbacks of one transfer share.
struct Transfer {
    const std::function<bool(const ReplyHead&)>* read_body = nullptr;
    const Cancellation* cancel = nullptr;
    std::size_t body_limit = 0;
    ReplyHead head;
    bool head_complete = false;
    bool body_declined = false;
    bool too_large = false;
    std::string body;
    // Streamed transfers only: the sink, and when the head and the last
    // chunk arrived.
    const ChunkSink* sink = nullptr;
    bool sink_stopped = false;
    std::chrono::steady_clock::time_point head_at{};
    std::chrono::steady_clock::time_point last_chunk_at{};
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    std::string_view line(data, n);
    if (t.head_complete)
        return n;  // trailers are not read
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);

    if (line.substr(0, 5) == "HTTP/") {
        // A new status line: an interim 1xx reply is replaced by the next one.
        t.head = ReplyHead{};
        const auto space = line.find(' ');
        unsigned status = 0;
        if (space != std::string_view::npos) {
            const auto code = line.substr(space + 1, 3);
            std::from_chars(code.data(), code.data() + code.size(), status);
        }
        t.head.status = static_cast<std::uint16_t>(status);
        return n;
    }
    if (line.empty()) {
        if (t.head.status >= 100 && t.head.status < 200)
            return n;
        t.head_complete = true;
        t.head_at = t.last_chunk_at = std::chrono::steady_clock::now();
        if (!(*t.read_body)(t.head)) {
            // Returning a short count ends the transfer before any body byte.
            t.body_declined = true;
            return 0;
        }
        return n;
    }
    if (line.front() == ' ' || line.front() == '\t') {
        // A folded continuation line belongs to the previous field.
        if (!t.head.headers.empty()) {
            auto& value = t.head.headers.back().value;
            value += ' ';
            value += trim_blanks(line);
        }
        return n;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos)
        return n;
    t.head.headers.push_back(Header{std::string(line.substr(0, colon)),
                                    std::string(trim_blanks(line.substr(colon + 1)))});
    return n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    if (t.sink != nullptr) {
        t.last_chunk_at = std::chrono::steady_clock::now();
        if (n > 0 && !(*t.sink)(std::string_view(data, n))) {
            t.sink_stopped = true;
            return 0;
        }
        return n;
    }
    // Checked before appending, so the buffer never grows past the limit and
    // an oversized reply is dropped as soon as it crosses it.
    if (n > t.body_limit - t.body.size()) {
        t.too_large = true;
        return 0;
    }
    t.body.append(data, n);
    return n;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    const auto& t = *static_cast<Transfer*>(user);
    return t.cancel->canceled() ? 1 : 0;
}

long to_curl_ms(std::chrono::milliseconds ms) {
    return static_cast<long>(std::max<std::chrono::milliseconds::rep>(ms.count(), 1));
}

}  // namespace

bool is_header_text(std::string_view value) {
    return std::all_of(value.begin(), value.end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return b == '\t' || (b >= 0x20 && b <= 0x7E);
    });
}

std::optional<std::string_view> ReplyHead::first(std::string_view name) const {
    for (const auto& h : headers) {
        if (same_name(h.name, name))
            return std::string_view(h.value);
    }
    return std::nullopt;
}

std::vector<std::string_view> ReplyHead::all(std::string_view name) const {
    std::vector<std::string_view> values;
    for (const auto& h : headers) {
        if (same_name(h.name, name))
            values.emplace_back(h.value);
    }
    return values;
}

std::shared_ptr<Client> Client::build(ClientSettings settings) {
    std::string host = origin_host(settings.origin);
    if (host.empty() && !settings.origin.empty())
        return nullptr;
    if (!settings.origin.empty())
        settings.allow_plain_http = false;
    return std::shared_ptr<Client>(new Client(std::move(settings), std::move(host)));
}

Client::Client(ClientSettings settings, std::string host)
    : settings_(std::move(settings)), host_(std::move(host)) {}

Client::~Client() {
    for (void* handle : idle_) curl_lib().curl_easy_cleanup(static_cast<CURL*>(handle));
}

void* Client::take_handle() const {
    {
        std::lock_guard<std::mutex> lock(idle_mutex_);
        if (!idle_.empty()) {
            void* handle = idle_.back();
            idle_.pop_back();
            return handle;
        }
    }
    // The first transfer of the process opens libcurl; without it every
    // transfer fails as a connection failure would.
    return curl_calls() == nullptr ? nullptr : curl_lib().curl_easy_init();
}

void Client::return_handle(void* handle) const {
    {
        std::lock_guard<std::mutex> lock(idle_mutex_);
        if (idle_.size() < kMaxIdleHandles) {
            idle_.push_back(handle);
            return;
        }
    }
    curl_lib().curl_easy_cleanup(static_cast<CURL*>(handle));
}

namespace {

// The builder's checks are repeated here: libcurl would pass a line break
// inside a value straight onto the wire. Only the client's origin is ever
// reached with its settings.
bool is_sendable(const ClientSettings& settings, const Request& request) {
    const std::string_view url(request.url);
    const std::string_view origin(settings.origin);
    bool sendable = request.sendable;
    if (!origin.empty()) {
        sendable = sendable && url.substr(0, origin.size()) == origin &&
                   (url.size() == origin.size() || url[origin.size()] == '/');
    } else {
        // An origin-free client still speaks only its schemes; curl is held
        // to them below as well.
        const auto has_scheme = [&](std::string_view scheme) {
            return url.size() >= scheme.size() && same_name(url.substr(0, scheme.size()), scheme);
        };
        sendable = sendable &&
                   (has_scheme("https://") || (settings.allow_plain_http && has_scheme("http://")));
    }
    for (const auto& h : request.headers) {
        if (h.name.empty() || !std::all_of(h.name.begin(), h.name.end(), is_token_char) ||
            !is_header_text(h.value)) {
            sendable = false;
        }
    }
    return sendable;
}

// Sets every option of one transfer; the returned header list lives until
// the transfer ends.
curl_slist* configure(CURL* curl, const ClientSettings& settings, const Request& request,
                      Transfer& transfer, std::chrono::milliseconds timeout) {
    curl_slist* fields = nullptr;
    bool has_content_type = false;
    for (const auto& h : request.headers) {
        if (same_name(h.name, "Content-Type"))
            has_content_type = true;
        const std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
        fields = curl_lib().curl_slist_append(fields, line.c_str());
    }
    // No "Expect: 100-continue" round trip, and no form content type that
    // curl would otherwise add to a POST without a body.
    fields = curl_lib().curl_slist_append(fields, "Expect:");
    if (request.method == Method::Post && !has_content_type) {
        fields = curl_lib().curl_slist_append(fields, "Content-Type:");
    }

    curl_lib().curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
    curl_lib().curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR,
                                settings.allow_plain_http ? "http,https" : "https");
    curl_lib().curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_lib().curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    // A proxy's CONNECT reply is not the service's reply head.
    curl_lib().curl_easy_setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_lib().curl_easy_setopt(curl, CURLOPT_USERAGENT, settings.user_agent.c_str());
    curl_lib().curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS,
                                to_curl_ms(settings.connect_timeout));
    // No whole-request limit at all when none is set: the caller keeps its
    // own deadlines (a large download is read under the caller's watch).
    curl_lib().curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS,
                                timeout.count() == 0 ? 0L : to_curl_ms(timeout));
    if (!settings.ca_file.empty())
        curl_lib().curl_easy_setopt(curl, CURLOPT_CAINFO, settings.ca_file.c_str());
    // An empty proxy name disables proxies, environment variables included.
    if (!settings.use_environment_proxy)
        curl_lib().curl_easy_setopt(curl, CURLOPT_PROXY, "");
    curl_lib().curl_easy_setopt(curl, CURLOPT_HTTPHEADER, fields);
    curl_lib().curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
    curl_lib().curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
    curl_lib().curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
    curl_lib().curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
    curl_lib().curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_lib().curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);
    curl_lib().curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    if (request.method == Method::Post) {
        static const char kEmpty[] = "";
        curl_lib().curl_easy_setopt(curl, CURLOPT_POST, 1L);
        curl_lib().curl_easy_setopt(curl, CURLOPT_POSTFIELDS,
                                    request.body ? request.body->data() : kEmpty);
        curl_lib().curl_easy_setopt(
            curl, CURLOPT_POSTFIELDSIZE_LARGE,
            static_cast<curl_off_t>(request.body ? request.body->size() : 0));
    } else {
        curl_lib().curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    }
    return fields;
}

// The longest a streamed transfer waits for its socket before it looks at
// its cancellation and limits again.
constexpr std::chrono::milliseconds kStreamTick{100};

}  // namespace

Exchange Client::perform(const Request& request,
                         const std::function<bool(const ReplyHead&)>& read_body,
                         std::size_t body_limit, const Cancellation& cancel) const {
    Exchange exchange;
    if (!is_sendable(settings_, request)) {
        exchange.failure = SendFailure::NotSendable;
        return exchange;
    }
    if (cancel.canceled()) {
        exchange.failure = SendFailure::Canceled;
        return exchange;
    }

    auto* curl = static_cast<CURL*>(take_handle());
    if (curl == nullptr) {
        exchange.failure = SendFailure::Failed;
        return exchange;
    }
    curl_lib().curl_easy_reset(curl);

    Transfer transfer;
    transfer.read_body = &read_body;
    transfer.cancel = &cancel;
    transfer.body_limit = body_limit;
    const std::chrono::milliseconds timeout = request.timeout.value_or(settings_.request_timeout);
    curl_slist* fields = configure(curl, settings_, request, transfer, timeout);

    const CURLcode code = curl_lib().curl_easy_perform(curl);
    // The options point into this frame; clear them before the handle idles.
    curl_lib().curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
    curl_lib().curl_slist_free_all(fields);
    return_handle(curl);

    const bool canceled = code == CURLE_ABORTED_BY_CALLBACK && cancel.canceled();
    exchange.head = std::move(transfer.head);
    if (!transfer.head_complete) {
        if (canceled) {
            exchange.failure = SendFailure::Canceled;
        } else if (code == CURLE_OPERATION_TIMEDOUT) {
            exchange.failure = SendFailure::TimedOut;
        } else {
            exchange.failure = SendFailure::Failed;
        }
        exchange.head = ReplyHead{};
        return exchange;
    }
    if (transfer.body_declined) {
        exchange.body_end = BodyEnd::NotRead;
    } else if (code == CURLE_OK) {
        exchange.body_end = BodyEnd::Complete;
        exchange.body = std::move(transfer.body);
    } else if (transfer.too_large) {
        exchange.body_end = BodyEnd::TooLarge;
    } else if (canceled) {
        exchange.body_end = BodyEnd::Canceled;
    } else {
        exchange.body_end = BodyEnd::ReadFailed;
    }
    return exchange;
}

StreamedExchange Client::stream(const Request& request,
                                const std::function<bool(const ReplyHead&)>& read_body,
                                const ChunkSink& sink, const StreamLimits& limits,
                                const Cancellation& cancel) const {
    using Clock = std::chrono::steady_clock;
    StreamedExchange exchange;
    if (!is_sendable(settings_, request)) {
        exchange.failure = SendFailure::NotSendable;
        return exchange;
    }
    if (cancel.canceled()) {
        exchange.failure = SendFailure::Canceled;
        return exchange;
    }
    auto* curl = static_cast<CURL*>(take_handle());
    CURLM* multi = curl == nullptr ? nullptr : curl_lib().curl_multi_init();
    if (multi == nullptr || curl == nullptr) {
        if (curl != nullptr)
            return_handle(curl);
        if (multi != nullptr)
            curl_lib().curl_multi_cleanup(multi);
        exchange.failure = SendFailure::Failed;
        return exchange;
    }
    curl_lib().curl_easy_reset(curl);

    Transfer transfer;
    transfer.read_body = &read_body;
    transfer.cancel = &cancel;
    transfer.sink = &sink;
    curl_slist* fields =
        configure(curl, settings_, request, transfer, std::chrono::milliseconds{0});
    curl_lib().curl_multi_add_handle(multi, curl);

    // Why the loop below stopped the transfer itself, if it did.
    enum class Cut : std::uint8_t { None, Canceled, HeadTimedOut, BodyTimedOut, Stalled };
    Cut cut = Cut::None;
    CURLcode code = CURLE_OK;
    const Clock::time_point started = Clock::now();
    const auto passed = [](Clock::time_point since, std::chrono::milliseconds limit,
                           Clock::time_point now) {
        return limit.count() > 0 && now - since >= limit;
    };
    for (;;) {
        int running = 0;
        if (curl_lib().curl_multi_perform(multi, &running) != CURLM_OK) {
            code = CURLE_RECV_ERROR;
            break;
        }
        if (running == 0) {
            int queued = 0;
            code = CURLE_RECV_ERROR;
            while (CURLMsg* message = curl_lib().curl_multi_info_read(multi, &queued)) {
                if (message->msg == CURLMSG_DONE)
                    code = message->data.result;
            }
            break;
        }
        const Clock::time_point now = Clock::now();
        if (cancel.canceled()) {
            cut = Cut::Canceled;
        } else if (!transfer.head_complete) {
            if (passed(started, limits.head, now))
                cut = Cut::HeadTimedOut;
        } else if (passed(transfer.head_at, limits.body, now)) {
            cut = Cut::BodyTimedOut;
        } else if (passed(transfer.last_chunk_at, limits.idle, now)) {
            cut = Cut::Stalled;
        }
        if (cut != Cut::None)
            break;
        // Sleep until the socket has news, the next limit falls due or the
        // tick for the cancellation comes round, whichever is first.
        std::chrono::milliseconds wait = kStreamTick;
        const auto until = [&](Clock::time_point since, std::chrono::milliseconds limit) {
            if (limit.count() == 0)
                return;
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(since + limit - now);
            wait = std::clamp(left, std::chrono::milliseconds{1}, wait);
        };
        if (!transfer.head_complete) {
            until(started, limits.head);
        } else {
            until(transfer.head_at, limits.body);
            until(transfer.last_chunk_at, limits.idle);
        }
        curl_lib().curl_multi_poll(multi, nullptr, 0, static_cast<int>(wait.count()), nullptr);
    }
    curl_lib().curl_multi_remove_handle(multi, curl);
    curl_lib().curl_multi_cleanup(multi);
    curl_lib().curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
    curl_lib().curl_slist_free_all(fields);
    // A transfer cut short leaves its connection unusable: not kept.
    if (cut == Cut::None)
        return_handle(curl);
    else
        curl_lib().curl_easy_cleanup(curl);

    const bool canceled =
        cut == Cut::Canceled || (code == CURLE_ABORTED_BY_CALLBACK && cancel.canceled());
    if (!transfer.head_complete) {
        if (canceled)
            exchange.failure = SendFailure::Canceled;
        else if (cut == Cut::HeadTimedOut || code == CURLE_OPERATION_TIMEDOUT)
            exchange.failure = SendFailure::TimedOut;
        else
            exchange.failure = SendFailure::Failed;
        return exchange;
    }
    exchange.head = std::move(transfer.head);
    if (transfer.body_declined)
        exchange.body_end = StreamEnd::NotRead;
    else if (transfer.sink_stopped)
        exchange.body_end = StreamEnd::Stopped;
    else if (canceled)
        exchange.body_end = StreamEnd::Canceled;
    else if (cut == Cut::BodyTimedOut)
        exchange.body_end = StreamEnd::BodyTimedOut;
    else if (cut == Cut::Stalled)
        exchange.body_end = StreamEnd::Stalled;
    else if (code == CURLE_OK)
        exchange.body_end = StreamEnd::Complete;
    else
        exchange.body_end = StreamEnd::ReadFailed;
    return exchange;
}

}  // namespace https
