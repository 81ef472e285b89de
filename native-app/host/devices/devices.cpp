/*
 * Applies requests to a heart-rate strap and a walking pad, and turns their records into what the
 * cards and the step bridge show. An accepted request changes the record under its lock, raises
 * the generation and is then posted to the session task that shares the record. The same templates
 * serve both devices, with small overloads where the records differ. Sleep has its own path:
 * suspend remembers an engaged device, and resume reconnects it unless another request came in
 * between or it is no longer listed. The views copy the record under the lock and judge a
 * reading's age at that moment.
 */
#include "native-app/host/devices/devices.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <utility>
#include <variant>

#include "native-core/heart_rate/session.hpp"
#include "native-core/step_bridge.hpp"
#include "native-core/walking_pad/session.hpp"

namespace host {
namespace {

using ble::ConnectRequest;
using ble::ControlSender;
using ble::ScanRequest;
using ble::ShutdownRequest;
using ble::StopRequest;
using ble::SuspendRequest;
using walking_pad::DeviceState;
using walking_pad::FoundDevice;

// Whole seconds from `then` to `now`; 0 when the clock reads earlier.
std::uint64_t whole_seconds_since(base::MonoTime then, base::MonoTime now) {
    // Without this check a negative difference would turn into a huge unsigned age. The cast below
    // drops fractions: 4.9 seconds count as 4.
    if (now <= then)
        return 0;
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(now - then).count());
}

DeviceRow row(const FoundDevice& device) {
    return DeviceRow{device.id, device.name};
}

std::vector<DeviceRow> rows(const std::vector<FoundDevice>& devices) {
    std::vector<DeviceRow> out;
    out.reserve(devices.size());
    for (const auto& device : devices) out.push_back(row(device));
    return out;
}

// A device is engaged while a chosen device is being connected, streams or
// is being reconnected: a scan then would tear down a working link.
template <class Fields>
bool is_engaged(const Fields& fields) {
    // The range test relies on the order of DeviceState: a state added between Connecting and
    // Reconnecting counts as engaged, one placed outside does not. A selection alone is not
    // enough, since a suspended device keeps its selection while Disconnected.
    const auto state = static_cast<std::uint8_t>(fields.state);
    return fields.selected.has_value() &&
           state >= static_cast<std::uint8_t>(DeviceState::Connecting) &&
           state <= static_cast<std::uint8_t>(DeviceState::Reconnecting);
}

// A new generation starts a new reading: what the last one measured belongs
// to a request that is over.
void clear_reading(heart_rate::HeartRateFields& fields) {
    fields.bpm.reset();
    fields.reading_at.reset();
}

void clear_reading(walking_pad::WalkingPadFields& fields) {
    fields.steps.reset();
    fields.last_count.reset();
    fields.reading_at.reset();
    fields.reading_wall_ms.reset();
    // The total counts the steps of one session token only.
    fields.session_steps = 0;
}

// The strap's record has no owner field; this empty overload lets apply serve both devices.
void replace_owner(heart_rate::HeartRateFields&, std::shared_ptr<const ble::DeviceOwner>) {}

void replace_owner(walking_pad::WalkingPadFields& fields,
                   std::shared_ptr<const ble::DeviceOwner> owner) {
    fields.owner = std::move(owner);
}

// Callers still hold the record lock here, so requests are posted in the order their generations
// were raised. Send results are dropped: the record has already changed, and a session that has
// ended has nothing left to do.
template <class State>
void post(State& device, const ControlSender& control, DeviceRequest request,
          std::uint64_t generation) {
    static_cast<void>(control.send(DeviceControl{std::move(request), generation}));
    static_cast<void>(device.changes.send({}));
}

// Works in three steps: a sleeping device takes the short branch, a scan or connect that cannot go
// ahead returns with the generation unchanged, and only then is the record rewritten and the
// request posted. Returning before the generation rises is what keeps a running session's readings
// valid after a refused request.
template <class State>
void apply(State& device, const ControlSender& control, DeviceRequest request,
           std::shared_ptr<const ble::DeviceOwner> owner) {
    auto fields = device.record.lock();
    if (fields.poisoned() || fields->shut_down)
        return;
    using Detail = decltype(fields->detail);
    const bool shutdown = std::holds_alternative<ShutdownRequest>(request);

    if (fields->suspended) {
        // The device stays asleep; the session is told to drop whatever it
        // had, and resume finds nothing to reconnect.
        fields->remembered.reset();
        // Raised even while asleep: if suspend posted generation 7, a stop now posts 8, and
        // anything still marked 7 is out of date.
        ++fields->generation;
        clear_reading(*fields);
        replace_owner(*fields, nullptr);
        fields->devices.clear();
        fields->selected.reset();
        fields->state = DeviceState::Disconnected;
        fields->detail = Detail::None;
        if (shutdown)
            fields->shut_down = true;
        // Scan and connect also become a stop here, so neither starts a link while the device
        // sleeps, nor is either made up for on resume.
        DeviceRequest posted = StopRequest{};
        if (shutdown)
            posted = ShutdownRequest{};
        post(device, control, std::move(posted), fields->generation);
        return;
    }

    std::optional<FoundDevice> chosen;
    if (std::holds_alternative<ScanRequest>(request)) {
        if (is_engaged(*fields))
            return;
    } else if (const auto* connect = std::get_if<ConnectRequest>(&request)) {
        const auto& devices = fields->devices;
        const auto found = std::find_if(devices.begin(), devices.end(), [&](const FoundDevice& d) {
            return d.id == connect->device_id;
        });
        if (found == devices.end()) {
            // Only what the last scan found can be connected; the session is
            // not bothered and a working link stays up.
            fields->detail = Detail::ChooseAvailable;
            // An engaged device keeps its state and only gains the message; any other shows Error.
            if (!is_engaged(*fields))
                fields->state = DeviceState::Error;
            static_cast<void>(device.changes.send({}));
            return;
        }
        chosen = *found;
    }

    // Scan, stop and shutdown bring no owner, so the previous account's hold on the pad ends here.
    // Owner, generation and reading change under one lock, so no reader can pair old steps with
    // the new generation.
    replace_owner(*fields, std::move(owner));
    ++fields->generation;
    clear_reading(*fields);
    fields->detail = Detail::None;
    // A connect keeps the found devices, so another can be chosen without a new scan; every other
    // request empties the list.
    if (chosen) {
        fields->selected = std::move(chosen);
        fields->state = DeviceState::Connecting;
    } else {
        fields->devices.clear();
        fields->selected.reset();
        fields->state = std::holds_alternative<ScanRequest>(request) ? DeviceState::Scanning
                                                                     : DeviceState::Disconnected;
        // From here on apply, suspend and resume all return at once, which makes the shutdown the
        // last request posted.
        if (shutdown)
            fields->shut_down = true;
    }
    post(device, control, std::move(request), fields->generation);
}

// A repeated suspend must return early: the state is Disconnected by then, so a second pass would
// find nothing engaged and forget the device to reconnect. The pad's owner is left in place, so a
// walk resumed after sleep still belongs to the same account.
template <class State>
void suspend_device(State& device, const ControlSender& control) {
    auto fields = device.record.lock();
    if (fields.poisoned() || fields->shut_down || fields->suspended)
        return;
    using Detail = decltype(fields->detail);
    // Must come before the state is set to Disconnected below, because is_engaged reads that
    // state.
    if (is_engaged(*fields))
        fields->remembered = fields->selected;
    else
        fields->remembered.reset();
    fields->suspended = true;
    ++fields->generation;
    clear_reading(*fields);
    fields->state = DeviceState::Disconnected;
    fields->detail = Detail::None;
    if (!fields->remembered)
        fields->selected.reset();
    post(device, control, SuspendRequest{}, fields->generation);
}

template <class State>
void resume_device(State& device, const ControlSender& control) {
    auto fields = device.record.lock();
    if (fields.poisoned() || fields->shut_down || !fields->suspended)
        return;
    using Detail = decltype(fields->detail);
    // Cleared before the early returns, so that later requests take the normal path even when
    // there is nothing to reconnect.
    fields->suspended = false;
    const std::optional<FoundDevice> remembered = std::exchange(fields->remembered, std::nullopt);
    if (!remembered)
        return;
    // The same id under another name is another advertiser: the list was
    // refreshed while asleep and the id now names someone else's device.
    const auto& devices = fields->devices;
    const auto found = std::find(devices.begin(), devices.end(), *remembered);
    if (found == devices.end())
        return;
    // The link after sleep is a new session with its own generation: readings from before the
    // sleep do not carry over, and the pad's step total starts again at 0.
    ++fields->generation;
    clear_reading(*fields);
    fields->selected = *found;
    fields->state = DeviceState::Connecting;
    fields->detail = Detail::None;
    post(device, control, ConnectRequest{found->id}, fields->generation);
}

// Copies what both cards show. False when the lock is poisoned: the card
// then shows only the error with the "state unavailable" message.
template <class View, class Guard>
bool copy_card(View& out, const Guard& fields) {
    using Detail = decltype(fields->detail);
    if (fields.poisoned()) {
        out.status = DeviceStatus::Error;
        out.message = Detail::StateUnavailable;
        return false;
    }
    // Converted by number, here and back in step_values, so both enums must give the states they
    // share the same values.
    out.status = static_cast<DeviceStatus>(fields->state);
    out.devices = rows(fields->devices);
    if (fields->selected)
        out.selected = row(*fields->selected);
    out.message = fields->detail;
    return true;
}

}  // namespace

// Gives the state as recorded. Staleness is worked out only in the views, so an old reading can
// still count as Live here.
DeviceStatusOf<heart_rate::Detail> status_of(const heart_rate::HeartRateFields& fields) {
    return {fields.state, fields.detail};
}

DeviceStatusOf<walking_pad::Detail> status_of(const walking_pad::WalkingPadFields& fields) {
    return {fields.state, fields.detail};
}

HeartRateView view(heart_rate::HeartRateState& strap) {
    HeartRateView out;
    auto fields = strap.record.lock();
    if (!copy_card(out, fields))
        return out;
    out.bpm = fields->bpm;
    // A Live strap without a reading stays Live with no rate. From kHeartRateStaleSecs on, the
    // rate is withheld but its age is still shown.
    if (fields->reading_at) {
        const std::uint64_t age = whole_seconds_since(*fields->reading_at, strap.clock.mono());
        out.reading_age_secs = age;
        if (out.status == DeviceStatus::Live && age >= kHeartRateStaleSecs) {
            out.status = DeviceStatus::Stale;
            out.bpm.reset();
        }
    }
    return out;
}

WalkingPadView view(walking_pad::WalkingPadState& pad) {
    WalkingPadView out;
    auto fields = pad.record.lock();
    if (!copy_card(out, fields))
        return out;
    out.steps = fields->steps;
    // Only this module raises the generation, and the token follows it.
    out.session_token = fields->generation;

    // A wall time of 0 stands for a clock before 1970: no usable time.
    const std::optional<std::uint64_t> wall = fields->reading_wall_ms;
    // The wall time is in milliseconds and is cut to whole seconds: 1500 becomes 1.
    const bool has_wall = wall && *wall != 0;
    if (has_wall)
        out.observed_at_secs = *wall / 1000;
    if (fields->reading_at && has_wall) {
        const std::uint64_t now_wall = pad.clock.wall_ms();
        // A wall clock set back makes the reading's age unknowable.
        if (now_wall >= *wall) {
            const std::uint64_t mono_age =
                whole_seconds_since(*fields->reading_at, pad.clock.mono());
            // The larger age wins when the clocks disagree: 3 seconds on the monotonic clock and
            // 65400 milliseconds on the wall clock give 65, so a reading is not shown as fresher
            // than either clock allows.
            out.reading_age_secs = std::max(mono_age, (now_wall - *wall) / 1000);
        }
    }
    // Unlike the strap, a pad with no known age counts as stale: no reading yet, no usable wall
    // time, or a wall clock set back. The steps are then withheld.
    if (out.status == DeviceStatus::Live &&
        (!out.reading_age_secs || *out.reading_age_secs >= kWalkingPadStaleSecs)) {
        out.status = DeviceStatus::Stale;
        out.steps.reset();
    }
    return out;
}

// The name is appended unchanged, so it must match the ending of a text key. An empty name means
// there is no message to show.
std::optional<std::string> heart_rate_message_key(heart_rate::Detail message) {
    const std::string_view name = heart_rate::detail_name(message);
    if (name.empty())
        return std::nullopt;
    return fmt::format("desktop.heartRateMessage{}", name);
}

std::optional<std::string> walking_pad_message_key(walking_pad::Detail message) {
    const std::string_view name = walking_pad::detail_name(message);
    if (name.empty())
        return std::nullopt;
    return fmt::format("desktop.walkingPadMessage{}", name);
}

// Built from the finished view rather than the record, so the bridge follows the card's staleness
// rule: a stale pad passes on its token and whatever age and time are known, but no steps.
step_bridge::Values step_values(const WalkingPadView& pad) {
    step_bridge::Values values;
    values.generation = pad.session_token;
    values.state = static_cast<DeviceState>(pad.status);
    values.steps = pad.steps;
    values.age = pad.reading_age_secs;
    values.observed = pad.observed_at_secs;
    return values;
}

// ---- heart-rate strap ----

HeartRateDevice HeartRateDevice::start(const rt::Handle& runtime,
                                       std::shared_ptr<ble::Central> central,
                                       const base::Clock& clock) {
    // The session task and the returned device share this record; the device keeps the sending end
    // of the control channel and the session the receiving end.
    auto state = heart_rate::HeartRateState::create(clock);
    auto [control, session_control] = rt::watch<DeviceControl>(DeviceControl{});
    // Not joined: the session ends by itself on Shutdown or when the last
    // control sender goes.
    runtime.spawn(heart_rate::run_session(state, std::move(session_control), std::move(central)));
    return HeartRateDevice(std::move(state), std::move(control));
}

// The account watcher calls this while holding the owner cell, so code that runs under the record
// lock must not take that cell.
void HeartRateDevice::request_stop() const {
    apply_request(StopRequest{});
}

void HeartRateDevice::request_scan() const {
    apply_request(ScanRequest{});
}

void HeartRateDevice::request_connect(std::string device_id) const {
    apply_request(ConnectRequest{std::move(device_id)});
}

void HeartRateDevice::request_shutdown() const {
    apply_request(ShutdownRequest{});
}

// Suspend is turned aside because apply has no case for it: it would be handled like a stop,
// clearing the list and selection and leaving nothing for resume to reconnect.
void HeartRateDevice::apply_request(DeviceRequest request) const {
    if (std::holds_alternative<SuspendRequest>(request))
        return suspend();
    apply(*state_, control_, std::move(request), nullptr);
}

void HeartRateDevice::suspend() const {
    suspend_device(*state_, control_);
}

void HeartRateDevice::resume() const {
    resume_device(*state_, control_);
}

// ---- walking pad ----

WalkingPadDevice WalkingPadDevice::start(const rt::Handle& runtime,
                                         std::shared_ptr<ble::Central> central,
                                         const base::Clock& clock) {
    auto state = walking_pad::WalkingPadState::create(clock);
    auto [control, session_control] = rt::watch<DeviceControl>(DeviceControl{});
    runtime.spawn(walking_pad::run_session(state, std::move(session_control), std::move(central)));
    return WalkingPadDevice(std::move(state), std::move(control));
}

void WalkingPadDevice::request_stop() const {
    apply_request(StopRequest{}, nullptr);
}

void WalkingPadDevice::request_scan() const {
    apply_request(ScanRequest{}, nullptr);
}

// An owner without an account id is stored as no owner at all, so a pad used while signed out is
// credited to nobody.
void WalkingPadDevice::request_connect(std::string device_id, ble::DeviceOwner owner) const {
    std::shared_ptr<const ble::DeviceOwner> kept;
    if (owner.account_id)
        kept = std::make_shared<const ble::DeviceOwner>(std::move(owner));
    apply_request(ConnectRequest{std::move(device_id)}, std::move(kept));
}

void WalkingPadDevice::request_shutdown() const {
    apply_request(ShutdownRequest{}, nullptr);
}

void WalkingPadDevice::apply_request(DeviceRequest request,
                                     std::shared_ptr<const ble::DeviceOwner> owner) const {
    if (std::holds_alternative<SuspendRequest>(request))
        return suspend();
    apply(*state_, control_, std::move(request), std::move(owner));
}

void WalkingPadDevice::suspend() const {
    suspend_device(*state_, control_);
}

void WalkingPadDevice::resume() const {
    resume_device(*state_, control_);
}

// The pad's watcher compares this with a sample's own generation before storing steps. Each
// accepted request, suspend or reconnect raises it, so a late sample of an earlier session no
// longer matches and is dropped.
std::optional<std::uint64_t> WalkingPadDevice::request_generation() const {
    return state_->current_generation();
}

}  // namespace host
