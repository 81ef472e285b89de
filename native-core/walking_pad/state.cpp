/*
 * Turns status codes into names and applies status changes to the pad's shared record. A status
 * change goes through the generation-checked write, which sets state and detail and wipes the
 * current reading under one lock, so readers never see a new status beside an old reading.
 * Creation wires the record to its change watch and sample broadcast.
 */
#include "native-core/walking_pad/state.hpp"

#include <array>
#include <utility>

namespace walking_pad {
namespace {

// Indexed by the numeric value of DeviceState, so the order must follow that enum.
constexpr std::array<std::string_view, 9> kStateNames = {
    "Idle",  "Scanning",     "Connecting",   "Waiting", "Live",
    "Stale", "Reconnecting", "Disconnected", "Error"};

// Indexed by the numeric value of Detail, 0 to 15. None is 255, fails the bounds check in
// detail_name and yields an empty name.
constexpr std::array<std::string_view, 16> kDetailNames = {
    "Invalid",       "ChooseAvailable", "Reconnecting",     "NoDevices",
    "BluetoothOff",  "PackagedBuild",   "Unavailable",      "NoAdapter",
    "ScanFailed",    "ConnectFailed",   "Incompatible",     "SubscribeFailed",
    "RequestFailed", "Disconnected",    "StateUnavailable", "Unsupported"};

// Dropping last_count removes the baseline too, so steps counted across an interruption have no
// earlier count to be measured from. The caller must hold the record's lock.
void clear_reading(WalkingPadFields& fields) {
    fields.steps.reset();
    fields.last_count.reset();
    fields.reading_at.reset();
    fields.reading_wall_ms.reset();
}

}  // namespace

std::string_view state_name(DeviceState state) {
    const auto n = static_cast<std::size_t>(state);
    return n < kStateNames.size() ? kStateNames[n] : std::string_view();
}

std::string_view detail_name(Detail detail) {
    const auto n = static_cast<std::size_t>(detail);
    return n < kDetailNames.size() ? kDetailNames[n] : std::string_view();
}

std::shared_ptr<WalkingPadState> WalkingPadState::create(const base::Clock& clock) {
    // The first receivers are dropped: watchers subscribe through the state.
    auto watch = rt::watch<rt::Unit>({}).first;
    auto sender = rt::broadcast<StepSample>(kSampleCapacity).first;
    // The constructor is private, which std::make_shared could not reach.
    return std::shared_ptr<WalkingPadState>(
        new WalkingPadState(std::move(watch), std::move(sender), clock));
}

// Takes the record's lock briefly; the value may be outdated once returned, which is why writes
// check the generation again.
std::optional<std::uint64_t> WalkingPadState::current_generation() {
    auto fields = record.lock();
    if (fields.poisoned())
        return std::nullopt;
    return fields->generation;
}

void set_status(WalkingPadState& pad, std::uint64_t generation, DeviceState state, Detail detail) {
    ble::write_checked(pad.record, pad.changes, generation, [&](WalkingPadFields& fields) {
        fields.state = state;
        fields.detail = detail;
        clear_reading(fields);
    });
}

void reset_reading(WalkingPadState& pad, std::uint64_t generation) {
    set_status(pad, generation, DeviceState::Waiting, Detail::None);
}

Registration register_found_device(FoundList& list, std::uint64_t address,
                                   const std::optional<std::string>& advertised) {
    return ble::register_advertiser(list, "walking-pad-", address, advertised);
}

}  // namespace walking_pad
