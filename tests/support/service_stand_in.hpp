// A local stand-in of the Walkora service for end-to-end tests and for
// development (`walkora-stand-in`, started by scripts/run): HTTPS on
// 127.0.0.1 with a throwaway authority (`HttpServer`), answering the routes
// the program's clients use as the service does:
//   GET  /app/config                      sign-in methods, session and step sharing offered
//   POST /api/auth/email-otp/send-verification-otp, /api/auth/sign-in/email-otp
//   GET  /desktop/auth                    the browser sign-in page: redirects to the
//                                         program's callback with a one-time code
//   POST /api/auth/electron/token         the code exchanged for a session (PKCE checked)
//   GET  /api/auth/get-session            the signed-in user; the session cookie rotates
//   POST /api/auth/sign-out
//   POST /desktop/classification[/evidence]
//   POST /play-sessions, /play-sessions/desktop-movement-steps
//   GET  /fitness/leaderboard/global, /fitness/validated-workouts/<puuid>
//   GET  /desktop/game-catalog            the games set by the test, by file name
//   POST /events/track, /feedback
//   GET  /beta/windows/x64/manifest.json  the release feed, signed with a test key;
//                                         "no newer version" unless a test publishes one
//   GET  the artwork CDN's trees          a small picture, and a companion catalog
//
// It keeps what it received: accounts, the sessions uploaded with their
// steps, every request. The accessors are safe from any thread; handlers run
// on the server's connection threads.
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
#include <vector>

#include "support/http_server.hpp"

namespace test_support {

// A game the catalog lists: the executable's file name (lower case) and its
// title.
struct StandInGame {
    std::string file_name;
    std::string title;
};

struct StandInAccount {
    std::string id;
    std::string name;
    std::string email;
    std::string puuid;
};

// One session as the stand-in stored it from an upload.
struct StandInSession {
    std::string id;
    std::string account_id;
    std::string device_id;
    std::string title;
    std::string title_source;
    std::uint64_t started_at_ms = 0;
    std::uint64_t ended_at_ms = 0;
    std::string end_reason;
    // Step intervals received for it (each counted once, however often it
    // was sent) and the sum of their steps.
    std::size_t step_intervals = 0;
    std::uint64_t steps = 0;
    // How often an upload named it after the first time (answered "known").
    std::size_t repeated_uploads = 0;
};

class ServiceStandIn {
  public:
    // Serves on `port` of 127.0.0.1 (0: a port the system chooses); throws
    // when the port is taken.
    explicit ServiceStandIn(std::uint16_t port = 0);
    ~ServiceStandIn();
    ServiceStandIn(const ServiceStandIn&) = delete;
    ServiceStandIn& operator=(const ServiceStandIn&) = delete;

    // "https://127.0.0.1:<port>".
    std::string origin() const;
    std::uint16_t port() const;
    // The PEM file of the only authority its certificate chains to.
    const std::filesystem::path& ca_file() const;
    // Copies that file to `to` (its folder made if missing), replacing it
    // whole: a client never reads half of it. False when it cannot.
    bool write_ca_file(const std::filesystem::path& to) const;

    // ---- What it serves ----

    // The games the catalog lists (none at first).
    void set_catalog_games(std::vector<StandInGame> games);
    // Whether "/app/config" offers step sharing (version 1, on at first).
    void set_step_sharing_offered(bool offered);
    // Publishes a newer release in the feed (none at first: the feed then
    // names the program's own version).
    void publish_release(std::string version, std::string artifact_url,
                         std::uint64_t artifact_bytes, std::string artifact_sha256_base64);
    // Called with the address and the code each time an e-mail code is
    // "sent" (the development service prints it).
    void on_email_code(std::function<void(std::string_view email, std::string_view code)> sink);

    // Called after each answered request with the status sent (the
    // development service logs them).
    void on_request(std::function<void(const HttpRequest& request, int status)> sink);

    // ---- What it received ----

    // The last e-mail code sent to `email` that is still unused, if any.
    std::optional<std::string> email_code(std::string_view email) const;
    // The last e-mail code sent to anyone, if still unused.
    std::optional<std::string> current_sign_in_code() const;
    std::vector<StandInAccount> accounts() const;
    // Sessions in the order of their first upload.
    std::vector<StandInSession> sessions() const;
    std::optional<StandInSession> session(std::string_view id) const;
    // Every request, in arrival order; those of one path.
    std::vector<HttpRequest> requests() const;
    std::vector<HttpRequest> requests_to(std::string_view path) const;
    // Waits until `count` requests to `path` have arrived; false after
    // `limit`.
    bool wait_for_requests_to(std::string_view path, std::size_t count,
                              std::chrono::milliseconds limit = std::chrono::seconds(30)) const;
    // Waits until `predicate` holds for the stored sessions; false after
    // `limit`.
    bool wait_for_sessions(const std::function<bool(const std::vector<StandInSession>&)>& predicate,
                           std::chrono::milliseconds limit = std::chrono::seconds(30)) const;

    void stop();

    struct State;

  private:
    std::unique_ptr<HttpServer> server_;
    std::shared_ptr<State> state_;
};

}  // namespace test_support
