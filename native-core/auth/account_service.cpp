/*
 * Keeps the account state that all handles share and feeds requests to the account task through a
 * bounded channel. A sign-in request is registered under a generation and carries that number with
 * it; its result is stored only while the number is still current, so an overtaken request cannot
 * overwrite newer state. Changes of the identity take the identity-change lock first and the state
 * lock second, and the browser launcher is called after both are released. Closing raises the
 * generation, makes registration fail and aborts the task.
 */
#include "native-core/auth/account_service.hpp"

#include <array>
#include <mutex>
#include <shared_mutex>

#include "native-core/auth/oauth/oauth.hpp"
#include "native-core/base/guarded.hpp"
#include "native-core/base/panic.hpp"

namespace auth {
namespace {

constexpr std::string_view state_unavailable = "Native account state is unavailable.";
constexpr std::string_view service_unavailable = "Native account service is unavailable.";
constexpr std::string_view busy = "Account service is busy. Retry later.";

// `pending` lasts from registration until `finish_request` or `close`. It is kept apart from the
// account state, so `snapshot` does not show it.
struct SharedState {
    AccountState state;
    std::uint64_t generation = 0;
    bool pending = false;
    bool closed = false;
};

}  // namespace

// These flags steer `register_request`: a request that ends the sign-in gets past a pending one,
// and a request that continues an attempt keeps that attempt's generation. A new request type has
// neither property unless it is added here.
AccountService::RequestKind AccountService::kind_of(const AccountRequest& request) {
    return RequestKind{
        .ends_sign_in = std::holds_alternative<request::SignOut>(request) ||
                        std::holds_alternative<request::CancelSignIn>(request),
        .continues_attempt = std::holds_alternative<request::CompleteBrowserCallback>(request) ||
                             std::holds_alternative<request::BrowserReturn>(request) ||
                             std::holds_alternative<request::RedeemBrowserCode>(request)};
}

namespace {

struct StatusText {
    AccountStatus status;
    std::string_view text;
};
// Both directions search this one table, so they cannot disagree. A new status needs a row here;
// without one, `to_text` returns empty text.
constexpr std::array<StatusText, 7> kStatusTexts{{
    {AccountStatus::Restoring, "restoring"},
    {AccountStatus::SignedOut, "signed_out"},
    {AccountStatus::OtpSent, "otp_sent"},
    {AccountStatus::OauthPending, "oauth_pending"},
    {AccountStatus::Authenticated, "authenticated"},
    {AccountStatus::Error, "error"},
    {AccountStatus::Offline, "offline"},
}};

}  // namespace

std::string_view to_text(AccountStatus status) {
    for (const StatusText& entry : kStatusTexts) {
        if (entry.status == status)
            return entry.text;
    }
    return {};
}

std::optional<AccountStatus> parse_account_status(std::string_view text) {
    for (const StatusText& entry : kStatusTexts) {
        if (entry.text == text)
            return entry.status;
    }
    return std::nullopt;
}

AccountState signed_out_state() {
    return AccountState{AccountStatus::SignedOut, {}, {}, {}};
}

// The user and expiry are copied, but the session's credential is left out, so readers of the
// state do not receive it.
AccountState account_state(AccountStatus status, const SavedSession& session,
                           std::optional<std::string> message) {
    return AccountState{status, session.user, session.expires_at, std::move(message)};
}

// The task's handle shares this object too, which is why the opener is held weakly: a strong
// reference would let the task keep its own channel open and never see it end.
struct AccountService::Shared {
    Shared(rt::WatchSender<rt::Unit> change_watch, rt::WatchSender<std::uint64_t> generation_watch,
           rt::Sender<QueuedAccountRequest> request_sender,
           std::shared_ptr<BrowserLauncher> browser_launcher, bool callbacks, rt::Handle handle)
        : state(SharedState{.state = AccountState{AccountStatus::Restoring, {}, {}, {}},
                            .generation = 0,
                            .pending = true,  // the restoration is queued at start
                            .closed = false}),
          changes(std::move(change_watch)),
          generations(std::move(generation_watch)),
          closed_requests(std::move(request_sender)),
          launcher(std::move(browser_launcher)),
          callback_support(callbacks),
          runtime(std::move(handle)) {}

    // Taken exclusively, before the state lock, by every change of the
    // identity (account, generation, authenticated, closed), and shared by
    // `with_state_locked` for the whole of its work: a store write guarded
    // by the identity keeps the account from changing under it, while a
    // reader of the state never waits for that write.
    mutable std::shared_mutex identity_changes;
    // Test seam: called, without any lock, by a change that finds the
    // identity-change lock held and is about to wait for it. Set before any
    // change runs.
    std::function<void()> change_waits;
    // The four values change together under this lock. A poisoned lock is treated as an unreadable
    // state.
    base::Guarded<SharedState> state;
    // Carries no value, only the news that something changed; observers then read the state
    // themselves.
    rt::WatchSender<rt::Unit> changes;
    // Sent while the state lock is held, so the numbers go out in the order in which they were
    // assigned.
    rt::WatchSender<std::uint64_t> generations;
    // The sending end lives in the opener; what is left once it is gone is
    // a sender of a closed channel.
    std::weak_ptr<Opener> opener;
    rt::Sender<QueuedAccountRequest> closed_requests;
    std::shared_ptr<BrowserLauncher> launcher;
    // Emptied when the service closes, so the task is aborted at most once.
    base::Guarded<std::optional<rt::JoinHandle<void>>> task_slot;
    bool callback_support = false;
    rt::Handle runtime;
};

// Lives as long as some handle owns it. Senders copied out by `requests` also keep the channel
// open while they exist.
struct AccountService::Opener {
    rt::Sender<QueuedAccountRequest> requests;
};

// The task's handle has no opener and borrows one while another handle keeps it alive. With none
// left, the sender of the closed channel makes sends fail, so callers need no special case.
rt::Sender<QueuedAccountRequest> AccountService::requests() const {
    if (opener_)
        return opener_->requests;
    if (auto opener = shared_->opener.lock())
        return opener->requests;
    return shared_->closed_requests;
}

AccountService start_account_service(rt::Handle runtime, AccountServiceSettings settings,
                                     std::shared_ptr<BrowserLauncher> launcher,
                                     AccountTaskBody task_body) {
    auto [requests, receiver] = rt::channel<QueuedAccountRequest>(request_channel_capacity);
    // Observers subscribe later; the first receivers are not needed.
    auto changes = rt::watch<rt::Unit>(rt::Unit{}).first;
    // Starts at 0, the number under which the restoration is queued below, so its result counts as
    // current.
    auto generations = rt::watch<std::uint64_t>(0).first;

    // A channel nobody receives from, so that handles outliving the opener
    // find it closed.
    auto closed_requests = rt::channel<QueuedAccountRequest>(1).first;

    auto shared = std::make_shared<AccountService::Shared>(
        std::move(changes), std::move(generations), std::move(closed_requests), std::move(launcher),
        settings.callback_support, runtime);
    // The opener gets a copy of the sender, because the restoration is still to be sent through
    // `requests`.
    auto opener = std::make_shared<AccountService::Opener>(AccountService::Opener{requests});
    // Must be set before the task starts, since its handle finds the channel only through this
    // pointer.
    shared->opener = opener;
    AccountService service(shared, std::move(opener));

    // The task's handle does not hold the opener: dropping every other
    // handle closes the channel and ends the task.
    AccountService task_service(shared, nullptr);
    auto task = runtime.spawn(task_body(
        AccountTaskStart{std::move(task_service), std::move(receiver), settings.network_enabled,
                         settings.profile, std::move(settings.host_ports)}));
    {
        auto slot = shared->task_slot.lock();
        // With a poisoned slot the task runs on detached.
        if (!slot.poisoned())
            *slot = std::move(task);
    }
    // A refusal here leaves the service Restoring until a sign-out.
    (void)requests.try_send(QueuedAccountRequest{{}, request::RestoreSession{}, 0});
    return service;
}

// Tries the lock first only so that the test hook can report a wait; on return the lock is held
// either way. Call it before taking the state lock, and not from a thread that already holds this
// one.
std::unique_lock<std::shared_mutex> AccountService::lock_identity_changes() const {
    std::unique_lock changing(shared_->identity_changes, std::try_to_lock);
    if (!changing.owns_lock()) {
        if (shared_->change_waits)
            shared_->change_waits();
        changing.lock();
    }
    return changing;
}

void AccountService::on_identity_change_wait_for_test(std::function<void()> waits) {
    shared_->change_waits = std::move(waits);
}

// A repeated call returns early and does nothing. A poisoned state cannot be marked closed, but
// the task is aborted all the same.
void AccountService::close() {
    std::optional<std::uint64_t> superseded;
    {
        auto changing = lock_identity_changes();
        auto guard = shared_->state.lock();
        if (!guard.poisoned()) {
            if (guard->closed)
                return;
            // The old number is kept because the launcher knows the attempt by it: closing during
            // attempt 4 ends attempt 4 and leaves the generation at 5.
            if (guard->state.status == AccountStatus::OauthPending)
                superseded = guard->generation;
            // Results still on their way now carry an outdated number and are dropped by
            // `publish_state` and `finish_request`.
            ++guard->generation;
            shared_->generations.send(guard->generation);
            guard->pending = false;
            guard->closed = true;
            wake_changes();
        }
    }
    finish_close(superseded);
}

// If `permit` refuses, the account is left as it was. `permit` runs on this thread under the
// identity-change lock, so it must not call a method that changes the identity, which would wait
// for itself.
base::Status AccountService::close_for_install(const std::function<base::Status()>& permit) {
    // Stays empty: OauthPending is not a settled status, so the check below refuses while a
    // browser attempt is waiting.
    std::optional<std::uint64_t> superseded;
    {
        // Every change of what is checked here takes this lock, so the
        // check holds until the service is closed; `permit` (which saves
        // the tracker) runs without the state lock, so readers of the
        // account do not wait for its disk work.
        auto changing = lock_identity_changes();
        {
            auto guard = shared_->state.lock();
            if (guard.poisoned())
                return base::fail(std::string(state_unavailable));
            const AccountStatus status = guard->state.status;
            const bool settled =
                status == AccountStatus::Error || status == AccountStatus::Offline ||
                status == AccountStatus::SignedOut || status == AccountStatus::Authenticated;
            if (guard->closed || guard->pending || !settled)
                return base::fail("Installation will wait until the account operation finishes.");
        }
        if (auto permitted = permit(); !permitted)
            return permitted;
        auto guard = shared_->state.lock();
        if (guard.poisoned())
            return base::fail(std::string(state_unavailable));
        ++guard->generation;
        shared_->generations.send(guard->generation);
        guard->closed = true;
    }
    wake_changes();
    finish_close(superseded);
    return base::ok();
}

// The common end of both ways to close, run after the account locks are released.
void AccountService::finish_close(std::optional<std::uint64_t> superseded) {
    if (superseded)
        shared_->launcher->end_attempt(*superseded);

    std::optional<rt::JoinHandle<void>> task;
    {
        auto slot = shared_->task_slot.lock();
        if (slot.poisoned())
            return;
        // The handle is taken out under the slot's lock and aborted after it is released; a later
        // call finds the slot empty.
        task.swap(*slot);
    }
    if (task)
        task->abort();
}

// Checks, queueing and the change of state happen under both locks, so two callers cannot both
// find nothing pending. Each refusal leaves the state as it was. `place` runs with the locks held
// and must neither wait nor call back into a method that takes them.
base::Result<std::uint64_t> AccountService::register_request(
    RequestKind kind, const std::function<bool(std::uint64_t)>& place) {
    const bool sign_in_ends = kind.ends_sign_in;
    const bool continuation = kind.continues_attempt;
    std::optional<std::uint64_t> superseded;
    std::uint64_t registered = 0;
    {
        auto changing = lock_identity_changes();
        auto guard = shared_->state.lock();
        if (guard.poisoned())
            return base::fail(std::string(state_unavailable));
        if (guard->closed)
            return base::fail(std::string(service_unavailable));
        // Sign-out and cancel must get through whatever is running.
        if (guard->pending && !sign_in_ends)
            return base::fail("Another account request is pending. Cancel it or wait.");
        // At generation 7 a refresh registers as 8, while a browser callback stays at 7 because it
        // belongs to the attempt that began under that number.
        const std::uint64_t generation = continuation ? guard->generation : guard->generation + 1;
        // The message goes into the channel before anything changes, so a
        // full channel leaves the state as it was.
        if (place && !place(generation))
            return base::fail(std::string(busy));
        if (!continuation) {
            if (guard->state.status == AccountStatus::OauthPending)
                superseded = guard->generation;
            guard->generation = generation;
            shared_->generations.send(generation);
        }
        // Readers see the account signed out at once, before the task has served the request.
        if (sign_in_ends)
            guard->state = signed_out_state();
        guard->pending = true;
        registered = guard->generation;
    }
    // A continuation changes only `pending`, which is no part of the state that observers read.
    if (!continuation)
        wake_changes();
    // Done outside the locks, so that ending the attempt holds up no reader of the account.
    if (superseded)
        shared_->launcher->end_attempt(*superseded);
    return registered;
}

// Registers without queueing anything; the caller has to send the message itself, stamped with the
// returned number.
base::Result<std::uint64_t> AccountService::begin_request(const AccountRequest& request) {
    return register_request(kind_of(request), nullptr);
}

base::Result<ReplyReceiver> AccountService::try_submit(AccountRequest request) {
    // Room in the channel comes first: a full channel, or one whose account
    // task has ended, is busy whatever the state says.
    const rt::Sender<QueuedAccountRequest> sender = requests();
    // This is only an early answer. Another sender may take the room in the meantime, so the
    // result of `try_send` below decides.
    if (!sender.has_room())
        return base::fail(std::string(busy));
    auto [reply, receiver] = rt::oneshot<AccountReply>();
    // The kind is determined before the lambda can move the request away, and the lambda runs at
    // most once, after the other checks have passed.
    auto registered = register_request(kind_of(request), [&](std::uint64_t generation) {
        return sender.try_send(QueuedAccountRequest{std::move(reply), std::move(request),
                                                    generation}) == rt::SendStatus::Sent;
    });
    if (!registered)
        return base::fail(std::move(registered.error()));
    // A structured binding is not moved implicitly on return.
    return std::move(receiver);
}

// Waits for room instead of refusing. Neither the flags nor the generation are checked here; the
// message goes out as the caller stamped it.
rt::Wait<bool> AccountService::queue(QueuedAccountRequest message) const {
    return requests().send(std::move(message));
}

// Leaves `pending` and the generation alone, so these requests can be queued while a sign-in
// request is running. The outer reply stays empty because the request brings its own channel.
base::Status AccountService::try_queue_service_request(AccountRequest request) {
    base::check(request_tag(request) >= first_service_request_tag,
                "Only service requests are queued without registration.");
    auto guard = shared_->state.lock();
    if (guard.poisoned())
        return base::fail(std::string(state_unavailable));
    if (guard->closed)
        return base::fail(std::string(service_unavailable));
    // Stamped and placed in one locked step, so a newer request cannot come
    // between reading the generation and queueing under it.
    if (requests().try_send(QueuedAccountRequest{{}, std::move(request), guard->generation}) !=
        rt::SendStatus::Sent)
        return base::fail(std::string(busy));
    return base::ok();
}

// A callback that is too long, arrives without a waiting attempt or meets a full channel is
// dropped without a report.
void AccountService::deliver_callback(std::string_view callback) {
    if (callback.size() > oauth::max_callback_bytes)
        return;
    std::uint64_t generation = 0;
    {
        auto guard = shared_->state.lock();
        if (guard.poisoned() || guard->closed || guard->state.status != AccountStatus::OauthPending)
            return;
        // The lock is released before queueing. If a newer request registers in between, the
        // callback carries the older number, and a result under it is no longer stored.
        generation = guard->generation;
    }
    (void)requests().try_send(QueuedAccountRequest{
        {}, request::CompleteBrowserCallback{std::string(callback)}, generation});
}

// The caller names the attempt, so a late return from an ended one is not credited to its
// successor. A spawned task waits for room in the channel, so a full channel delays the return
// instead of losing it.
void AccountService::deliver_browser_return(std::uint64_t generation, BrowserOutcome outcome) {
    if (const auto* callback = std::get_if<std::string>(&outcome);
        callback != nullptr && callback->size() > oauth::max_callback_bytes)
        return;
    if (!is_pending_attempt(generation))
        return;
    (void)shared_->runtime.spawn(relay_browser_return(requests(), std::move(outcome), generation));
}

// The parameters are taken by value because the coroutine outlives the call that starts it and
// needs its own copies.
rt::Task<> relay_browser_return(rt::Sender<QueuedAccountRequest> requests, BrowserOutcome outcome,
                                std::uint64_t generation) {
    // Built before the co_await: GCC 12 mishandles non-trivial temporaries
    // inside an awaited expression.
    QueuedAccountRequest message{{}, request::BrowserReturn{std::move(outcome)}, generation};
    auto queued = requests.send(std::move(message));
    co_await std::move(queued);
}

// Returns a copy that may be outdated once the lock is released; work that needs the identity to
// hold still goes through `with_state_locked`.
base::Result<AccountIdentity> AccountService::current_identity() const {
    auto guard = shared_->state.lock();
    if (guard.poisoned())
        return base::fail("Account state is unavailable.");
    if (guard->closed)
        return base::fail(std::string(service_unavailable));
    return AccountIdentity{
        guard->state.account ? std::optional<std::string>(guard->state.account->id) : std::nullopt,
        guard->generation, guard->state.status == AccountStatus::Authenticated};
}

// The lock is shared, so several guarded writes can run side by side while changes wait. `work`
// must not change the identity through this service, as it would wait for a lock its own thread
// holds.
bool AccountService::with_state_locked(
    const std::function<void(bool closed, const AccountIdentity&)>& work) const {
    std::shared_lock held_still(shared_->identity_changes);
    bool closed = false;
    std::optional<AccountIdentity> identity;
    {
        auto guard = shared_->state.lock();
        if (guard.poisoned())
            return false;
        // A closed service is reported to `work`, which decides what that means; only a poisoned
        // state prevents the call.
        closed = guard->closed;
        identity = AccountIdentity{
            guard->state.account ? std::optional<std::string>(guard->state.account->id)
                                 : std::nullopt,
            guard->generation, guard->state.status == AccountStatus::Authenticated};
    }
    // The state lock is free again: `work` may wait for the disk, and the
    // window's readers of the account must not wait with it.
    work(closed, *identity);
    return true;
}

// Still answers after closing, with the last state stored.
base::Result<AccountState> AccountService::snapshot() const {
    auto guard = shared_->state.lock();
    if (guard.poisoned())
        return base::fail(std::string(state_unavailable));
    return guard->state;
}

std::uint64_t AccountService::generation() const {
    auto guard = shared_->state.lock();
    if (guard.poisoned())
        return unreadable_generation;
    return guard->generation;
}

// The status alone would not do: a newer attempt is also OauthPending, but under another
// generation.
bool AccountService::is_pending_attempt(std::uint64_t generation) const {
    auto guard = shared_->state.lock();
    return !guard.poisoned() && !guard->closed && guard->generation == generation &&
           guard->state.status == AccountStatus::OauthPending;
}

// Uses the same settled statuses as `close_for_install`, and the two lists must stay alike. The
// answer can be outdated at once, so closing checks again under its own lock.
bool AccountService::is_idle() const {
    auto guard = shared_->state.lock();
    if (guard.poisoned() || guard->closed || guard->pending)
        return false;
    const AccountStatus status = guard->state.status;
    return status == AccountStatus::Error || status == AccountStatus::Offline ||
           status == AccountStatus::SignedOut || status == AccountStatus::Authenticated;
}

rt::WatchReceiver<rt::Unit> AccountService::subscribe_changes() const {
    return shared_->changes.subscribe();
}

rt::WatchReceiver<std::uint64_t> AccountService::subscribe_generation() const {
    return shared_->generations.subscribe();
}

// For a state reached midway: the request stays pending, unlike after `finish_request`.
void AccountService::publish_state(std::uint64_t generation, AccountState state) {
    bool changed = false;
    {
        auto changing = lock_identity_changes();
        auto guard = shared_->state.lock();
        if (guard.poisoned() || guard->generation != generation)
            return;
        // Compared before the move, which leaves `state` without a dependable value.
        changed = guard->state != state;
        guard->state = std::move(state);
    }
    if (changed)
        wake_changes();
}

// False means the request was overtaken or the state is unreadable. In the first case `pending`
// belongs to the newer request and must stay set.
bool AccountService::finish_request(std::uint64_t generation, AccountState state) {
    bool changed = false;
    {
        auto changing = lock_identity_changes();
        auto guard = shared_->state.lock();
        if (guard.poisoned() || guard->generation != generation)
            return false;
        changed = guard->state != state;
        guard->state = std::move(state);
        guard->pending = false;
    }
    // An unchanged value wakes nobody, though the request has ended.
    if (changed)
        wake_changes();
    return true;
}

bool AccountService::has_pending_request() const {
    auto guard = shared_->state.lock();
    return !guard.poisoned() && guard->pending;
}

// Takes the identity-change lock although the identity stays the same, because `close_for_install`
// relies on `pending` not changing between its check and the closing.
void AccountService::mark_pending() {
    auto changing = lock_identity_changes();
    auto guard = shared_->state.lock();
    if (!guard.poisoned())
        guard->pending = true;
}

void AccountService::poison_state_for_test() {
    shared_->state.poison_for_test();
}

// The launcher given at start must not be null, since it is dereferenced without a test.
BrowserLauncher& AccountService::browser_launcher() const {
    return *shared_->launcher;
}

bool AccountService::callback_support() const {
    return shared_->callback_support;
}

const rt::Handle& AccountService::runtime() const {
    return shared_->runtime;
}

const base::Clock& AccountService::clock() const {
    return shared_->runtime.clock();
}

// The empty function leaves the unit value alone; the call is made for its notification.
void AccountService::wake_changes() const {
    shared_->changes.send_modify([](rt::Unit&) {});
}

// The answer is fixed by the start settings and stays the same for the life of the service.
base::Status require_callback_support(const AccountService& service) {
    if (service.callback_support())
        return base::ok();
    return base::fail(
        "Browser sign-in is unavailable because this native artifact cannot receive the "
        "registered companion callback.");
}

}  // namespace auth
