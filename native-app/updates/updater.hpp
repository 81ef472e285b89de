// The updater: one shared record, built once at start-up by `init_updater`
// before the core services start, holding everything self-update shares:
// its configuration and HTTP client, the policy the user chose, the status
// the tray and the window show, the release offered, the installer staged,
// the installing flag and the check generation through which a newer check,
// download or policy change supersedes an older one.
//
// Threads: the UI thread (policy, status, install tickets, `mark_waiting`,
// the status watch), runtime workers (check, download, policy and
// idle-install tasks, the host) and the blocking pool (the installer
// hand-off, `set_policy` and the commit of a check, which touch files).
//
// Locks, in this order: the state mutex (a `base::Guarded`; a holder that
// failed poisons it and the updater then counts as unavailable), then the
// status watch's own lock. Every status publication happens while the
// state mutex is held, so the watch never shows an older status after a
// newer one. The check generation and the installing flag are atomics
// outside the mutex; the generation is raised only under it.
//
// States and transitions of the status (host/update_offer.hpp names them):
//
//   start-up ─┬─ no usable key ──────────────▶ Disabled (final)
//             ├─ no client, staging or policy ▶ Failed, policy "never"
//             └──────────────────────────────▶ Idle
//
//   any but Restarting ──begin_check──▶ Checking ──commit──┬─▶ UpToDate
//                                                          ├─▶ Available(v)
//                                                          ├─▶ Downloaded(v)
//                                                          └─▶ Failed
//   Available ──begin_download──▶ Downloading(v, %) ──commit──┬─▶ Downloaded(v)
//                                                             └─▶ Failed
//   Downloaded ──mark_waiting / update action while busy──▶ Waiting(v)
//   Downloaded, Waiting ──install ticket──▶ Restarting(v) ──hand-off fails──▶ Failed
//                                                        └─ ticket returned ─▶ Waiting(v)
//   set_policy: Checking, Downloading ─▶ Downloaded, Available or Idle (what the
//               state holds); "never" ─▶ Idle unless staged; a failed save ─▶ Failed
//
// Who performs them: `begin_check` and the check task (updates/check.hpp),
// `begin_download` and the download task (updates/download.hpp), the trust
// step of a check (updates/trust.hpp), the install job and its ticket
// (update_install/), `set_policy` and `mark_waiting` from the UI thread.
//
// Invariants:
//   (1) Every status is stored and published under the state mutex, so the
//       watch never goes back to an older status.
//   (2) A step started for a generation commits only while that generation
//       is current: `begin_check`, `begin_download` and `set_policy` raise
//       it, so a newer step or a policy change supersedes an older one,
//       which then changes nothing.
//   (3) Downloaded and Waiting are entered only with an installer staged,
//       Available only with an offer.
//   (4) At most one install ticket exists at a time (the installing flag);
//       Restarting is left only through the ticket.
//   (5) Disabled is final: nothing is checked, not even on request.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "native-app/host/update_offer.hpp"
#include "native-app/updates/feed.hpp"
#include "native-app/updates/staging.hpp"
#include "native-core/base/clock.hpp"
#include "native-core/base/guarded.hpp"
#include "native-core/base/result.hpp"
#include "native-core/operations.hpp"
#include "native-core/runtime/channels.hpp"

namespace https {
class Client;
}

namespace updates {

using host::UpdatePolicy;

// "manual", "ask_first", "automatic", "never": the policy file's and the
// tray's texts.
std::string_view policy_text(UpdatePolicy policy);
std::optional<UpdatePolicy> policy_from_text(std::string_view text);

struct UpdateStatus {
    using Kind = host::UpdateStatusKind;
    Kind kind = Kind::Idle;
    std::string version;       // Available … Restarting
    std::uint8_t percent = 0;  // Downloading, 0 to 100
    std::string message;       // Failed

    static UpdateStatus disabled() { return {Kind::Disabled, {}, 0, {}}; }
    static UpdateStatus idle() { return {Kind::Idle, {}, 0, {}}; }
    static UpdateStatus checking() { return {Kind::Checking, {}, 0, {}}; }
    static UpdateStatus available(std::string v) { return {Kind::Available, std::move(v), 0, {}}; }
    static UpdateStatus downloading(std::string v, std::uint8_t percent) {
        return {Kind::Downloading, std::move(v), percent, {}};
    }
    static UpdateStatus downloaded(std::string v) {
        return {Kind::Downloaded, std::move(v), 0, {}};
    }
    static UpdateStatus waiting(std::string v) { return {Kind::Waiting, std::move(v), 0, {}}; }
    static UpdateStatus restarting(std::string v) {
        return {Kind::Restarting, std::move(v), 0, {}};
    }
    static UpdateStatus up_to_date() { return {Kind::UpToDate, {}, 0, {}}; }
    static UpdateStatus failed(std::string m) { return {Kind::Failed, {}, 0, std::move(m)}; }

    UpdateStatus clone_state() const { return *this; }
    bool operator==(const UpdateStatus&) const = default;
};

// The user-facing text of a status, when it has one.
std::optional<std::string> status_message(const UpdateStatus& status);

// One publication on the status watch: `announce` asks the window to bring
// the status to the user's attention.
struct StatusPublication {
    UpdateStatus status;
    bool announce = false;
    bool operator==(const StatusPublication&) const = default;
};
using UpdateStatusReceiver = rt::WatchReceiver<StatusPublication>;

// The publication as the host takes it, with the status's sentence.
host::UpdaterReport host_report(const StatusPublication& published);

// The wall clock as Unix milliseconds; 0 before 1970.
std::uint64_t now_unix_ms();

// The state behind the updater's mutex.
struct UpdaterState {
    std::optional<VerifiedRelease> offer;
    std::optional<StagedUpdate> staged;
    UpdateStatus status;
    UpdatePolicy policy = UpdatePolicy::Manual;
};

enum class OfferExpiry : std::uint8_t { NotExpired = 0, Expired = 1, NoOffer = 2 };

// The result of a step that commits for its generation; the numbers are
// the outcome codes `finish_update_operation` takes.
enum class CommitResult : std::uint8_t { Failed = 0, Superseded = 1, Committed = 2 };

enum class GenerationStore : std::uint8_t { LockUnavailable, Superseded, Stored };

struct CheckStart {
    bool started = false;
    std::uint64_t generation = 0;
};

// How long the check and the download wait for the network.
struct UpdateTimeouts {
    // From sending the feed request until its reply head, and from the
    // head until the whole feed is read.
    std::chrono::milliseconds feed_response{10'000};
    std::chrono::milliseconds feed_body{10'000};
    // From sending the artifact request until its reply head, and the
    // longest wait for each chunk of the artifact after that.
    std::chrono::milliseconds artifact_response{10'000};
    std::chrono::milliseconds artifact_inactivity{60'000};
};

// Where the updater's configuration comes from. The program uses
// `build_settings()`; tests build their own.
struct UpdaterSettings {
    std::string verification_key_base64;  // the update-signing public key
    std::string feed_origin;              // "https://host[:port]"
    bool plain_http_allowed = false;
    std::string channel{kChannel};
    const base::Clock* clock = &base::system_clock();
    std::string ca_file;  // tests' throwaway authority; empty: the system store
    UpdateTimeouts timeouts;
};

// The settings of this build: its signing key and feed host, https only.
UpdaterSettings build_settings();

class InstallTicket;

class Updater : public std::enable_shared_from_this<Updater> {
    struct Passkey {};

  public:
    Updater(Passkey, std::filesystem::path data_folder, std::optional<UpdaterConfig> config,
            std::shared_ptr<https::Client> client, UpdatePolicy policy, UpdateStatus status,
            const base::Clock& clock, UpdateTimeouts timeouts = {});

    // ---- reading ----
    const std::filesystem::path& data_folder() const { return data_folder_; }
    const std::optional<UpdaterConfig>& config() const { return config_; }
    bool has_configuration() const { return config_.has_value(); }
    // Null without configuration or when the client could not be built.
    const std::shared_ptr<https::Client>& client() const { return client_; }
    const base::Clock& clock() const { return clock_; }
    const UpdateTimeouts& timeouts() const { return timeouts_; }

    // "never" when the state is unavailable.
    UpdatePolicy policy();
    // Failed("Updater state is unavailable.") when the state is unavailable.
    UpdateStatus status();
    // The policy is "automatic", no install is under way and the status is
    // Downloaded or Waiting.
    bool auto_install_pending();

    std::uint64_t generation() const { return generation_.load(); }
    rt::WatchReceiver<std::uint64_t> subscribe_generation() const;
    UpdateStatusReceiver subscribe_status() const;

    // ---- changing ----
    void set_status(UpdateStatus status, bool announce);
    void notify_status(UpdateStatus status, bool announce);
    GenerationStore set_status_for_generation(std::uint64_t generation, UpdateStatus status,
                                              bool announce);
    // True only when `generation` was superseded.
    bool fail_for_generation(std::uint64_t generation, std::string message, bool announce);
    CheckStart begin_check(bool user_asked);
    CheckStart recheck_expired_offer(bool user_asked);
    void mark_waiting();
    std::optional<InstallTicket> take_installable_update(bool automatic);
    // Saves the policy file and the cleanup for "never": blocking pool.
    void set_policy(UpdatePolicy policy);

    // ---- for the steps that commit under the lock (check, download, hand-off) ----
    using Lock = base::Guarded<UpdaterState>::Guard;
    Lock lock_state() { return state_.lock(); }
    // Raises the check generation and publishes it; call with the lock held.
    std::uint64_t raise_generation(const Lock& held);
    // Stores and publishes; call with the lock held.
    void store_and_publish(Lock& held, UpdateStatus status, bool announce);

    // Test hook: the state counts as unavailable from now on.
    void poison_for_test() { state_.poison_for_test(); }

  private:
    friend class InstallTicket;
    friend std::pair<std::shared_ptr<Updater>, UpdateStatusReceiver> init_updater_with(
        std::filesystem::path, const UpdaterSettings&);

    CheckStart begin_check_locked(Lock& held, bool user_asked);
    void publish(const UpdateStatus& status, bool announce);

    const std::filesystem::path data_folder_;
    const std::optional<UpdaterConfig> config_;
    const std::shared_ptr<https::Client> client_;
    const base::Clock& clock_;
    const UpdateTimeouts timeouts_;
    std::atomic<std::uint64_t> generation_{0};
    rt::WatchSender<std::uint64_t> generation_sender_;
    rt::WatchSender<StatusPublication> status_sender_;
    base::Guarded<UpdaterState> state_;
    std::atomic<bool> installing_{false};
};

// The offer's expiry as the locked state shows it at `now_ms`.
OfferExpiry offer_expired(const UpdaterState& state, std::uint64_t now_ms);

// The permission to install one staged update. Move-only; releasing it,
// whatever the outcome, clears the updater's installing flag.
class InstallTicket {
  public:
    InstallTicket(InstallTicket&& other) noexcept;
    InstallTicket& operator=(InstallTicket&& other) noexcept;
    InstallTicket(const InstallTicket&) = delete;
    InstallTicket& operator=(const InstallTicket&) = delete;
    ~InstallTicket();

    const StagedUpdate& staged() const { return staged_; }
    const std::shared_ptr<Updater>& updater() const { return updater_; }
    std::uint64_t generation() const { return generation_; }
    bool automatic() const { return automatic_; }

    // Failed(message), announced, for the ticket's generation.
    void fail(std::string message);
    // Back to Waiting(version), not announced, for the ticket's generation.
    void return_to_waiting();

  private:
    friend class Updater;
    void release() noexcept;
    InstallTicket(StagedUpdate staged, std::shared_ptr<Updater> updater, std::uint64_t generation,
                  bool automatic)
        : staged_(std::move(staged)),
          updater_(std::move(updater)),
          generation_(generation),
          automatic_(automatic) {}

    StagedUpdate staged_;
    std::shared_ptr<Updater> updater_;
    std::uint64_t generation_ = 0;
    bool automatic_ = false;
};

// Builds the updater of this program; never fails: every problem becomes
// the initial status. Blocking (the staging cleanup and the policy file):
// the start-up thread.
std::pair<std::shared_ptr<Updater>, UpdateStatusReceiver> init_updater(
    std::filesystem::path data_folder);
// The same with given settings; for tests.
std::pair<std::shared_ptr<Updater>, UpdateStatusReceiver> init_updater_with(
    std::filesystem::path data_folder, const UpdaterSettings& settings);

// Writes "update-policy.json" through the atomic writer, creating the data
// folder when needed. Blocking.
base::Status save_policy(const std::filesystem::path& data_folder, UpdatePolicy policy);

// Closes an "update.check" or "update.download" measurement by the step's
// result: Committed records "success", Failed "failure", Superseded nothing.
// True unless the step committed.
bool finish_update_operation(operations::OperationMeasurement measurement, CommitResult outcome);

// Claims the update telemetry log of the previous run for the forwarding
// after the start-up acknowledgement (updates/telemetry.hpp). Start-up
// thread, once, after the updater and the core services started.
void claim_update_telemetry(const std::filesystem::path& data_folder);

}  // namespace updates
