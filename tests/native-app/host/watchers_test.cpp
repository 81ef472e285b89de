/*
 * Runs the event relay, the two device watchers and the sign-out answer on a test runtime with
 * virtual time, and checks what reaches the queues, the control watches, the recorder and the
 * stored state. A fixture spawns the tasks and lets them reach their first wait; a test then
 * changes a watch, a sample stream or a cell, runs or advances the runtime, and reads the result.
 * The tasks progress only while the test drives the runtime, so several sends in a row are met
 * together. Reading a queue or the wake channel also empties it, which splits a test into separate
 * periods.
 */
#include "native-app/host/watchers.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "native-app/host/account/account_commands.hpp"
#include "native-app/host/devices/device_watchers.hpp"
#include "native-app/host/devices/devices.hpp"
#include "native-core/base/clock.hpp"
#include "native-core/runtime/runtime.hpp"
#include "support/device_requests.hpp"

namespace {
namespace watchers_test {

using namespace std::chrono_literals;
using host::HostMessage;
using walking_pad::DeviceState;
using walking_pad::FoundDevice;

// These are compared with HostMessage::tag() and have to follow its numbering. WindowShown's tag
// appears as a plain 5 in the first relay test.
constexpr std::size_t kAccountChangedTag = 1;
constexpr std::size_t kPresentationChangedTag = 6;
constexpr std::size_t kTrackerChangedTag = 10;

// The tags waiting on a queue, taken.
std::vector<std::size_t> drain(host::HostQueueReceiver& queue) {
    // try_recv does not wait, so an empty queue gives an empty vector. The messages are gone
    // afterwards, and a second drain sees only what came later.
    std::vector<std::size_t> tags;
    while (auto message = queue.try_recv()) tags.push_back(message->tag());
    return tags;
}

// ---------------------------------------------------------------- relay

struct Relay {
    // The relay subscribes to all three watches here and runs to its first wait, so whatever a
    // test sends afterwards counts as a change to it.
    Relay() {
        task = runtime.handle().spawn(
            host::relay_service_events(window.subscribe(), overview.subscribe(),
                                       tracker.subscribe(), command_sender, priority_sender));
        runtime.run_until_idle();
    }
    // The body of a destructor runs before the members are destroyed, so the task is aborted while
    // its watches and queues still exist.
    ~Relay() { task.abort(); }

    // Declared first and therefore destroyed last, after the task handle, the queues and the
    // watches that belong to tasks running on it.
    rt::TestRuntime runtime;
    // Only the sender of the pair is kept; the relay gets its receivers from subscribe(). Both
    // flags start false: window inactive, no overview session.
    rt::WatchSender<bool> window = rt::watch<bool>(false).first;
    rt::WatchSender<bool> overview = rt::watch<bool>(false).first;
    rt::WatchSender<rt::Unit> tracker = rt::watch<rt::Unit>({}).first;
    std::pair<host::HostQueueSender, host::HostQueueReceiver> commands =
        rt::channel<HostMessage>(host::kCommandQueueCapacity);
    std::pair<host::HostQueueSender, host::HostQueueReceiver> priority =
        rt::channel<HostMessage>(host::kPriorityQueueCapacity);
    // The copies stand after the pairs because members are initialised in declaration order. The
    // test uses the same senders as the relay, for example to fill a queue.
    host::HostQueueSender command_sender = commands.first;
    host::HostQueueSender priority_sender = priority.first;
    rt::JoinHandle<void> task;
};

TEST(Relay, AnInactiveWindowHoldsTrackerChangesAndTheActiveOneGetsAccountThenTracker) {
    Relay r;
    // No run happens between the sends, so the relay finds one pending change instead of three.
    for (int i = 0; i < 3; ++i) r.tracker.send({});
    r.runtime.advance(5min);
    EXPECT_TRUE(drain(r.priority.second).empty());
    EXPECT_TRUE(drain(r.commands.second).empty());

    // The three changes are answered once. With the priority queue full the
    // tracker's message waits behind the account change.
    ASSERT_EQ(r.priority_sender.try_send(HostMessage::WindowShown{}), rt::SendStatus::Sent);
    ASSERT_EQ(r.priority_sender.try_send(HostMessage::WindowShown{}), rt::SendStatus::Sent);
    r.window.send(true);
    r.runtime.run_until_idle();
    // The relay is held at its account message, for which the priority queue has no room, and has
    // not come to the tracker message yet. Sending the two in the other order would show here.
    EXPECT_TRUE(drain(r.commands.second).empty());
    // Taking one WindowShown makes room for exactly the account message.
    ASSERT_TRUE(r.priority.second.try_recv());
    r.runtime.run_until_idle();
    // The 5 is the second WindowShown, still ahead of the account message. The three tracker sends
    // end as one message on each queue.
    EXPECT_EQ(drain(r.priority.second), (std::vector<std::size_t>{5, kAccountChangedTag}));
    EXPECT_EQ(drain(r.commands.second), std::vector<std::size_t>{kTrackerChangedTag});

    // Going inactive again: a change waits unanswered.
    r.window.send(false);
    r.tracker.send({});
    r.runtime.advance(2min);
    EXPECT_TRUE(drain(r.priority.second).empty());
    EXPECT_TRUE(drain(r.commands.second).empty());
}

TEST(Relay, TheMinutelyRefreshRunsOnlyWithAnOverviewSessionAndTrackerChangesDoNotMoveIt) {
    Relay r;
    r.window.send(true);
    r.runtime.advance(3min);  // no running session: no timer
    EXPECT_TRUE(drain(r.commands.second).empty());

    r.overview.send(true);  // armed from now
    r.runtime.advance(59s);
    EXPECT_TRUE(drain(r.commands.second).empty());
    r.runtime.advance(1s);
    EXPECT_EQ(drain(r.commands.second), std::vector<std::size_t>{kPresentationChangedTag});
    r.runtime.advance(60s);
    EXPECT_EQ(drain(r.commands.second), std::vector<std::size_t>{kPresentationChangedTag});

    r.runtime.advance(30s);
    r.tracker.send({});
    r.runtime.run_until_idle();
    // With the window active one tracker change is answered on both queues: the account message on
    // the priority queue, the tracker message on the command queue.
    EXPECT_EQ(drain(r.priority.second), std::vector<std::size_t>{kAccountChangedTag});
    EXPECT_EQ(drain(r.commands.second), std::vector<std::size_t>{kTrackerChangedTag});
    // 30 s had passed before the tracker change, so 29 s more make 59 s since the last reload and
    // 1 s more completes the minute. Had the change restarted the timer, the reload would come 30
    // s later.
    r.runtime.advance(29s);  // the minute runs on from the last reload
    EXPECT_TRUE(drain(r.commands.second).empty());
    r.runtime.advance(1s);
    EXPECT_EQ(drain(r.commands.second), std::vector<std::size_t>{kPresentationChangedTag});
    r.overview.send(false);  // a change of the flag arms the minute afresh
    r.overview.send(true);
    r.runtime.advance(59s);
    EXPECT_TRUE(drain(r.commands.second).empty());
    r.runtime.advance(1s);
    EXPECT_EQ(drain(r.commands.second), std::vector<std::size_t>{kPresentationChangedTag});

    // Turning the flag off stops the timer although the window stays active; five minutes would
    // otherwise bring five reloads.
    r.overview.send(false);
    r.runtime.advance(5min);
    EXPECT_TRUE(drain(r.commands.second).empty());
}

// Ten minutes of a running game with the window shown: the tracker changes
// at every 2-second save, each answered by a tracker message (the window's
// clock moves), while the presentation is reloaded once a minute.
TEST(Relay, ATenMinuteGameReloadsThePresentationOnceAMinute) {
    Relay r;
    r.window.send(true);
    r.overview.send(true);
    r.runtime.run_until_idle();
    std::size_t reloads = 0;
    std::size_t tracker_messages = 0;
    // The relay runs after every step, so no two tracker changes merge: the 300 even seconds of
    // 600 give 300 tracker messages. The reloads are 600 / 60 = 10, with one more or less accepted
    // at the edges.
    for (int second = 1; second <= 600; ++second) {
        r.runtime.advance(1s);
        if (second % 2 == 0)
            r.tracker.send({});
        r.runtime.run_until_idle();
        // The account messages are not counted but have to be taken, because a full priority queue
        // would hold the relay before its tracker message.
        drain(r.priority.second);
        for (const std::size_t tag : drain(r.commands.second)) {
            reloads += tag == kPresentationChangedTag ? 1 : 0;
            tracker_messages += tag == kTrackerChangedTag ? 1 : 0;
        }
    }
    EXPECT_LE(reloads, 11u);
    EXPECT_GE(reloads, 9u);
    EXPECT_EQ(tracker_messages, 300u);
}

TEST(Relay, EndsWhenAWatchLosesItsSenderOrAQueueCloses) {
    const std::vector<std::string> ends = {"window", "overview", "tracker", "command queue"};
    for (const std::string& end : ends) {
        SCOPED_TRACE(end);
        Relay r;
        r.window.send(true);
        r.overview.send(true);
        // Both flags are on and the minute is running before anything is closed; the command queue
        // case depends on that timer.
        r.runtime.run_until_idle();
        // Assigning an empty sender destroys the one the relay subscribed to, which closes that
        // watch.
        if (end == "window")
            r.window = rt::WatchSender<bool>();
        else if (end == "overview")
            r.overview = rt::WatchSender<bool>();
        else if (end == "tracker")
            r.tracker = rt::WatchSender<rt::Unit>();
        else
            r.commands.second.close();  // the minute's refresh finds it closed
        // One second past the minute, so that the refresh is due and its send meets the closed
        // command queue.
        r.runtime.advance(61s);
        EXPECT_TRUE(r.task.is_finished());
    }
}

// ---------------------------------------------------------------- device watchers

const FoundDevice kDevice{"dev-1", "Device"};

// The host's cells over two device states without sessions, an account
// watch of the test's own and a recorder that keeps what it is given.
struct Devices {
    struct Recorded {
        std::string account;
        std::uint64_t generation = 0;
        local_store::MovementStepInterval interval;
        // Lets a test compare a whole recording, account, generation and interval together.
        bool operator==(const Recorded&) const = default;
    };

    Devices() {
        auto strap = heart_rate::HeartRateState::create(runtime.handle().clock());
        auto pad = walking_pad::WalkingPadState::create(runtime.handle().clock());
        // The states are filled before the watchers are spawned, so both begin with a live device
        // at request generation 3.
        seed_live(*strap);
        seed_live(*pad);
        host::AccountSource accounts;
        // The lambda shares the result cell with the fixture, so a test can change the account
        // generation, or make it fail, after the host has been built.
        accounts.generation = [current = current] { return *current; };
        auto [commands, command_receiver] = rt::channel<HostMessage>(host::kCommandQueueCapacity);
        auto [wake, wake_receiver] = rt::wake_channel();
        wakes.emplace(std::move(wake_receiver));
        cells = std::make_shared<host::HostCells>(
            runtime.handle(), nullptr, std::move(accounts), clock, true,
            std::make_shared<const host::HeartRateDevice>(strap, strap_control.first),
            std::make_shared<const host::WalkingPadDevice>(pad, pad_control.first), commands, wake);

        // The recorder is moved into the watcher's task, so it holds the vector by shared pointer
        // and does not refer to the fixture.
        host::MovementRecorder recorder =
            [seen = recorded](std::string account, std::uint64_t generation,
                              local_store::MovementStepInterval interval) -> base::Result<bool> {
            seen->push_back({std::move(account), generation, interval});
            return true;
        };
        strap_task = runtime.handle().spawn(
            host::watch_heart_rate_account(cells, strap->subscribe(), account.subscribe()));
        pad_task = runtime.handle().spawn(
            host::watch_walking_pad_account(cells, pad->subscribe(), account.subscribe(),
                                            pad->subscribe_samples(), std::move(recorder)));
        // Both watchers reach their first wait before a test sets owners or sends changes.
        runtime.run_until_idle();
    }
    ~Devices() {
        strap_task.abort();
        pad_task.abort();
    }

    template <class State>
    static void seed_live(State& state) {
        // Written straight into the record with no send on the changes watch. Both state types
        // have these fields, hence the template.
        auto fields = state.record.lock();
        fields->devices = {kDevice};
        fields->selected = kDevice;
        fields->state = DeviceState::Live;
        fields->generation = 3;
    }
    int taken_wakes() {
        // Counting takes the wakes. Tests call this once before the step they measure, to discard
        // those left by the setup.
        int count = 0;
        while (wakes->try_recv()) ++count;
        return count;
    }
    // A stop was posted: the control watch starts at (Stop, generation 0).
    static bool stopped(const ble::ControlSender& control) {
        // The request alone proves nothing, since the watch already starts with a stop. The
        // generation tells them apart: the device is seeded at 3 and a posted stop carries 4.
        const ble::DeviceControl posted = control.peek();
        return std::holds_alternative<ble::StopRequest>(posted.request) && posted.generation == 4;
    }
    walking_pad::WalkingPadState& pad() { return *cells->walking_pad->state(); }
    // The generation is that of the pad request, not of the account. A null account leaves the
    // sample without an owner.
    void sample(std::uint64_t generation, const char* account = "account-1") {
        walking_pad::StepSample step;
        if (account)
            step.owner = test_support::pad_owner(account);
        step.generation = generation;
        step.started_at_ms = 1000;
        step.ended_at_ms = 2000;
        step.steps = 12;
        pad().samples.send(step);
    }

    rt::TestRuntime runtime;
    base::FakeClock clock;
    // Starts at 5, the generation the tests give to an owner that is still the current account.
    std::shared_ptr<base::Result<std::uint64_t>> current =
        std::make_shared<base::Result<std::uint64_t>>(std::uint64_t{5});
    rt::WatchSender<rt::Unit> account = rt::watch<rt::Unit>({}).first;
    std::pair<ble::ControlSender, ble::ControlReceiver> strap_control =
        rt::watch<ble::DeviceControl>({});
    std::pair<ble::ControlSender, ble::ControlReceiver> pad_control =
        rt::watch<ble::DeviceControl>({});
    // Optional because the receiver is created inside the constructor, together with the wake
    // sender handed to the cells.
    std::optional<host::WakeReceiver> wakes;
    std::shared_ptr<std::vector<Recorded>> recorded = std::make_shared<std::vector<Recorded>>();
    std::shared_ptr<host::HostCells> cells;
    rt::JoinHandle<void> strap_task;
    rt::JoinHandle<void> pad_task;
};

TEST(DeviceWatchers, ADeviceOfAnotherOrAnUnreadableAccountIsStoppedAndEveryWakeWakesTheWindow) {
    struct Case {
        const char* name;
        std::optional<std::uint64_t> owner;
        base::Result<std::uint64_t> current;
        bool poisoned;
        bool via_account;  // else a change of each device's state
        bool stopped;
    };
    const auto unreadable = base::fail(std::string("Account state is unavailable."));
    // A device is stopped when its owner's generation differs from the current one, 5 against 6,
    // or when the current one cannot be read. Without an owner, or with a poisoned owner cell,
    // there is nothing to compare and the device stays live even at 6.
    const std::vector<Case> cases = {
        {"same account", 5, std::uint64_t{5}, false, true, false},
        {"account changed", 5, std::uint64_t{6}, false, true, true},
        {"account changed, seen on a device change", 5, std::uint64_t{6}, false, false, true},
        {"account unreadable", 5, unreadable, false, false, true},
        {"no owner", std::nullopt, std::uint64_t{6}, false, true, false},
        {"owner cell poisoned", 5, std::uint64_t{6}, true, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Devices d;
        *d.cells->heart_rate_owner->lock() = test_support::owner_at(c.owner);
        *d.cells->walking_pad_owner->lock() = test_support::owner_at(c.owner);
        // Poisoned after the owner has been stored, so the cell does hold the outdated 5 and only
        // the poisoning keeps the device from being stopped.
        if (c.poisoned) {
            d.cells->heart_rate_owner->poison_for_test();
            d.cells->walking_pad_owner->poison_for_test();
        }
        *d.current = c.current;
        d.taken_wakes();
        if (c.via_account) {
            d.account.send({});
        } else {
            d.cells->heart_rate->state()->changes.send({});
            d.pad().changes.send({});
        }
        d.runtime.run_until_idle();

        EXPECT_EQ(d.stopped(d.strap_control.first), c.stopped);
        EXPECT_EQ(d.stopped(d.pad_control.first), c.stopped);
        const DeviceState expected = c.stopped ? DeviceState::Disconnected : DeviceState::Live;
        EXPECT_EQ(d.cells->heart_rate->state()->record.lock()->state, expected);
        EXPECT_EQ(d.pad().record.lock()->state, expected);
        if (!c.poisoned) {
            // A stop also clears the owner; otherwise the cell keeps what the case put there,
            // which may be nothing.
            const auto owner_after = c.stopped ? std::nullopt : c.owner;
            EXPECT_EQ(test_support::owner_generation(*d.cells->heart_rate_owner->lock()),
                      owner_after);
            EXPECT_EQ(test_support::owner_generation(*d.cells->walking_pad_owner->lock()),
                      owner_after);
        }
        // Expected in every row, also where no device is stopped, and read after both watchers
        // have handled the event.
        EXPECT_EQ(d.taken_wakes(), 1);
    }
}

TEST(DeviceWatchers, EndWhenTheHostIsGoneOrTheAccountWatchCloses) {
    for (const bool host_gone : {true, false}) {
        SCOPED_TRACE(host_gone);
        Devices d;
        if (host_gone) {
            // Drops the fixture's reference to the cells; the account change that follows gives
            // both watchers an event to wake for.
            d.cells.reset();
            d.account.send({});
        } else {
            // Replacing the sender destroys the one both watchers subscribed to, which closes the
            // account watch while the host still exists.
            d.account = rt::WatchSender<rt::Unit>();
        }
        d.runtime.run_until_idle();
        EXPECT_TRUE(d.strap_task.is_finished());
        EXPECT_TRUE(d.pad_task.is_finished());
    }
}

TEST(DeviceWatchers, OnlySamplesOfTheOwnedCurrentPadRequestAreStored) {
    Devices d;
    // The 5 is the account generation shared by owner_at(5) and the account source; the request
    // generation inside the sample is 3.
    const Devices::Recorded stored{"account-1", 5, {1000, 2000, 12}};
    d.taken_wakes();

    d.sample(3);  // no owner yet
    // Run before the owner is set. A sample still waiting at that point would be checked against
    // the new owner and stored.
    d.runtime.run_until_idle();
    EXPECT_TRUE(d.recorded->empty());

    *d.cells->walking_pad_owner->lock() = test_support::owner_at(5);
    d.sample(2);  // an older request's sample
    // Carries no account, so it is skipped although its request generation matches. Of the three
    // samples only the next one is stored.
    d.sample(3, nullptr);
    d.sample(3);
    d.runtime.run_until_idle();
    EXPECT_EQ(*d.recorded, std::vector<Devices::Recorded>{stored});
    EXPECT_EQ(d.taken_wakes(), 0);  // samples wake nobody

    d.cells->walking_pad_owner->poison_for_test();
    d.sample(3);
    d.runtime.run_until_idle();
    // Still the one earlier recording: a sample is not stored while the owner cell is poisoned.
    EXPECT_EQ(d.recorded->size(), 1u);
}

TEST(DeviceWatchers, ALaggingSampleReceiverLosesTheOldestAndGoesOn) {
    Devices d;
    *d.cells->walking_pad_owner->lock() = test_support::owner_at(5);
    const std::size_t sent = walking_pad::WalkingPadState::kSampleCapacity + 6;
    // Everything is sent before the watcher runs, six more than the channel holds. The steps field
    // numbers the samples, so the survivors can be recognised.
    for (std::size_t i = 0; i < sent; ++i) {
        walking_pad::StepSample step;
        step.owner = test_support::pad_owner("account-1");
        step.generation = 3;
        step.steps = i;
        d.pad().samples.send(step);
    }
    d.runtime.run_until_idle();
    ASSERT_EQ(d.recorded->size(), walking_pad::WalkingPadState::kSampleCapacity);
    // Samples 0 to 5 were pushed out, so the first one stored is 6 and the last is the last one
    // sent.
    EXPECT_EQ(d.recorded->front().interval.steps, 6u);
    EXPECT_EQ(d.recorded->back().interval.steps, sent - 1);
    EXPECT_FALSE(d.pad_task.is_finished());
}

// ---------------------------------------------------------------- sign-out

TEST(SignOut, TheAnswerGoesToTheWorkerAndOnlyItsOwnMarkerIsCleared) {
    struct Case {
        const char* name;
        std::optional<auth::AccountReply> reply;  // none: the account task went
        std::uint64_t pending;                    // the marker when the reply comes
        bool error;
        std::string text;  // the error text, or the account status
        std::uint64_t pending_after;
    };
    auth::AccountState signed_out;
    signed_out.status = auth::AccountStatus::Offline;
    const auth::AccountReply refused = base::fail(std::string("Sign-out failed."));
    // The sign-out is request 9 in every row. The marker goes to 0 only if it still reads 9 when
    // the reply comes; at 10 it belongs to a newer request and stays.
    const std::vector<Case> cases = {
        {"signed out", signed_out, 9, false, "offline", 0},
        {"refused", refused, 9, true, "Sign-out failed.", 0},
        {"account task gone", std::nullopt, 9, true, std::string(host::kAccountServiceUnavailable),
         0},
        {"a newer request meanwhile", signed_out, 10, false, "offline", 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Devices d;
        auto [priority, priority_receiver] = rt::channel<HostMessage>(host::kPriorityQueueCapacity);
        auto [reply, reply_receiver] = rt::oneshot<auth::AccountReply>();
        d.cells->pending_account_request.store(9);
        d.runtime.handle().spawn(
            host::run_sign_out(std::move(reply_receiver), 9, d.cells, priority));
        d.runtime.run_until_idle();
        // Without a reply the task only waits; nothing reaches the worker early.
        EXPECT_FALSE(priority_receiver.try_recv());

        // Set between the request and its reply, which is the moment a newer request could take
        // over the marker.
        d.cells->pending_account_request.store(c.pending);
        // Replacing the sender drops it unanswered, which the waiting task sees as the account
        // task having gone.
        if (c.reply)
            reply.send(*c.reply);
        else
            reply = rt::OneshotSender<auth::AccountReply>();
        d.runtime.run_until_idle();

        EXPECT_EQ(d.cells->pending_account_request.load(), c.pending_after);
        auto message = priority_receiver.try_recv();
        ASSERT_TRUE(message);
        const auto* finished = std::get_if<HostMessage::AccountRequestFinished>(&message->value);
        ASSERT_NE(finished, nullptr);
        // The message carries the number of the request it answers, also where the marker has
        // already moved on to 10.
        EXPECT_EQ(finished->account_generation, 9u);
        if (c.error)
            EXPECT_EQ(std::get<std::string>(finished->outcome), c.text);
        else
            EXPECT_EQ(auth::to_text(std::get<auth::AccountState>(finished->outcome).status),
                      c.text);
    }
}

}  // namespace watchers_test
}  // namespace
