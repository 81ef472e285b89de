/*
 * Drives the strap and pad device handles, mostly without a session behind them, and checks what
 * they write to the shared record, post on the control watch and copy into a view. An applied
 * request changes the record, raises its generation and posts a DeviceControl with that same
 * generation, so a session can tell which request its work belongs to. One table of transitions
 * runs against both kinds of device through two small trait structs. The view tests set record
 * fields and a fake clock to find where a reading turns stale. The last test starts the real
 * sessions on a test runtime.
 */
#include "native-app/host/devices/devices.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "native-core/base/clock.hpp"
#include "native-core/ble/central.hpp"
#include "native-core/runtime/runtime.hpp"
#include "native-core/step_bridge.hpp"
#include "support/device_requests.hpp"

namespace {
namespace devices_test {

using namespace std::chrono_literals;
using ble::ConnectRequest;
using ble::DeviceControl;
using ble::ScanRequest;
using ble::ShutdownRequest;
using ble::StopRequest;
using ble::SuspendRequest;
using host::DeviceRow;
using host::DeviceStatus;
using walking_pad::DeviceState;
using walking_pad::FoundDevice;

// Selections are compared with this whole value, name included. A device listed under the same id
// with another name therefore counts as a different one, which the rename row of the table relies
// on.
const FoundDevice kPadA{"dev-a", "Pad A"};
// A device command's owner, signed in as `account_id`.
ble::DeviceOwner signed_in(std::string account_id) {
    return {5, std::move(account_id)};
}
// Has no name, so the view tests can check that a missing name stays missing in the row shown to
// the window.
const FoundDevice kPadB{"dev-b", std::nullopt};
// Starting from a known number lets the table count applied requests: 5 means none was applied, 6
// means one and 7 means two.
constexpr std::uint64_t kStartGeneration = 5;

// Gives the shared templates the strap's types and its connect call, which takes no owner.
struct StrapKind {
    using State = heart_rate::HeartRateState;
    using Device = host::HeartRateDevice;
    static constexpr heart_rate::Detail kChooseAvailable = heart_rate::Detail::ChooseAvailable;
    static void connect(const Device& device, std::string id) {
        device.request_connect(std::move(id));
    }
};

// The pad's counterpart. Its connect also needs an owner, so a fixed account is passed here and
// the table can treat both kinds alike; ownership has its own test further down.
struct PadKind {
    using State = walking_pad::WalkingPadState;
    using Device = host::WalkingPadDevice;
    static constexpr walking_pad::Detail kChooseAvailable = walking_pad::Detail::ChooseAvailable;
    static void connect(const Device& device, std::string id) {
        device.request_connect(std::move(id), signed_in("account-1"));
    }
};

// A device handle over a fresh state, with a test's ends of the control
// watch and the change watch.
template <class Kind>
struct Bench {
    // Members are initialised in the order they are declared, and that order matters here: the
    // state takes the clock, the device takes the state and the sender, and the change watch comes
    // from the state.
    base::FakeClock clock;
    std::shared_ptr<typename Kind::State> state = Kind::State::create(clock);
    // The empty initial value does not count as a change, so posted() tells "nothing sent" apart
    // from a request that was sent.
    std::pair<ble::ControlSender, ble::ControlReceiver> control = rt::watch<DeviceControl>({});
    typename Kind::Device device{state, control.first};
    // Subscribed before the test operates the device, so a signal raised by one of its requests
    // shows up in has_changed().
    rt::WatchReceiver<rt::Unit> changes = state->subscribe();

    // Two listed devices, the first selected when `selected`.
    void seed(DeviceState status, bool selected) {
        // Writes the record directly, so seeding applies no request and raises no signal. The
        // guard lives to the end of the function. When `selected` is false the old selection is
        // left in place, not cleared, which matters when a used bench is seeded again.
        auto fields = state->record.lock();
        fields->devices = {kPadA, kPadB};
        if (selected)
            fields->selected = kPadA;
        fields->state = status;
        fields->generation = kStartGeneration;
    }
    // Returns a copy and gives the lock back at once, so a test can hold the result while it calls
    // the device.
    auto fields() { return *state->record.lock(); }
    std::optional<DeviceControl> posted() {
        if (!control.second.has_changed())
            return std::nullopt;
        return control.second.peek();
    }
};

enum class Op {
    Scan,
    ConnectListed,
    ConnectUnlisted,
    Stop,
    Shutdown,
    Suspend,
    Resume,
    Unlist,  // the session's list loses the first device
    Rename,  // the first device is listed under another name
};

// Turns one table entry into one call. Unlist and Rename are not device requests: they replace the
// device list in the record, as a session could between a suspend and a resume, and leave the
// selection and the remembered device alone.
template <class Kind>
void run(Bench<Kind>& bench, Op op) {
    switch (op) {
        case Op::Scan:
            return bench.device.request_scan();
        case Op::ConnectListed:
            return Kind::connect(bench.device, kPadA.id);
        case Op::ConnectUnlisted:
            return Kind::connect(bench.device, "dev-x");
        case Op::Stop:
            return bench.device.request_stop();
        case Op::Shutdown:
            return bench.device.request_shutdown();
        case Op::Suspend:
            return bench.device.suspend();
        case Op::Resume:
            return bench.device.resume();
        case Op::Unlist:
            bench.state->record.lock()->devices = {kPadB};
            return;
        case Op::Rename:
            // Keeps the id of the first device and changes its name, so a resume that compared ids
            // alone would still find it.
            bench.state->record.lock()->devices = {{kPadA.id, "Pad Z"}, kPadB};
            return;
    }
}

// One row: the seeded status and selection, the operations in order, and what the record and both
// watches must show after the last of them. Steps in between are not checked, so a row with three
// operations sees their sum.
struct Transition {
    const char* name;
    DeviceState from;
    bool selected;
    std::vector<Op> ops;
    // after the last operation
    DeviceState state;
    bool choose_available;  // detail: "choose an available device"; else none
    std::uint64_t generation;
    // Compared with request and generation together. After several requests it holds the newest,
    // as the watch keeps one value.
    std::optional<DeviceControl> posted;  // the control's value; none: nothing posted
    // When true, the selection must also equal kPadA.
    bool still_selected;
    bool listed;
    bool suspended;
    bool shut_down;
    // Set by suspending a device that was in use. A suspend during scanning remembers nothing, a
    // resume uses the entry up whether or not it reconnects, and a stop while suspended drops it.
    bool remembered;
    // Tells whether the change watch fired at all over the row, not how often. A refused connect
    // to an unlisted device signals too, since its message changes, although it posts nothing.
    bool signalled;
};

// Two rows show the pattern. Live, suspend, resume: the suspend moves generation 5 to 6 and
// remembers the device, then the resume finds it listed, moves 6 to 7 and posts a connect. Live,
// suspend, connect: while suspended the connect is turned into a stop with generation 7, the
// selection and the list are cleared, and the device stays suspended, so a later resume has
// nothing to reconnect.
std::vector<Transition> transitions() {
    using S = DeviceState;
    // Writes the expected post with its generation, which in these rows equals the one expected in
    // the record.
    const auto at = [](ble::DeviceRequest request, std::uint64_t generation) {
        return std::optional<DeviceControl>(DeviceControl{std::move(request), generation});
    };
    const std::optional<DeviceControl> none;
    // Carries the id alone. The same value is expected from a user's connect and from a resume, so
    // the control does not tell them apart.
    const ConnectRequest connect_a{kPadA.id};
    // clang-format off
    return {
        // name                              from            sel    ops                                             state            choose gen posted                         sel    listed susp   shut   remem  signal
        {"scan while live is ignored",       S::Live,        true,  {Op::Scan},                                     S::Live,         false, 5, none,                           true,  true,  false, false, false, false},
        {"scan while reconnecting ignored",  S::Reconnecting,true,  {Op::Scan},                                     S::Reconnecting, false, 5, none,                           true,  true,  false, false, false, false},
        {"scan live with nothing selected",  S::Live,        false, {Op::Scan},                                     S::Scanning,     false, 6, at(ScanRequest{}, 6),           false, false, false, false, false, true},
        {"scan from error is accepted",      S::Error,       true,  {Op::Scan},                                     S::Scanning,     false, 6, at(ScanRequest{}, 6),           false, false, false, false, false, true},
        {"scan from idle",                   S::Idle,        false, {Op::Scan},                                     S::Scanning,     false, 6, at(ScanRequest{}, 6),           false, false, false, false, false, true},
        {"connect to a listed device",       S::Idle,        false, {Op::ConnectListed},                            S::Connecting,   false, 6, at(connect_a, 6),               true,  true,  false, false, false, true},
        {"connect unlisted while idle",      S::Idle,        false, {Op::ConnectUnlisted},                          S::Error,        true,  5, none,                           false, true,  false, false, false, true},
        {"connect unlisted while live",      S::Live,        true,  {Op::ConnectUnlisted},                          S::Live,         true,  5, none,                           true,  true,  false, false, false, true},
        {"connect unlisted after an error",  S::Error,       true,  {Op::ConnectUnlisted},                          S::Error,        true,  5, none,                           true,  true,  false, false, false, true},
        {"stop while live",                  S::Live,        true,  {Op::Stop},                                     S::Disconnected, false, 6, at(StopRequest{}, 6),           false, false, false, false, false, true},
        {"shutdown",                         S::Live,        true,  {Op::Shutdown},                                 S::Disconnected, false, 6, at(ShutdownRequest{}, 6),       false, false, false, true,  false, true},
        {"nothing after shutdown",           S::Idle,        false, {Op::Shutdown, Op::Scan, Op::ConnectListed,
                                                                     Op::Suspend, Op::Resume, Op::Stop},            S::Disconnected, false, 6, at(ShutdownRequest{}, 6),       false, false, false, true,  false, true},
        {"suspend while scanning",           S::Scanning,    true,  {Op::Suspend},                                  S::Disconnected, false, 6, at(SuspendRequest{}, 6),        false, true,  true,  false, false, true},
        {"resume after scanning remembers nothing", S::Scanning, true, {Op::Suspend, Op::Resume},                   S::Disconnected, false, 6, at(SuspendRequest{}, 6),        false, true,  false, false, false, true},
        {"suspend while live",               S::Live,        true,  {Op::Suspend},                                  S::Disconnected, false, 6, at(SuspendRequest{}, 6),        true,  true,  true,  false, true,  true},
        {"suspend twice",                    S::Live,        true,  {Op::Suspend, Op::Suspend},                     S::Disconnected, false, 6, at(SuspendRequest{}, 6),        true,  true,  true,  false, true,  true},
        {"resume reconnects a listed device",S::Live,        true,  {Op::Suspend, Op::Resume},                      S::Connecting,   false, 7, at(connect_a, 7),               true,  true,  false, false, false, true},
        {"resume after the device left",     S::Live,        true,  {Op::Suspend, Op::Unlist, Op::Resume},          S::Disconnected, false, 6, at(SuspendRequest{}, 6),        true,  true,  false, false, false, true},
        {"resume after the device renamed",  S::Waiting,     true,  {Op::Suspend, Op::Rename, Op::Resume},          S::Disconnected, false, 6, at(SuspendRequest{}, 6),        true,  true,  false, false, false, true},
        {"stop while suspended",             S::Live,        true,  {Op::Suspend, Op::Stop},                        S::Disconnected, false, 7, at(StopRequest{}, 7),           false, false, true,  false, false, true},
        {"stop while suspended, then resume",S::Live,        true,  {Op::Suspend, Op::Stop, Op::Resume},            S::Disconnected, false, 7, at(StopRequest{}, 7),           false, false, false, false, false, true},
        {"connect while suspended stops",    S::Live,        true,  {Op::Suspend, Op::ConnectListed},               S::Disconnected, false, 7, at(StopRequest{}, 7),           false, false, true,  false, false, true},
        {"shutdown while suspended is final",S::Live,        true,  {Op::Suspend, Op::Shutdown, Op::Resume, Op::Scan}, S::Disconnected, false, 7, at(ShutdownRequest{}, 7),    false, false, true,  true,  false, true},
        {"resume while running does nothing",S::Live,        true,  {Op::Resume},                                   S::Live,         false, 5, none,                           true,  true,  false, false, false, false},
    };
    // clang-format on
}

// Builds a new bench for each row, so no generation, post or signal carries over from the row
// before. The trace names the row when a check fails.
template <class Kind>
void check_transitions() {
    for (const Transition& t : transitions()) {
        SCOPED_TRACE(t.name);
        Bench<Kind> bench;
        bench.seed(t.from, t.selected);
        for (Op op : t.ops) run(bench, op);

        const auto fields = bench.fields();
        using Detail = std::remove_const_t<decltype(Kind::kChooseAvailable)>;
        const Detail detail = t.choose_available ? Kind::kChooseAvailable : Detail::None;
        // The parentheses keep the macro from reading the comma inside the braces as the end of an
        // argument.
        EXPECT_EQ(host::status_of(fields), (host::DeviceStatusOf<Detail>{t.state, detail}));
        EXPECT_EQ(fields.generation, t.generation);
        EXPECT_EQ(bench.posted(), t.posted);
        EXPECT_EQ(fields.selected.has_value(), t.still_selected);
        if (t.still_selected) {
            EXPECT_EQ(fields.selected, kPadA);
        }
        // The table lists devices as present or absent, so this looks at emptiness alone; after
        // Unlist the list still holds kPadB and counts as listed.
        EXPECT_EQ(!fields.devices.empty(), t.listed);
        EXPECT_EQ(fields.suspended, t.suspended);
        EXPECT_EQ(fields.shut_down, t.shut_down);
        EXPECT_EQ(fields.remembered.has_value(), t.remembered);
        EXPECT_EQ(bench.changes.has_changed(), t.signalled);
    }
}

TEST(DeviceRequests, StrapTransitions) {
    check_transitions<StrapKind>();
}

TEST(DeviceRequests, PadTransitions) {
    check_transitions<PadKind>();
}

// The statuses the requests write, as the window and the sessions read
// them.
TEST(DeviceRequests, StatusValues) {
    using StrapStatus = host::DeviceStatusOf<heart_rate::Detail>;
    using PadStatus = host::DeviceStatusOf<walking_pad::Detail>;
    // Neither bench is seeded, so the lists start empty and the connects below name a device that
    // cannot be found. From idle that gives an error, while a live device would keep its status.
    Bench<StrapKind> strap;
    Bench<PadKind> pad;
    EXPECT_EQ(host::status_of(strap.fields()),
              (StrapStatus{DeviceState::Idle, heart_rate::Detail::None}));
    EXPECT_EQ(host::status_of(pad.fields()),
              (PadStatus{DeviceState::Idle, walking_pad::Detail::None}));
    strap.device.request_connect("missing");
    pad.device.request_connect("missing", ble::DeviceOwner{});
    EXPECT_EQ(host::status_of(strap.fields()),
              (StrapStatus{DeviceState::Error, heart_rate::Detail::ChooseAvailable}));
    EXPECT_EQ(host::status_of(pad.fields()),
              (PadStatus{DeviceState::Error, walking_pad::Detail::ChooseAvailable}));
}

// A session busy with a long step reads the control only afterwards: it
// must find the newest request, not work through the ones it missed.
TEST(DeviceRequests, ControlHoldsOnlyTheLatestRequest) {
    Bench<StrapKind> bench;
    bench.seed(DeviceState::Idle, false);
    bench.device.request_connect(kPadA.id);
    bench.device.request_stop();
    bench.device.request_scan();
    auto& session = bench.control.second;
    // Three requests from generation 5 give 6, 7 and 8, and the session reads the scan with 8
    // straight away. Reading also marks the value as seen, so the connect and the stop do not turn
    // up later.
    EXPECT_EQ(session.read(), (DeviceControl{ScanRequest{}, kStartGeneration + 3}));
    EXPECT_FALSE(session.has_changed());
}

// The pad's owner decides whose account its steps are shared with: only a
// connect names one, and every other applied request takes it away.
TEST(DeviceRequests, PadOwnerAndSessionToken) {
    Bench<PadKind> bench;
    bench.seed(DeviceState::Idle, false);
    {
        // The inner block ends the lock before the device calls, which need the same record. The
        // old owner and the 40 steps are there to show that a new connect clears them.
        auto fields = bench.state->record.lock();
        fields->owner = test_support::pad_owner("earlier");
        fields->session_steps = 40;
        fields->steps = 40;
    }
    // An absent owner and an owner without an account both come out as no account, so the checks
    // made through this helper do not tell the two apart.
    const auto owner = [&] {
        auto fields = bench.fields();
        return fields.owner ? fields.owner->account_id : std::nullopt;
    };
    // The token shown in the view follows the record's generation, so it moves exactly when a
    // request is applied.
    const auto token = [&] { return bench.device.view().session_token; };

    bench.device.request_connect(kPadA.id, signed_in("account-1"));
    EXPECT_EQ(owner(), "account-1");
    EXPECT_EQ(token(), 6u);
    // The step counts belong to one session. If the 40 steps outlived the connect, they could be
    // counted for account-1.
    EXPECT_EQ(bench.fields().session_steps, 0u);
    EXPECT_FALSE(bench.fields().steps);

    bench.device.request_connect("dev-x", signed_in("account-2"));  // not listed: not applied
    EXPECT_EQ(owner(), "account-1");
    EXPECT_EQ(token(), 6u);

    bench.device.request_stop();
    EXPECT_EQ(owner(), std::nullopt);
    EXPECT_EQ(token(), 7u);

    // The stop has already cleared the selection, so the seed restores a plain idle record. From
    // here the numbers run 6 for the connect, 7 for the stop, 8 for the suspend and 9 for the last
    // request.
    bench.seed(DeviceState::Idle, false);  // generation back to 5
    bench.device.request_connect(kPadA.id, ble::DeviceOwner{});
    EXPECT_EQ(owner(), std::nullopt);

    auto shared = test_support::pad_owner("account-3");
    // apply_request() stores the owner it is handed, even with a stop. It is request_stop() that
    // passes none, which is why the owner disappeared after the earlier stop.
    bench.device.apply_request(StopRequest{}, shared);
    EXPECT_EQ(bench.fields().owner, shared);
    EXPECT_EQ(token(), 7u);
    EXPECT_EQ(bench.device.request_generation(), 7u);

    bench.device.suspend();
    EXPECT_EQ(token(), 8u);
    EXPECT_EQ(owner(), "account-3");  // suspend keeps who the pad belongs to
    bench.device.apply_request(ConnectRequest{kPadA.id}, shared);
    EXPECT_EQ(owner(), std::nullopt);  // while asleep the request's owner is dropped
    EXPECT_EQ(token(), 9u);
}

// A state whose lock was poisoned is left alone by every operation and
// shows the error with the "state unavailable" message.
TEST(DeviceRequests, PoisonedStateChangesNothing) {
    Bench<StrapKind> strap;
    Bench<PadKind> pad;
    // Seeding takes the lock, so it has to come before the poisoning. The live, selected start
    // matters as well: stop, suspend and shutdown would each post and signal from there if the
    // record could be used.
    strap.seed(DeviceState::Live, true);
    pad.seed(DeviceState::Live, true);
    strap.state->record.poison_for_test();
    pad.state->record.poison_for_test();
    // Unlist and Rename are left out because they lock the record in the test itself, not through
    // the device.
    for (Op op : {Op::Scan, Op::ConnectListed, Op::Stop, Op::Suspend, Op::Resume, Op::Shutdown}) {
        run(strap, op);
        run(pad, op);
    }
    EXPECT_EQ(strap.posted(), std::nullopt);
    EXPECT_EQ(pad.posted(), std::nullopt);
    EXPECT_FALSE(strap.changes.has_changed());
    EXPECT_FALSE(pad.changes.has_changed());
    // No generation can be read, and the answer is an empty optional, not a zero that could be
    // taken for a real generation.
    EXPECT_EQ(pad.device.request_generation(), std::nullopt);

    // Apart from status and message the view is compared at its defaults, so neither the seeded
    // devices nor the selection may show through.
    host::HeartRateView strap_view;
    strap_view.status = DeviceStatus::Error;
    strap_view.message = heart_rate::Detail::StateUnavailable;
    EXPECT_EQ(strap.device.view(), strap_view);
    host::WalkingPadView pad_view;
    pad_view.status = DeviceStatus::Error;
    pad_view.message = walking_pad::Detail::StateUnavailable;
    EXPECT_EQ(pad.device.view(), pad_view);
}

TEST(DeviceViews, StrapCopiesTheState) {
    Bench<StrapKind> bench;
    bench.seed(DeviceState::Reconnecting, true);
    bench.state->record.lock()->detail = heart_rate::Detail::Reconnecting;
    const host::HeartRateView view = bench.device.view();
    // The record's devices become rows with the same ids and names, and the missing name stays
    // empty.
    EXPECT_EQ(view.devices, (std::vector<DeviceRow>{{"dev-a", "Pad A"}, {"dev-b", std::nullopt}}));
    EXPECT_EQ(view.selected, (DeviceRow{"dev-a", "Pad A"}));
    EXPECT_EQ(view.status, DeviceStatus::Reconnecting);
    EXPECT_EQ(view.message, heart_rate::Detail::Reconnecting);
    // No reading was stored, so there is no age, not an age of zero.
    EXPECT_EQ(view.reading_age_secs, std::nullopt);
}

// The limit is inclusive: 9.9 seconds is still live and shown as 9, since the age is cut to whole
// seconds, while 10 seconds is stale. A stale card hides the heart rate but keeps the age.
TEST(DeviceViews, StrapTurnsStaleAtTenSeconds) {
    struct Case {
        const char* name;
        DeviceState state;
        std::optional<std::chrono::milliseconds> age;  // none: no reading time
        DeviceStatus status;
        bool bpm;
        std::optional<std::uint64_t> age_secs;
    };
    const std::vector<Case> cases = {
        {"9.9 seconds", DeviceState::Live, 9'900ms, DeviceStatus::Live, true, 9},
        {"10 seconds", DeviceState::Live, 10s, DeviceStatus::Stale, false, 10},
        {"no reading time", DeviceState::Live, std::nullopt, DeviceStatus::Live, true,
         std::nullopt},
        {"only a live card turns stale", DeviceState::Waiting, 30s, DeviceStatus::Waiting, true,
         30},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bench<StrapKind> bench;
        {
            auto fields = bench.state->record.lock();
            fields->state = c.state;
            fields->bpm = 120;
            if (c.age)
                fields->reading_at = bench.clock.mono();
        }
        // The reading is stamped first and the clock is moved afterwards. Without a reading time
        // it moves 60 seconds, far past the limit, to show that a missing time does not make the
        // strap stale.
        bench.clock.advance(c.age.value_or(60s));
        const host::HeartRateView view = bench.device.view();
        EXPECT_EQ(view.status, c.status);
        EXPECT_EQ(view.bpm, c.bpm ? std::optional<std::uint16_t>(120) : std::nullopt);
        EXPECT_EQ(view.reading_age_secs, c.age_secs);
    }
}

// The pad is stricter than the strap: the limit is 5 seconds, and an unknown age counts as stale.
// The age is the larger of the monotonic and the wall clock age, so 2 seconds on one and 7 on the
// other give 7. A reading without a wall time, or with one in the future, has no known age.
TEST(DeviceViews, PadTurnsStaleAtFiveSecondsOrUnknownAge) {
    using std::chrono::milliseconds;
    struct Case {
        const char* name;
        DeviceState state;
        milliseconds mono_age;
        std::optional<std::int64_t> wall_age_ms;  // none: no wall time; negative: clock went back
        DeviceStatus status;
        bool steps;
        std::optional<std::uint64_t> age_secs;
    };
    const std::vector<Case> cases = {
        {"4.9 seconds", DeviceState::Live, 4'900ms, 4'900, DeviceStatus::Live, true, 4},
        {"5 seconds", DeviceState::Live, 5s, 5'000, DeviceStatus::Stale, false, 5},
        {"the wall clock jumped ahead", DeviceState::Live, 2s, 7'000, DeviceStatus::Stale, false,
         7},
        {"the monotonic age is larger", DeviceState::Live, 7s, 2'000, DeviceStatus::Stale, false,
         7},
        {"no wall time", DeviceState::Live, 0ms, std::nullopt, DeviceStatus::Stale, false,
         std::nullopt},
        {"the wall clock went back", DeviceState::Live, 1s, -3'000, DeviceStatus::Stale, false,
         std::nullopt},
        {"only a live card turns stale", DeviceState::Waiting, 9s, 9'000, DeviceStatus::Waiting,
         true, 9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bench<PadKind> bench;
        bench.seed(DeviceState::Idle, false);
        const std::uint64_t now_wall = bench.clock.wall_ms();
        {
            auto fields = bench.state->record.lock();
            fields->state = c.state;
            fields->steps = 321;
            // The reading is dated back instead of moving the clock, so the monotonic and the wall
            // age can be set independently in each row.
            fields->reading_at = bench.clock.mono() - c.mono_age;
            if (c.wall_age_ms)
                fields->reading_wall_ms = now_wall - *c.wall_age_ms;
        }
        // The pad is seeded idle before the row's state is written, so the generation is the known
        // 5 that the token is checked against.
        const host::WalkingPadView view = bench.device.view();
        EXPECT_EQ(view.status, c.status);
        EXPECT_EQ(view.steps, c.steps ? std::optional<std::uint64_t>(321) : std::nullopt);
        EXPECT_EQ(view.reading_age_secs, c.age_secs);
        EXPECT_EQ(view.session_token, kStartGeneration);
        if (c.wall_age_ms) {
            // A negative age wraps in the unsigned subtraction and lands after now: -3000 gives a
            // wall time 3000 ms ahead. The observed time is still passed on then, although the age
            // is withheld.
            EXPECT_EQ(view.observed_at_secs, (now_wall - *c.wall_age_ms) / 1000);
        } else {
            EXPECT_EQ(view.observed_at_secs, std::nullopt);
        }
    }
}

// The bridge takes its values from the finished view, not from the record, so what it reports
// agrees with the card, staleness included. The token becomes the generation, and each field gets
// a distinct number so that a swap would show.
TEST(DeviceViews, StepBridgeValuesFollowThePadView) {
    host::WalkingPadView view;
    view.session_token = 12;
    view.status = DeviceStatus::Live;
    view.steps = 900;
    view.reading_age_secs = 1;
    view.observed_at_secs = 1'700'000'000;
    const step_bridge::Values values = host::step_values(view);
    EXPECT_EQ(values.generation, 12u);
    EXPECT_EQ(values.state, DeviceState::Live);
    EXPECT_EQ(values.steps, 900u);
    EXPECT_EQ(values.age, 1u);
    EXPECT_EQ(values.observed, 1'700'000'000u);
}

// The two kinds number their messages separately: code 2 means "choose available" for the strap
// but "reconnecting" for the pad. Code 15 still has a key and 16 has none, so the check covers the
// edge of the range as well as the largest byte.
TEST(DeviceViews, MessageKeys) {
    struct Case {
        std::uint8_t code;
        std::optional<std::string> strap;
        std::optional<std::string> pad;
    };
    const std::vector<Case> cases = {
        {0, "desktop.heartRateMessageInvalid", "desktop.walkingPadMessageInvalid"},
        {2, "desktop.heartRateMessageChooseAvailable", "desktop.walkingPadMessageReconnecting"},
        {14, "desktop.heartRateMessageStateUnavailable",
         "desktop.walkingPadMessageStateUnavailable"},
        {15, "desktop.heartRateMessageUnsupported", "desktop.walkingPadMessageUnsupported"},
        {16, std::nullopt, std::nullopt},
        {255, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.code));
        // The cast lets codes without an enumerator through on purpose; the lookup must answer
        // them with no key.
        EXPECT_EQ(host::heart_rate_message_key(static_cast<heart_rate::Detail>(c.code)), c.strap);
        EXPECT_EQ(host::walking_pad_message_key(static_cast<walking_pad::Detail>(c.code)), c.pad);
    }
}

// The started sessions read the control watch: a scan on a build without
// an adapter ends in the "no adapter" error of its generation, and a
// shutdown ends the sessions.
TEST(DeviceStart, SessionsFollowTheirControl) {
    rt::TestRuntime runtime;
    const host::HeartRateDevice strap =
        host::HeartRateDevice::start(runtime, ble::no_adapter_central(), runtime.clock());
    const host::WalkingPadDevice pad =
        host::WalkingPadDevice::start(runtime, ble::no_adapter_central(), runtime.clock());
    // Lets both sessions start and come to rest. With no request sent they must leave the default
    // status and the initial control value as they were.
    runtime.run_until_idle();
    EXPECT_EQ(host::status_of(*strap.state()->record.lock()),
              (host::DeviceStatusOf<heart_rate::Detail>{}));
    EXPECT_EQ(host::status_of(*pad.state()->record.lock()),
              (host::DeviceStatusOf<walking_pad::Detail>{}));
    EXPECT_EQ(strap.control().peek(), DeviceControl{});
    EXPECT_EQ(pad.control().peek(), DeviceControl{});

    strap.request_scan();
    pad.request_scan();
    // The requests only post to the watch. The sessions act on them when the runtime runs, so
    // without this step the views would not yet show the missing adapter.
    runtime.run_until_idle();
    EXPECT_EQ(strap.view().status, DeviceStatus::Error);
    EXPECT_EQ(strap.view().message, heart_rate::Detail::NoAdapter);
    EXPECT_EQ(pad.view().status, DeviceStatus::Error);
    EXPECT_EQ(pad.view().message, walking_pad::Detail::NoAdapter);

    strap.request_shutdown();
    pad.request_shutdown();
    runtime.run_until_idle();
    // A closed control shows that the session has ended and let go of its receiving end, which is
    // more than the record could prove, since the request itself already writes the shut-down mark
    // there.
    EXPECT_TRUE(strap.control().is_closed());
    EXPECT_TRUE(pad.control().is_closed());
}

}  // namespace devices_test
}  // namespace
