/*
 * Checks a real NativeHost through what it leaves behind: the stored view state, the snapshot made
 * from it, the messages its worker receives and the wake-ups for the window. Most tests build a
 * Fixture, which starts a core in a temporary folder and a host on virtual time, so tasks move
 * only when the test runs the runtime or advances its time. Queue tests swap the worker for one
 * that records message tags and stands at a gate, which lets a test fill the queues first and read
 * the record after opening it. Tests about saving and tracking use the shared HostFixture instead.
 */
#include "native-app/host/native_host.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <future>
#include <latch>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "host_fixture.hpp"
#include "native-app/host/blocking_jobs.hpp"
#include "native-app/host/devices/devices.hpp"
#include "native-app/host/devices/step_bridge_writer.hpp"
#include "native-app/host/overview/commands.hpp"
#include "native-app/host/overview/loaders.hpp"
#include "native-app/host/preferences/localization.hpp"
#include "native-app/host/worker.hpp"
#include "native-core/base/clock.hpp"
#include "native-core/local_store/local_store.hpp"
#include "native-core/runtime/runtime.hpp"
#include "native-core/step_bridge.hpp"
#include "support/database_probe.hpp"
#include "support/device_requests.hpp"
#include "support/temp_dir.hpp"

namespace {
namespace native_host_test {

using namespace std::chrono_literals;
using host::HostMessage;
using host::HostViewState;
using host::UpdatePolicy;
using host::UpdaterReport;
using walking_pad::DeviceState;
using walking_pad::FoundDevice;

// Values that tag() gives for the message kinds these tests look for. They are written out by
// hand, so a renumbering of the kinds in HostMessage needs the same change here.
constexpr std::size_t kCommandTag = 0;
constexpr std::size_t kAccountChangedTag = 1;
constexpr std::size_t kStartupTag = 4;
constexpr std::size_t kWindowShownTag = 5;
constexpr std::size_t kShutdownTag = 8;

// What a worker that stands still until the test lets it go saw.
struct Seen {
    // Tags in the order taken, one list for each queue, so the order between a priority message
    // and a command is not recorded.
    std::vector<std::size_t> priority;
    std::vector<std::size_t> commands;
    // Set as the worker's last act. While it is false the worker still waits at the gate or for a
    // priority message.
    bool ended = false;
};

// Takes the first command (StartupPreferences) when `take_first`, waits for
// the gate, then takes `priority_count` priority messages (waiting for each)
// and whatever commands are queued, and ends.
rt::Task<> stalled_worker(host::WorkerContext context, std::shared_ptr<Seen> seen,
                          rt::WatchReceiver<bool> gate, bool take_first,
                          std::size_t priority_count) {
    // Taking StartupPreferences out frees its place, so a test that counts the room in the command
    // queue starts from an empty one.
    if (take_first) {
        auto first = co_await context.commands.recv();
        // 99 stands for a queue that closed before a command came. It matches none of the tags
        // above, so a comparison with an expected list fails visibly.
        seen->commands.push_back(first ? first->tag() : 99);
    }
    // The value is looked at before waiting, because a gate opened earlier may bring no further
    // change. A lost sender also ends the wait, so a test that drops its gate does not leave the
    // worker suspended.
    while (!gate.peek())
        if (!co_await gate.changed())
            break;
    // With a count of 0 the priority queue is not read at all. A closed queue ends the loop early,
    // so a test may ask for one message more than it expects to prove that no other came.
    for (std::size_t i = 0; i < priority_count; ++i) {
        auto message = co_await context.priority.recv();
        if (!message)
            break;
        seen->priority.push_back(message->tag());
    }
    while (auto message = context.commands.try_recv()) seen->commands.push_back(message->tag());
    // The commands were taken without waiting, so the worker ends as soon as that queue is empty.
    // Its context goes with it, and from then on the host finds nobody receiving.
    seen->ended = true;
}

// Account generations in the order the host reads them; the last repeats.
struct Accounts {
    // Starts with one entry because the source reads front() unchecked. A test that replaces the
    // list must leave at least one entry in it.
    std::deque<base::Result<std::uint64_t>> generations{std::uint64_t{7}};
    std::optional<std::string> user_id;

    // Both callbacks share ownership of the record, so a test can change the generations or the
    // user after the host was created and the next read sees it.
    static host::AccountSource source(const std::shared_ptr<Accounts>& self) {
        host::AccountSource accounts;
        accounts.generation = [self] {
            auto next = self->generations.front();
            // The last entry stays. With {7, 8} the reads give 7, 8, 8 and so on; with a single
            // failure, each read fails.
            if (self->generations.size() > 1)
                self->generations.pop_front();
            return next;
        };
        accounts.snapshot = [self]() -> base::Result<auth::AccountState> {
            auth::AccountState state;
            state.status = auth::AccountStatus::Authenticated;
            // The status is Authenticated even without a user id; only the account is then left
            // out. Reading the snapshot does not use up a generation.
            if (self->user_id) {
                auth::AccountUser user;
                user.id = *self->user_id;
                state.account = user;
            }
            return state;
        };
        return accounts;
    }
};

// A started core and an offline host over it, with the account answers under the test's control.
// The caller's parts supply the worker and the watchdog; clock, central and accounts are
// overwritten here, whatever the caller put in them.
struct Fixture {
    explicit Fixture(host::HostParts extra = {}) {
        auto started = services::start(dir.path(), runtime.handle(), {});
        EXPECT_TRUE(started.has_value());
        core = std::move(*started);
        extra.clock = &clock;
        extra.central = ble::no_adapter_central();
        extra.accounts = Accounts::source(accounts);
        auto [made, receiver] =
            host::NativeHost::create(core, runtime.handle(), false, std::nullopt, std::move(extra));
        host = std::move(made);
        wake.emplace(std::move(receiver));
    }
    // The order matters: the host is told to stop and let go first, then the runtime finishes the
    // tasks that still use the core, and the core is shut down last. A test may have dropped the
    // host already, hence the check.
    ~Fixture() {
        if (host)
            host->shutdown();
        host.reset();
        runtime.run_until_idle();
        services::shutdown(core);
    }

    // The wake-ups waiting, taken.
    int wakes() {
        // Counting also empties the receiver, so a test calls this once to discard the wake-ups of
        // the setup and then counts from zero.
        int count = 0;
        while (wake->try_recv()) ++count;
        return count;
    }
    // Needs a live host: a test that reset it must not call this or stored() afterwards.
    host::HostCells& cells() { return *host->cells(); }
    // A copy made under the lock. It shows what was written, before ui_snapshot() adds live device
    // cards, checks the account and translates sentences.
    HostViewState stored() { return *cells().view_state.lock(); }

    // Members are destroyed from the bottom up, so the runtime goes last and the clock outlives
    // the host, which was given a pointer to it.
    rt::TestRuntime runtime;
    test_support::TempDir dir;
    base::FakeClock clock;
    std::shared_ptr<Accounts> accounts = std::make_shared<Accounts>();
    services::Handle core;
    std::shared_ptr<host::NativeHost> host;
    std::optional<host::WakeReceiver> wake;
};

// Parts for a host whose worker is stalled_worker. The watchdog ends at once, so it puts nothing
// in the priority queue; a test that wants account events there replaces it afterwards.
host::HostParts stalled(const std::shared_ptr<Seen>& seen, const rt::WatchReceiver<bool>& gate,
                        bool take_first, std::size_t priority_count) {
    host::HostParts parts;
    parts.worker = [=](host::WorkerContext context) {
        // The lambda is no coroutine itself. It passes its captures by value to one, so the
        // running task owns its copies and does not depend on the lambda staying alive.
        return stalled_worker(std::move(context), seen, gate, take_first, priority_count);
    };
    parts.account_watchdog = [](host::WatchdogContext) -> rt::Task<> { co_return; };
    return parts;
}

TEST(NativeHostQueues, AStalledWorkerKeeps24CommandsThenTheStoppedHostSaysSo) {
    auto seen = std::make_shared<Seen>();
    auto [gate, gate_receiver] = rt::watch<bool>(false);
    Fixture f(stalled(seen, gate_receiver, true, 0));
    f.runtime.run_until_idle();  // the worker holds StartupPreferences
    ASSERT_EQ(seen->commands, std::vector<std::size_t>{kStartupTag});
    f.wakes();

    // The queue is empty here, as the worker already took StartupPreferences, so exactly 24
    // commands fit. Without that first take the 24th would be refused.
    for (int i = 0; i < 24; ++i)
        EXPECT_TRUE(f.host->enqueue(HostMessage::Command{host::UiCommand::CheckConnection{}, 0}));
    // An accepted command changes nothing the window shows, so it asks for no redraw.
    EXPECT_EQ(f.wakes(), 0);
    // The 25th message is refused, not waited for. The refusal is written as a notice, and that
    // write is the single wake-up counted below.
    EXPECT_FALSE(f.host->enqueue(HostMessage::WindowShown{}));
    EXPECT_EQ(f.stored().notice,
              "The native host is busy. Wait for the current operation, then retry.");
    EXPECT_EQ(f.wakes(), 1);

    gate.send(true);
    f.runtime.run_until_idle();
    ASSERT_TRUE(seen->ended);
    ASSERT_EQ(seen->commands.size(), 25u);  // StartupPreferences and the 24
    // The last tag is a Command and not WindowShown, so the refused message was dropped and not
    // delivered once room appeared.
    EXPECT_EQ(seen->commands.back(), kCommandTag);

    // The worker has ended, so the same refusal now has another cause and the host must give a
    // different sentence: retrying would not help.
    EXPECT_FALSE(f.host->enqueue(HostMessage::WindowShown{}));
    EXPECT_EQ(f.stored().notice, "The native host has stopped.");
}

TEST(NativeHostQueues, TwoWritesWakeTheWindowOnceAndNoChangeOrAPoisonedStateWakesNobody) {
    Fixture f;
    f.wakes();
    EXPECT_TRUE(host::publish(f.cells(), [](HostViewState& s) { s.notice = "one"; }));
    // A second change before the window has taken its wake-up adds none: one pending wake-up
    // covers both writes.
    EXPECT_TRUE(host::publish(f.cells(), [](HostViewState& s) { s.notice = "two"; }));
    EXPECT_EQ(f.wakes(), 1);
    // Writing the value already there counts as no change, so publish returns false. The earlier
    // wake-up was taken by the count above, which makes the 0 below meaningful.
    EXPECT_FALSE(host::publish(f.cells(), [](HostViewState& s) { s.notice = "two"; }));
    EXPECT_EQ(f.wakes(), 0);
    f.cells().view_state.poison_for_test();
    EXPECT_FALSE(host::publish(f.cells(), [](HostViewState& s) { s.notice = "three"; }));
    EXPECT_EQ(f.wakes(), 0);
}

TEST(NativeHostShutdown, RunsOnceAndAFullPriorityQueueGetsTheMessageAfterItsEvents) {
    auto seen = std::make_shared<Seen>();
    auto [gate, gate_receiver] = rt::watch<bool>(false);
    // The worker asks for four priority messages although three are due: two account events and
    // one Shutdown. A repeated shutdown would show up as the fourth.
    host::HostParts parts = stalled(seen, gate_receiver, false, 4);
    // Replaces the idle watchdog of stalled(). Its two events fill the priority queue while the
    // worker stands at the gate, so shutdown() finds no room.
    parts.account_watchdog = [](host::WatchdogContext context) -> rt::Task<> {
        auto first = HostMessage(HostMessage::AccountChanged{});
        co_await context.priority.send(std::move(first));
        auto second = HostMessage(HostMessage::AccountChanged{});
        co_await context.priority.send(std::move(second));
    };
    Fixture f(std::move(parts));
    f.runtime.run_until_idle();  // both account events wait in the queue of 2

    f.host->shutdown();  // returns at once: a task sends the message
    f.host->shutdown();
    EXPECT_TRUE(f.host->is_shut_down());
    // The runtime has not run since shutdown(), so both device controls must have received their
    // stop request in the call itself, not from the task that waits for room.
    EXPECT_TRUE(std::holds_alternative<ble::ShutdownRequest>(
        f.cells().heart_rate->control().peek().request));
    EXPECT_TRUE(std::holds_alternative<ble::ShutdownRequest>(
        f.cells().walking_pad->control().peek().request));
    f.host.reset();  // the drop runs no second sequence

    // The worker now takes the two account events, which makes room for the waiting Shutdown. That
    // is why it comes third.
    gate.send(true);
    f.runtime.run_until_idle();
    // The fourth wait ends with the closed queue: one Shutdown only.
    EXPECT_EQ(seen->priority,
              (std::vector<std::size_t>{kAccountChangedTag, kAccountChangedTag, kShutdownTag}));
}

// A task that ends by itself only when the sender is gone; otherwise it has to be aborted.
rt::Task<> park(rt::WatchReceiver<bool> never) {
    for (;;) {
        const bool changed = co_await never.changed();
        if (!changed)
            co_return;
    }
}

TEST(NativeHostWindow, GoingInactiveAbortsTheArtworkLoader) {
    Fixture f;
    // The sender has to stay in scope. If it were dropped, both parked tasks would end by
    // themselves and the check on the free one would fail.
    auto [keep, never] = rt::watch<bool>(false);
    f.host->set_window_active(true);
    EXPECT_TRUE(f.host->window_active());
    // Two equal tasks: this one is the control, kept outside the slot, and the other goes into it.
    // Comparing them shows that the host aborts what the slot holds and nothing else.
    auto loader = f.runtime.handle().spawn(park(never));
    auto stored = f.runtime.handle().spawn(park(never));
    *f.cells().artwork_loader_slot.lock() = std::move(stored);

    f.host->set_window_active(false);
    EXPECT_FALSE(f.host->window_active());
    EXPECT_FALSE(f.cells().artwork_loader_slot.lock()->has_value());
    f.runtime.run_until_idle();
    EXPECT_FALSE(loader.is_finished());  // only the slot's task
    // Nobody else stops the control task, so the test does.
    loader.abort();
}

// Version and percent are filled in for every kind, though just some offers show them: in the
// cases below 40 appears only while downloading. An empty sentence leaves the report's own field
// untouched.
UpdaterReport report(UpdaterReport::Kind kind, bool announce, std::string sentence = {}) {
    UpdaterReport r;
    r.kind = kind;
    r.version = "0.2.0";
    r.percent = 40;
    r.announce = announce;
    if (!sentence.empty())
        r.sentence = std::move(sentence);
    return r;
}

TEST(NativeHostUpdateOffer, StatusAndPolicyGiveTheOfferTheAnnouncementAndTheNotice) {
    using Kind = UpdaterReport::Kind;
    struct Case {
        Kind kind;
        UpdatePolicy policy;
        bool announce;
        // Empty where no offer is due. In these rows the flag of a ready or waiting update is true
        // under Automatic and false under AskFirst.
        std::optional<host::UpdateStatusView> offer;
        bool announcement;
        // An announced sentence goes to the notice when there is no offer to carry it. Downloaded
        // under Never with announce gives no offer and a notice; Waiting under Never without
        // announce gives neither.
        bool notice;  // the status's sentence
    };
    const std::string line = "Walkora 0.2.0 is ready.";
    const std::vector<Case> cases = {
        {Kind::Available, UpdatePolicy::Manual, true, host::UpdateAvailable{"0.2.0"}, true, false},
        {Kind::Downloading, UpdatePolicy::Never, false, host::UpdateDownloading{"0.2.0", 40}, false,
         false},
        {Kind::Downloaded, UpdatePolicy::Automatic, true, host::UpdateReady{"0.2.0", true}, true,
         false},
        {Kind::Waiting, UpdatePolicy::AskFirst, false, host::UpdateWaiting{"0.2.0", false}, false,
         false},
        {Kind::Downloaded, UpdatePolicy::Never, true, std::nullopt, false, true},
        {Kind::Waiting, UpdatePolicy::Never, false, std::nullopt, false, false},
        {Kind::Restarting, UpdatePolicy::Manual, true, std::nullopt, false, true},
        {Kind::Checking, UpdatePolicy::Manual, true, std::nullopt, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.kind));
        Fixture f;
        // Checking has no sentence, so even an announced check leaves the notice as it was.
        const bool has_line = c.kind != Kind::Checking;
        f.host->set_update_status(report(c.kind, c.announce, has_line ? line : ""), c.policy);
        const HostViewState state = f.stored();
        EXPECT_EQ(state.update_status, c.offer);
        EXPECT_EQ(state.update_announcement, c.announcement);
        // Otherwise the notice stays the offline host's own.
        EXPECT_EQ(state.notice, c.notice ? line : HostViewState::initial(false).notice);
    }
}

TEST(NativeHostUpdateOffer, AnOfferRemovesTheStatusLineOnlyWhileTheNoticeIsExactlyIt) {
    using Kind = UpdaterReport::Kind;
    const std::string failed = "Update check failed: offline";
    {
        Fixture f;
        f.host->set_update_status(report(Kind::Failed, true, failed), UpdatePolicy::Manual);
        EXPECT_EQ(f.stored().notice, failed);
        // The host remembers the status line it put in the notice. The notice still equals it, so
        // the offer clears it, although this report is not announced.
        f.host->set_update_status(report(Kind::Available, false), UpdatePolicy::Manual);
        EXPECT_EQ(f.stored().notice, std::nullopt);
    }
    {
        Fixture f;
        f.host->set_update_status(report(Kind::Failed, true, failed), UpdatePolicy::Manual);
        host::publish(f.cells(), [](HostViewState& s) { s.notice = "Something else."; });
        // The notice has been overwritten, so the offer must leave it. The remembered line is
        // given up in the same step, which the next part relies on.
        f.host->set_update_status(report(Kind::Available, false), UpdatePolicy::Manual);
        EXPECT_EQ(f.stored().notice, "Something else.");
        // The line is forgotten: a later offer leaves the same text alone.
        host::publish(f.cells(), [&failed](HostViewState& s) { s.notice = failed; });
        f.host->set_update_status(report(Kind::Available, false), UpdatePolicy::Manual);
        EXPECT_EQ(f.stored().notice, failed);
    }
}

// One device record serves for the strap and the pad alike, since the tests look at state and
// ownership and not at the kind of device.
const FoundDevice kStrap{"hr-1", "Strap"};

// Puts a device into the live state without Bluetooth. It works for both device states because
// their records have these three fields in common.
template <class State>
void seed_live(State& state) {
    auto fields = state.record.lock();
    fields->devices = {kStrap};
    fields->selected = kStrap;
    fields->state = DeviceState::Live;
}

TEST(NativeHostSystemEvents, ResumeKeepsOnlyTheSelectionOfTheCurrentAccount) {
    struct Case {
        const char* name;
        // The account generation that selected the devices, or none. Resume compares it with the
        // current one: 7 against 7 reconnects, 7 against 8 disconnects and clears the owner.
        std::optional<std::uint64_t> owner;
        base::Result<std::uint64_t> current;
        bool poisoned;
        DeviceState after;
        std::optional<std::uint64_t> owner_after;
    };
    const auto unreadable = base::fail(std::string("Account state is unavailable."));
    const std::vector<Case> cases = {
        {"owned by the current account", 7, std::uint64_t{7}, false, DeviceState::Connecting, 7},
        {"signed out meanwhile", 7, std::uint64_t{8}, false, DeviceState::Disconnected, {}},
        {"account unreadable", 7, unreadable, false, DeviceState::Disconnected, {}},
        {"never selected", {}, std::uint64_t{7}, false, DeviceState::Disconnected, {}},
        {"owner cell poisoned", 7, std::uint64_t{7}, true, DeviceState::Disconnected, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        // The single entry answers each read, so the strap and the pad are judged against the same
        // account.
        f.accounts->generations = {c.current};
        auto& cells = f.cells();
        seed_live(*cells.heart_rate->state());
        seed_live(*cells.walking_pad->state());
        *cells.heart_rate_owner->lock() = test_support::owner_at(c.owner);
        *cells.walking_pad_owner->lock() = test_support::owner_at(c.owner);
        if (c.poisoned) {
            cells.heart_rate_owner->poison_for_test();
            cells.walking_pad_owner->poison_for_test();
        }
        f.wakes();
        f.host->on_system_suspend();
        // Two devices change, yet the window is woken once. The count also clears the receiver
        // before the resume is measured.
        EXPECT_EQ(f.wakes(), 1);
        f.host->on_system_resume();
        EXPECT_EQ(f.wakes(), 1);
        EXPECT_EQ(cells.heart_rate->state()->record.lock()->state, c.after);
        EXPECT_EQ(cells.walking_pad->state()->record.lock()->state, c.after);
        // A poisoned owner cell cannot be read back, so that case is judged by the device states
        // alone.
        if (!c.poisoned) {
            EXPECT_EQ(test_support::owner_generation(*cells.heart_rate_owner->lock()),
                      c.owner_after);
            EXPECT_EQ(test_support::owner_generation(*cells.walking_pad_owner->lock()),
                      c.owner_after);
        }
    }
}

TEST(NativeHostSystemEvents, ResumeReportsTheShownWindowOnlyWhileItIsActive) {
    for (const bool active : {false, true}) {
        auto seen = std::make_shared<Seen>();
        auto [gate, gate_receiver] = rt::watch<bool>(false);
        Fixture f(stalled(seen, gate_receiver, true, 0));
        f.runtime.run_until_idle();
        f.host->set_window_active(active);
        f.host->on_system_resume();
        // The window message follows the tracker's resume, which is a task. Running it before the
        // gate opens makes sure the message is queued when the worker empties the queue and ends.
        f.runtime.run_until_idle();  // the tracker resumes first
        gate.send(true);
        f.runtime.run_until_idle();
        const std::vector<std::size_t> expected =
            active ? std::vector<std::size_t>{kStartupTag, kWindowShownTag}
                   : std::vector<std::size_t>{kStartupTag};
        EXPECT_EQ(seen->commands, expected) << active;
    }
}

// The window's thread never waits for the disk: while an account-guarded
// store write keeps the account still, or a tracker save holds the tracker
// (each stood in by a thread that holds it until the test lets go), the
// snapshot, suspend and resume all return.
TEST(NativeHostSystemEvents, TheSnapshotSuspendAndResumeReturnWhileTheCoreIsHeld) {
    for (const bool account : {true, false}) {
        SCOPED_TRACE(account ? "the account held still" : "the tracker held");
        host_fixture::HostFixture f;
        f.runtime.run_until_idle();
        std::latch held(1);
        std::promise<void> release;
        const std::shared_future<void> released = release.get_future().share();
        // Turns a deadlock into a failed check. If a call below waited for the lock, the holder
        // would give up after 60 real seconds, set this flag and let the call go on.
        std::atomic<bool> outwaited{false};
        std::thread holder([&] {
            const auto hold = [&] {
                held.count_down();
                // Only a snapshot or a suspend that waited for the holder
                // gets here without the test's release.
                outwaited.store(released.wait_for(60s) == std::future_status::timeout);
            };
            if (account) {
                // The callback runs with the account state locked, so the lock lasts exactly as
                // long as hold() does.
                f.core.core->account.with_state_locked(
                    [&](bool, const auth::AccountIdentity&) { hold(); });
            } else {
                // The guard lives to the end of this branch and keeps the tracker locked while
                // hold() waits.
                auto cell = f.core.core->tracker.lock();
                hold();
            }
        });
        // The calls below prove nothing unless the lock is already taken, so the test waits until
        // the holder reports it.
        held.wait();
        for (int i = 0; i < 3; ++i) (void)f.host->ui_snapshot();
        f.host->on_system_suspend();
        f.host->on_system_resume();
        // Must come before the join, which would otherwise wait out the holder's 60 seconds. The
        // tasks that suspend and resume left behind run later, when the fixture is torn down and
        // the lock is free.
        release.set_value();
        holder.join();
        EXPECT_FALSE(outwaited.load());
    }
}

// Before the system may sleep, the running session is ended and saved: the
// ready call comes only after the row is in the history, with its time.
TEST(NativeHostSystemEvents, SuspendSavesTheRunningSessionBeforeTheSystemMaySleep) {
    host_fixture::HostFixture f;
    f.runtime.run_until_idle();
    f.core.track_game(10);
    // The virtual four seconds are the time the saved row must show.
    f.core.clock.advance(4s);
    services::tick(f.core.core);
    const auto database = f.dir.path() / local_store::kLocalFileName;
    struct Found {
        std::int64_t running;
        std::int64_t ended;
        std::int64_t elapsed;
    };
    // Stays empty until the ready call, so it tells both whether the call came and what the
    // database held at that moment.
    std::optional<Found> at_ready;
    f.host->on_system_suspend([&] {
        // Reads through a connection of its own, so it sees what has been committed to the file
        // and not what the core still holds in memory.
        auto raw = test_support::raw_connection(database);
        at_ready =
            Found{test_support::query_integer(raw, "SELECT count(*) FROM active_session"),
                  test_support::query_integer(raw, "SELECT count(*) FROM sessions"),
                  test_support::query_integer(raw, "SELECT max(elapsed_secs) FROM sessions")};
    });
    EXPECT_FALSE(at_ready);  // the window's thread did not save
    f.runtime.run_until_idle();
    ASSERT_TRUE(at_ready);
    // The session has moved: no row is left as the running one and there is one in the history, so
    // a restart would not find it still open.
    EXPECT_EQ(at_ready->running, 0);
    EXPECT_EQ(at_ready->ended, 1);
    EXPECT_EQ(at_ready->elapsed, 4);
}

// Holds each suspend step of the tracker until the gate opens.
rt::Task<> hold_suspends(rt::WatchReceiver<bool> gate, bool suspending) {
    // A resume step passes straight through. A suspend step waits, and a lost sender lets it go on
    // too.
    while (suspending && !gate.peek()) {
        const bool changed = co_await gate.changed();
        if (!changed)
            co_return;
    }
}

// A slow suspend save (held at the step's seam, as a slow disk would) and a
// wake-up that comes meanwhile: the tracker's resume waits for that save, so
// tracking goes on after the wake-up rather than only after the next sleep.
TEST(NativeHostSystemEvents, ResumeWaitsForASlowSuspendSave) {
    auto [gate, gate_receiver] = rt::watch<bool>(false);
    host::HostParts parts = host_fixture::idle_parts();
    // Each call hands its own copy of the receiver to the coroutine, so a held step does not
    // depend on this lambda.
    parts.before_tracking_power_job = [gate = gate_receiver](bool suspending) {
        return hold_suspends(gate, suspending);
    };
    host_fixture::HostFixture f(false, std::move(parts));
    f.runtime.run_until_idle();
    f.core.track_game(10);

    bool saved = false;
    f.host->on_system_suspend([&saved] { saved = true; });
    // Brings the suspend step to the closed gate before the wake-up comes. Otherwise the test
    // would not show a resume that overtakes a save in progress.
    f.runtime.run_until_idle();
    f.host->on_system_resume();
    f.runtime.run_until_idle();
    ASSERT_FALSE(saved);
    EXPECT_TRUE(f.core.tracker().active);  // neither step has run

    gate.send(true);
    // The held suspend saves and makes its ready call, then the resume runs. In the opposite order
    // the suspend would come last and leave the tracker suspended.
    f.runtime.run_until_idle();
    EXPECT_TRUE(saved);
    EXPECT_FALSE(f.core.tracker().suspended);
    f.core.track_game(11);  // a game in front is tracked again
}

TEST(NativeHostBlockingJobs, AStepPayloadBeforeNineteenSeventyFails) {
    base::FakeClock before_1970(0);
    auto owner = std::make_shared<host::OwnerCell>();
    auto accounts = std::make_shared<Accounts>();
    // Called directly, without a host or a runtime. The publisher comes back beside the result, so
    // the caller has it again even when the write fails, and the clock's failure arrives as an
    // error value.
    auto [publisher, written] = host::write_step_payload_blocking(
        step_bridge::StepPublisher{}, {}, Accounts::source(accounts), owner, {}, before_1970);
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error(), "System clock is unavailable.");
}

TEST(NativeHostSnapshot, APoisonedViewStateGivesTheFallbackRecord) {
    Fixture f;
    f.cells().view_state.poison_for_test();
    // The whole record is compared, so the fallback must equal the initial offline state in all
    // but the two fields set below.
    HostViewState expected = HostViewState::initial(false);
    expected.playtime = host::PlaytimeFailed{"Native UI state is unavailable."};
    expected.notice = "Native UI state is unavailable.";
    EXPECT_EQ(f.host->ui_snapshot(), expected);
}

TEST(NativeHostSnapshot, LiveCardsOnlyForTheOwnerAndNoneWhenTheAccountChangesMeanwhile) {
    Fixture f;
    auto& cells = f.cells();
    seed_live(*cells.heart_rate->state());
    seed_live(*cells.walking_pad->state());
    // The stored cards say Scanning while the device records say Live, so the status in a snapshot
    // tells which of the two it was built from.
    host::publish(cells, [](HostViewState& s) {
        s.heart_rate.status = host::DeviceStatus::Scanning;
        s.walking_pad.status = host::DeviceStatus::Scanning;
    });
    *cells.heart_rate_owner->lock() = test_support::owner_at(7);

    // The strap belongs to generation 7, the pad to nobody (its stored card).
    HostViewState snapshot = f.host->ui_snapshot();
    EXPECT_EQ(snapshot.heart_rate.selected, (host::DeviceRow{"hr-1", "Strap"}));
    EXPECT_EQ(snapshot.heart_rate.status, host::DeviceStatus::Live);  // no reading yet
    EXPECT_EQ(snapshot.walking_pad.status, host::DeviceStatus::Scanning);

    // A snapshot reads the generation before and after it gathers the cards. Here it gets 7 and
    // then 8, so both cards are emptied, as they could mix two accounts.
    f.accounts->generations = {std::uint64_t{7}, std::uint64_t{8}};
    snapshot = f.host->ui_snapshot();
    EXPECT_EQ(snapshot.heart_rate, host::HeartRateSection{});
    EXPECT_EQ(snapshot.walking_pad, host::WalkingPadSection{});

    // Two failed reads keep the stored cards.
    f.accounts->generations = {base::fail(std::string("Account state is unavailable."))};
    snapshot = f.host->ui_snapshot();
    // The strap falls back from Live as well: without a readable account its owner cannot be
    // confirmed. Two equal failures do not count as a change of account, so the cards are not
    // emptied.
    EXPECT_EQ(snapshot.heart_rate.status, host::DeviceStatus::Scanning);
    EXPECT_EQ(snapshot.walking_pad.status, host::DeviceStatus::Scanning);
}

TEST(NativeHostSnapshot, SharingOfAnotherGenerationOrAccountIsResetOnlyInTheSnapshot) {
    struct Case {
        std::uint64_t sharing_account;
        std::optional<std::string> user;
        bool kept;
    };
    // The current generation is 7 and the profile belongs to user-1. Sharing is kept when both
    // match; the other rows break the generation, the user, and the presence of a user in turn.
    const std::vector<Case> cases = {
        {7, "user-1", true}, {6, "user-1", false}, {7, "user-2", false}, {7, std::nullopt, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sharing_account);
        Fixture f;
        f.accounts->user_id = c.user;
        host::publish(f.cells(), [&c](HostViewState& s) {
            s.account.profile = host::AccountProfile{false, "user-1", "Ann", "ann@example.com"};
            s.walking_pad.sharing_account = c.sharing_account;
            s.walking_pad.sharing_enabled = true;
            s.walking_pad.pending_sessions = 2;
        });
        const HostViewState snapshot = f.host->ui_snapshot();
        EXPECT_EQ(snapshot.walking_pad.sharing_enabled, c.kept);
        EXPECT_EQ(snapshot.walking_pad.pending_sessions, c.kept ? 2u : 0u);
        EXPECT_EQ(snapshot.walking_pad.sharing_account.has_value(), c.kept);
        // The reset applies to the returned copy. The stored state keeps its values, whatever the
        // snapshot hid.
        EXPECT_TRUE(f.stored().walking_pad.sharing_enabled);
    }
}

TEST(NativeHostSnapshot, HostSentencesAreLocalizedInTheChosenLanguage) {
    Fixture f;
    host::publish(f.cells(), [](HostViewState& s) {
        s.preferences.language = resources::Language::Portuguese;
        s.notice = base::Text(host::kHostBusy);
    });
    const std::string portuguese =
        localization::localize_host_text(resources::Language::Portuguese, host::kHostBusy);
    // Guards the test itself: if the translation equalled the source sentence, the checks below
    // would pass without any translating.
    ASSERT_NE(portuguese, host::kHostBusy);
    EXPECT_EQ(f.host->ui_snapshot().notice, portuguese);
    // The stored sentence stays untranslated, so a later change of language can still translate it
    // from the original.
    EXPECT_EQ(f.stored().notice, base::Text(host::kHostBusy));
}

TEST(NativeHostTrackingResult, AnErrorIsShownTwiceAndEvenAPoisonedStateFreesTheMarker) {
    Fixture f;
    host::publish(f.cells(), [](HostViewState& s) {
        s.recognition_status =
            host::RecognitionStatusView{true, true, host::TrackingStatus::Tracking, std::nullopt};
        s.notice.reset();
    });
    // Set by hand, in place of the tracking command whose result is applied next.
    f.cells().tracking_control_busy.store(true);
    host::apply_tracking_result(f.cells(), base::fail(std::string("Stop failed.")));
    const HostViewState state = f.stored();
    EXPECT_FALSE(state.recognition_status->tracking_busy);
    // The status detail takes the bare error, while the notice names its source, because it is
    // shown away from the tracking controls.
    EXPECT_EQ(state.recognition_status->detail, "Stop failed.");
    EXPECT_EQ(state.notice, "Tracking control: Stop failed.");
    EXPECT_FALSE(f.host->tracking_control_busy());

    f.cells().tracking_control_busy.store(true);
    // The result can no longer be written to the view state, but the marker lies outside it and
    // must still be cleared. Otherwise a finished operation would go on being reported as running.
    f.cells().view_state.poison_for_test();
    host::apply_tracking_result(f.cells(), base::fail(std::string("Again.")));
    EXPECT_FALSE(f.host->tracking_control_busy());
}

TEST(NativeHostFollowUp, OneAtATimeQueuedAfterTheDelayAndFiftyMilliseconds) {
    using namespace std::chrono_literals;
    auto seen = std::make_shared<Seen>();
    auto [gate, gate_receiver] = rt::watch<bool>(false);
    Fixture f(stalled(seen, gate_receiver, true, 0));
    f.runtime.run_until_idle();
    host::schedule_follow_up(f.host->cells(), 5s);
    // The second request neither replaces the first nor waits behind it. Had it replaced it, the
    // marker would be clear by 1.05 seconds and the check at 5 seconds would fail.
    host::schedule_follow_up(f.host->cells(), 1s);  // dropped: one is pending
    f.runtime.advance(5s);
    EXPECT_TRUE(f.cells().follow_up_pending->load());
    // The follow-up is due at 5.05 seconds. The marker is cleared then, though the worker has not
    // yet taken the command.
    f.runtime.advance(50ms);
    EXPECT_FALSE(f.cells().follow_up_pending->load());
    // A delay of 0 still gets the fixed 50 milliseconds, so the next advance is just enough.
    host::schedule_follow_up(f.host->cells(), 0s);  // accepted again
    f.runtime.advance(50ms);
    gate.send(true);
    f.runtime.run_until_idle();
    // Two commands after the startup message, from the first and third requests; the dropped one
    // would have made three.
    EXPECT_EQ(seen->commands, (std::vector<std::size_t>{kStartupTag, kCommandTag, kCommandTag}));
}

TEST(NativeHostAppEvents, KeepsTheFirstSenderAndWaitsForRoom) {
    Fixture f;
    auto [first, first_receiver] = rt::channel<host::AppCommand>(8);
    auto [second, second_receiver] = rt::channel<host::AppCommand>(8);
    f.host->connect_app_events(first);
    f.host->connect_app_events(second);
    // There is room, so the command is in the channel when the call returns and can be read
    // without running the runtime.
    f.host->send_update_button_action(host::UpdateButtonAction::InstallReady);
    EXPECT_EQ(first_receiver.try_recv(), host::AppCommand::UpdateButtonReady);
    EXPECT_FALSE(second_receiver.try_recv());

    for (int i = 0; i < 8; ++i)
        ASSERT_EQ(first.try_send(host::AppCommand::CheckForUpdates), rt::SendStatus::Sent);
    // The eight commands fill the channel, so this one cannot be placed at once. It must be
    // neither lost nor make the caller wait.
    f.host->send_update_button_action(host::UpdateButtonAction::TakeAvailable);
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(first_receiver.try_recv());
    // Lets the waiting send use the room just made. The command arrives after the eight, so the
    // order is kept.
    f.runtime.run_until_idle();
    EXPECT_EQ(first_receiver.try_recv(), host::AppCommand::UpdateButtonAvailable);
}

}  // namespace native_host_test
}  // namespace
