// The account service: the one owner of the account state of the process.
// Every other subsystem (recognition, session sync, the background host)
// holds a clone of this handle and reaches the account only through it: it
// reads the account's identity and a copy of the state, registers and queues
// requests for the account task, and is woken when the state changes. The
// credential never leaves the account task, which is the only caller of
// `publish_state`, `finish_request`, `has_pending_request` and
// `mark_pending`.
//
// Threads: any. Callers run on the runtime's workers and its blocking pool;
// no operation waits while it holds a lock, and `try_submit` and
// `deliver_callback` never wait at all.
//
// Locks: the state lock guards the state, the request generation and the
// pending and closed flags; it is held only to copy, compare or replace
// small records (taking the channels' own leaf locks inside). The task slot
// has its own lock, taken only by start and close, never under the state
// lock. Before the state lock, every change of the identity takes the
// identity-change lock exclusively, and `with_state_locked` holds it shared
// across its work (a local-store write), so a change waits for such a write
// and a plain read never does. In the program's lock order the
// identity-change lock comes after the session tracker's lock; the state
// lock comes after both and is never held across a local store's
// connection lock. The
// launcher's `end_attempt` is called with no lock held.
//
// Request generations: every request that starts new work takes a new,
// larger generation, published on the generation watch in the same locked
// step; the account task passes the generation with every state it stores,
// and states of an older generation are dropped. A sign-out, a sign-in
// cancel or `close` therefore silently supersede work in flight. The three
// continuations of an open browser attempt run under the attempt's
// generation instead of a new one.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "native-core/auth/account_host.hpp"
#include "native-core/auth/account_request.hpp"
#include "native-core/auth/credentials/vault.hpp"
#include "native-core/auth/oauth/browser.hpp"
#include "native-core/auth/oauth/service_identity.hpp"
#include "native-core/base/result.hpp"
#include "native-core/runtime/channels.hpp"
#include "native-core/runtime/runtime.hpp"

namespace auth {

inline constexpr std::size_t request_channel_capacity = 16;
// A generation no request ever has: what a poisoned state lock reads as.
inline constexpr std::uint64_t unreadable_generation = ~std::uint64_t{0};

// What other subsystems check before they touch account data. Equal values
// belong to the same account and generation.
struct AccountIdentity {
    std::optional<std::string> account_id;
    std::uint64_t generation = 0;
    bool authenticated = false;
    friend bool operator==(const AccountIdentity&, const AccountIdentity&) = default;
};

using ReplyReceiver = rt::OneshotReceiver<AccountReply>;

struct AccountTaskStart;

// The body of the account task; the program passes `run_account_task`,
// tests pass their own.
using AccountTaskBody = std::function<rt::Task<>(AccountTaskStart)>;

struct AccountServiceSettings {
    vault::VaultProfile profile = vault::VaultProfile::installed;
    bool network_enabled = false;
    bool callback_support = false;
    // What the account task's working port talks to; the program leaves the
    // defaults (the Secret Service and the shared API client).
    AccountHostPorts host_ports;
};

class AccountService {
  public:
    // --- creation and end ---

    // Ends the service: supersedes the current generation, refuses further
    // requests and aborts the account task. Idempotent.
    void close();
    // The account's part of an update's install gate, under one holding of
    // the identity-change lock (the state lock only for the check and the
    // close): refuses unless the service is open, no request is
    // pending and the status is Error, Offline, SignedOut or
    // Authenticated; else calls `permit` and, when it succeeds, closes the
    // service as `close` does, so that no account operation can begin
    // between the check and the permission. `permit` must not call back
    // into the service's changes. The sentence of the refusal or of `permit`.
    base::Status close_for_install(const std::function<base::Status()>& permit);

    // --- requests ---

    // Registers and queues the request without waiting; the receiver gets
    // the account task's answer.
    base::Result<ReplyReceiver> try_submit(AccountRequest request);
    // Registers the request and gives the generation it must run under; the
    // caller queues it with `queue`.
    base::Result<std::uint64_t> begin_request(const AccountRequest& request);
    // Queues a registered request, waiting for room; false when the account
    // task has ended.
    rt::Wait<bool> queue(QueuedAccountRequest message) const;
    // Queues a service request (tags 11 to 15) under the current generation
    // without waiting; its answer comes through the request's own reply
    // channel. Fails when the channel is full or the service has ended.
    base::Status try_queue_service_request(AccountRequest request);
    // Hands a validated sign-in callback URL to the open browser attempt;
    // dropped silently when none is open or the channel is full.
    void deliver_callback(std::string_view callback);
    // Hands a launcher's outcome to the attempt of that generation; a relay
    // task waits for room in the channel.
    void deliver_browser_return(std::uint64_t generation, BrowserOutcome outcome);

    // --- reading ---

    base::Result<AccountIdentity> current_identity() const;
    // Calls `work` with the closed flag and the identity while no change of
    // the identity can happen: changes wait until it returns, readers of the
    // state do not (the state lock is not held across `work`, which may
    // write to the local store). False, without calling it, when the state
    // lock is poisoned. `work` must not change the account.
    bool with_state_locked(
        const std::function<void(bool closed, const AccountIdentity&)>& work) const;
    // Still answers after close.
    base::Result<AccountState> snapshot() const;
    std::uint64_t generation() const;
    bool is_pending_attempt(std::uint64_t generation) const;
    bool is_idle() const;
    // Wakes once for all changes of the state not yet seen.
    rt::WatchReceiver<rt::Unit> subscribe_changes() const;
    rt::WatchReceiver<std::uint64_t> subscribe_generation() const;

    // --- writing: the account task only ---

    // Stores an intermediate state of the running request while its
    // generation is current.
    void publish_state(std::uint64_t generation, AccountState state);
    // Stores the final state of the request and ends it; false when the
    // generation is no longer current (the state is dropped).
    bool finish_request(std::uint64_t generation, AccountState state);
    // Whether a request is registered and not yet finished; false when the
    // state is unreadable.
    bool has_pending_request() const;
    // Marks a request as running (a browser callback being completed).
    void mark_pending();

    // --- what the account task and the sign-in attempt need ---

    ServiceIdentity identity() const { return ServiceIdentity(shared_.get()); }

    // Test hook: marks the state lock as if a holder had failed inside it.
    void poison_state_for_test();
    // Test hook: `waits` is called by every change of the identity that
    // finds the identity-change lock held, just before it waits for it, so
    // a test can make a change come while guarded work runs. Set it before
    // any change runs.
    void on_identity_change_wait_for_test(std::function<void()> waits);
    BrowserLauncher& browser_launcher() const;
    bool callback_support() const;
    const rt::Handle& runtime() const;
    const base::Clock& clock() const;

  private:
    struct Shared;
    struct Opener;
    friend AccountService start_account_service(rt::Handle, AccountServiceSettings,
                                                std::shared_ptr<BrowserLauncher>, AccountTaskBody);
    AccountService(std::shared_ptr<Shared> shared, std::shared_ptr<Opener> opener)
        : shared_(std::move(shared)), opener_(std::move(opener)) {}

    // The request channel's sending end while any handle that keeps the
    // service open is left; a closed sender afterwards.
    rt::Sender<QueuedAccountRequest> requests() const;

    struct RequestKind {
        bool ends_sign_in = false;       // sign-out and sign-in cancel
        bool continues_attempt = false;  // the three browser continuations
    };
    static RequestKind kind_of(const AccountRequest& request);
    // Registers a request of that kind and gives its generation; `place`,
    // when given, puts the message into the channel under the state lock
    // and may refuse.
    base::Result<std::uint64_t> register_request(
        RequestKind kind, const std::function<bool(std::uint64_t generation)>& place);
    void wake_changes() const;
    // The identity-change lock, exclusively: what every change of the
    // identity takes before the state lock.
    std::unique_lock<std::shared_mutex> lock_identity_changes() const;
    // After the state lock: ends a superseded browser attempt and aborts
    // the account task.
    void finish_close(std::optional<std::uint64_t> superseded);

    std::shared_ptr<Shared> shared_;
    // Held by every handle but the account task's own (and its copies):
    // when the last one goes, the request channel closes and the task ends
    // after the message in progress.
    std::shared_ptr<Opener> opener_;
};

// What the account task is started with: its own handle of the service,
// which reads and writes the state but does not keep the service open, the
// receiving end of the request channel, and what it builds its platform
// port from (`make_account_host`).
struct AccountTaskStart {
    AccountService service;
    rt::Receiver<QueuedAccountRequest> requests;
    bool network_enabled = false;
    vault::VaultProfile profile = vault::VaultProfile::installed;
    AccountHostPorts host_ports;
};

// Creates the service with status Restoring, spawns the account task and
// queues the restoration of the saved session under generation 0.
AccountService start_account_service(rt::Handle runtime, AccountServiceSettings settings,
                                     std::shared_ptr<BrowserLauncher> launcher,
                                     AccountTaskBody task_body);

// Queues a browser launcher's outcome, waiting for room; dropped when the
// account task has ended.
rt::Task<> relay_browser_return(rt::Sender<QueuedAccountRequest> requests, BrowserOutcome outcome,
                                std::uint64_t generation);

// Nothing, or the refusal when this build cannot receive the sign-in
// callback.
base::Status require_callback_support(const AccountService& service);

}  // namespace auth
