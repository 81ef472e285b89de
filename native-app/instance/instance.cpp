#include "native-app/instance/instance.hpp"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <system_error>
#include <thread>
#include <utility>

#include "native-core/base/files/file_lock.hpp"
#include "native-core/base/files/private_folder.hpp"
#include "native-core/base/thread_name.hpp"

namespace instance {
namespace {

using Clock = std::chrono::steady_clock;

std::string system_text(int error) {
    return std::system_category().message(error);
}

using Fd = base::UniqueFd;

// The accepted connection as one exchange sees it: every wait also ends
// when the guard asks the server to stop.
class ConnectionStream final : public LaunchStream {
  public:
    ConnectionStream(platform::LaunchPipeConnection& connection, int stop_fd)
        : connection_(connection), stop_fd_(stop_fd) {}

    platform::IoResult read_exact(std::span<std::uint8_t> out,
                                  platform::Deadline deadline) override {
        return connection_.read_exact(out, deadline, stop_fd_);
    }
    platform::IoResult write_all(std::span<const std::uint8_t> bytes,
                                 platform::Deadline deadline) override {
        return connection_.write_all(bytes, deadline, stop_fd_);
    }

  private:
    platform::LaunchPipeConnection& connection_;
    int stop_fd_;
};

// The running instance's side of delivery: a callback is checked against
// the callback syntax once more (the later launch is not trusted), then
// both kinds of request go into `launch_requests`.
class LaunchRequestsHandler final : public LaunchHandler {
  public:
    explicit LaunchRequestsHandler(app_channels::LaunchRequestSender sender)
        : sender_(std::move(sender)) {}

    bool deliver_open() override { return deliver_launch_request(sender_, nullptr); }
    bool deliver_callback(std::string_view text) override {
        auto callback = lib::validate_sign_in_callback(std::string(text));
        if (!callback)
            return false;
        return deliver_launch_request(sender_, std::make_unique<lib::SignInCallback>(*callback));
    }

  private:
    app_channels::LaunchRequestSender sender_;
};

}  // namespace

// The launch server: its thread and what the thread owns.
struct InstanceGuard::Server {
    Fd stop;  // an eventfd; readable once the guard asks the thread to end
    std::atomic<bool> serving{true};
    std::thread thread;
};

namespace {

// Waits for clients and serves them one at a time until the guard stops it
// or waiting fails. Ending closes the listener first and the lock file
// second, so whoever takes the lock next can bind the name at once.
void run_launch_server(platform::LaunchPipeListener listener, Fd lock_file,
                       std::shared_ptr<LaunchHandler> handler, InstanceKind kind,
                       std::uint8_t callbacks_allowed, int stop_fd, std::atomic<bool>& serving) {
    base::name_current_thread("launch-server");
    for (;;) {
        auto next = listener.accept_client(stop_fd);
        if (next.wait != platform::LaunchPipeListener::Wait::connected)
            break;
        // One limit for the whole exchange, so a stalling client holds up
        // later launches by at most this much.
        const auto deadline = Clock::now() + kExchangeLimit;
        ConnectionStream stream(next.connection, stop_fd);
        serve_launch_connection(stream, deadline, kind, callbacks_allowed, *handler);
        // The outcome changes nothing; the connection closes here.
    }
    { auto closing = std::move(listener); }
    lock_file.reset();
    handler.reset();
    serving.store(false);
}

}  // namespace

InstanceGuard::InstanceGuard(std::unique_ptr<Server> server) : server_(std::move(server)) {}
InstanceGuard::InstanceGuard(InstanceGuard&& other) noexcept = default;

InstanceGuard& InstanceGuard::operator=(InstanceGuard&& other) noexcept {
    if (this != &other) {
        InstanceGuard old(std::move(*this));
        server_ = std::move(other.server_);
    }
    return *this;
}

InstanceGuard::~InstanceGuard() {
    if (!server_)
        return;
    const std::uint64_t one = 1;
    (void)!::write(server_->stop.get(), &one, sizeof one);
    if (server_->thread.joinable())
        server_->thread.join();
}

bool InstanceGuard::serving() const {
    return server_ && server_->serving.load();
}

// ---- delivery --------------------------------------------------------------

bool deliver_launch_request(const app_channels::LaunchRequestSender& sender,
                            app_channels::LaunchEntry callback) {
    if (callback)
        return sender.force_push(std::move(callback)) == rt::SendStatus::Sent;
    if (sender.is_closed())
        return false;
    return sender.try_send(nullptr) != rt::SendStatus::Closed;
}

LaunchWireRequest to_wire(const lib::LaunchRequest& request) {
    switch (request.kind()) {
        case lib::LaunchRequest::Kind::Probe:
            return {kProbeTag, {}};
        case lib::LaunchRequest::Kind::Callback:
            return {kCallbackTag, request.sign_in_callback()->as_text()};
        case lib::LaunchRequest::Kind::Open:
            break;
    }
    return {kOpenTag, {}};
}

// ---- client ----------------------------------------------------------------

base::Status send_launch_request(const platform::LaunchPipeAddress& pipe, LaunchWireRequest request,
                                 InstanceKind kind, std::uint8_t callbacks_allowed,
                                 platform::Deadline limit) {
    const auto timed_out = [] { return base::fail(std::string(kHandOverTimedOut)); };
    const auto limit_passed = [&] { return Clock::now() >= limit; };
    // Each read waits at most 250 ms, and never past the whole limit.
    const auto read_deadline = [&] { return std::min(Clock::now() + kExchangeLimit, limit); };
    const auto write_failure = [&](const platform::IoResult& r) {
        if (r.status == platform::IoStatus::timed_out)
            return timed_out();
        return base::fail(r.error ? r.error.message() : system_text(EPIPE));
    };

    auto connection = platform::connect_launch_pipe(pipe, limit);
    if (!connection) {
        if (connection.error().timed_out)
            return timed_out();
        return base::fail(connection.error().error.message());
    }

    const std::array<std::uint8_t, kHelloSize> hello{
        kHelloTag, kProtocolVersion, static_cast<std::uint8_t>(kind), callbacks_allowed};
    if (auto r = connection->write_all(hello, limit); !r.ok())
        return write_failure(r);

    std::array<std::uint8_t, kAckSize> ack{};
    const auto acked = connection->read_exact(ack, read_deadline());
    const auto peer_kind = kind_from_wire(ack[2]);
    if (!acked.ok() || ack[0] != kAckTag || ack[1] != kProtocolVersion || !peer_kind ||
        ack[3] > 1) {
        if (!acked.ok() && limit_passed())
            return timed_out();
        return base::fail(incompatible_instance_error(kind, std::nullopt));
    }
    if (ack[4] != 1 || *peer_kind != kind || ack[3] != callbacks_allowed)
        return base::fail(incompatible_instance_error(kind, peer_kind));

    std::string message(1, static_cast<char>(request.tag));
    if (request.tag == kCallbackTag) {
        const std::size_t length = request.callback_text.size();
        message += static_cast<char>((length >> 8) & 0xFF);
        message += static_cast<char>(length & 0xFF);
        message += request.callback_text;
    }
    const std::span<const std::uint8_t> message_bytes(
        reinterpret_cast<const std::uint8_t*>(message.data()), message.size());
    if (auto r = connection->write_all(message_bytes, limit); !r.ok())
        return write_failure(r);

    std::array<std::uint8_t, kFinalSize> final_answer{};
    const auto answered = connection->read_exact(final_answer, read_deadline());
    if (answered.ok() && final_answer[0] == kFinalTag && final_answer[1] == 1)
        return base::ok();
    if (!answered.ok() && limit_passed())
        return timed_out();
    return base::fail(std::string(kRequestNotAccepted));
}

base::Status send_launch_request(std::string_view pipe_name, LaunchWireRequest request,
                                 InstanceKind kind, std::uint8_t callbacks_allowed,
                                 platform::Deadline limit) {
    return send_launch_request(platform::LaunchPipeAddress{std::string(pipe_name), {}}, request,
                               kind, callbacks_allowed, limit);
}

// ---- acquisition -----------------------------------------------------------

base::Result<Acquisition> acquire_single_instance(const std::filesystem::path& data_folder,
                                                  LaunchWireRequest request,
                                                  std::shared_ptr<LaunchHandler> handler,
                                                  InstanceKind kind,
                                                  std::uint8_t callbacks_allowed) {
    // A data folder that is a link would let another installation's files
    // (or anyone's) stand in for ours. Only the folder itself is looked at;
    // one that cannot be looked at yet is created below.
    struct stat info {};
    if (::lstat(data_folder.c_str(), &info) == 0 && S_ISLNK(info.st_mode))
        return base::fail(std::string(kRedirectedDataFolder));

    std::error_code error;
    error = base::create_private_directories(data_folder);
    if (error)
        return base::fail(error.message());

    // Never truncated, written or deleted: only its lock matters.
    auto attempt = base::try_lock_file(data_folder / kLockFileName, base::LockLinks::follow);
    if (attempt.outcome == base::FileLockAttempt::Outcome::open_failed ||
        attempt.outcome == base::FileLockAttempt::Outcome::lock_failed)
        return base::fail(system_text(attempt.error.value()));

    const auto pipe = platform::resolve_launch_pipe(launch_socket_name(data_folder));
    if (!pipe)
        return tl::unexpected(pipe.error());

    if (attempt.outcome == base::FileLockAttempt::Outcome::held) {
        // Another process runs: hand the request over, within one limit for
        // connecting, writing and reading.
        const auto handed = send_launch_request(*pipe, request, kind, callbacks_allowed,
                                                Clock::now() + kHandOverLimit);
        attempt.file.reset();
        if (!handed)
            return tl::unexpected(handed.error());
        return Acquisition{Forwarded{}};
    }
    Fd lock_file = std::move(attempt.file);

    auto listener = platform::LaunchPipeListener::create(*pipe);
    if (!listener) {
        // This start holds the lock, so no instance of ours has the name.
        if (pipe->socket.empty() && listener.error() == std::errc::address_in_use)
            return base::fail(std::string(kSharedLaunchNameTaken));
        return base::fail(listener.error().message());
    }

    auto server = std::make_unique<InstanceGuard::Server>();
    server->stop = Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (server->stop.get() < 0)
        return base::fail(system_text(errno));
    try {
        server->thread = std::thread(run_launch_server, std::move(*listener), std::move(lock_file),
                                     std::move(handler), kind, callbacks_allowed,
                                     server->stop.get(), std::ref(server->serving));
    } catch (const std::system_error& e) {
        return base::fail(e.code().message());
    }
    // This launch's own request is start-up's to handle.
    return Acquisition{Primary{InstanceGuard(std::move(server))}};
}

base::Result<Acquisition> acquire_single_instance(const std::filesystem::path& data_folder,
                                                  lib::LaunchRequest request,
                                                  app_channels::LaunchRequestSender sender,
                                                  InstanceKind kind,
                                                  std::uint8_t callbacks_allowed) {
    return acquire_single_instance(data_folder, to_wire(request),
                                   std::make_shared<LaunchRequestsHandler>(std::move(sender)), kind,
                                   callbacks_allowed);
}

}  // namespace instance
