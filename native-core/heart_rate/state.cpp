/*
 * Creates the strap's shared record and gives the session its guarded ways in: the generation is
 * read under the record's lock, and status writes hand a generation back to the shared check along
 * with the change watch. Detail codes become message names through a table indexed by their
 * number.
 */
#include "native-core/heart_rate/state.hpp"

#include <array>
#include <utility>

namespace heart_rate {
namespace {

// Order must match the numbers of `Detail`: entry 4 is "NoSensors" because `Detail::NoSensors` is
// 4.
constexpr std::array<std::string_view, 16> kDetailNames = {
    "Invalid",         "Contact",      "ChooseAvailable",  "Reconnecting",
    "NoSensors",       "BluetoothOff", "PackagedBuild",    "Unavailable",
    "NoAdapter",       "ScanFailed",   "ConnectFailed",    "NotStandard",
    "SubscribeFailed", "Disconnected", "StateUnavailable", "Unsupported"};

}  // namespace

std::string_view detail_name(Detail detail) {
    const auto n = static_cast<std::size_t>(detail);
    // `None` is 255, past the 16 entries, so it yields the empty name.
    return n < kDetailNames.size() ? kDetailNames[n] : std::string_view();
}

std::shared_ptr<HeartRateState> HeartRateState::create(const base::Clock& clock) {
    // The first receiver is dropped: watchers subscribe through the state.
    auto watch = rt::watch<rt::Unit>({}).first;
    // The constructor is private, so `std::make_shared` could not call it.
    return std::shared_ptr<HeartRateState>(new HeartRateState(std::move(watch), clock));
}

std::optional<std::uint64_t> HeartRateState::current_generation() {
    auto fields = record.lock();
    if (fields.poisoned())
        return std::nullopt;
    return fields->generation;
}

void set_status(HeartRateState& strap, std::uint64_t generation, ble::DeviceState state,
                Detail detail) {
    ble::write_checked(strap.record, strap.changes, generation, [&](HeartRateFields& fields) {
        fields.state = state;
        fields.detail = detail;
        // Cleared in the same locked write as the status, so no reader sees the new status beside
        // an old heart rate.
        fields.bpm.reset();
        fields.reading_at.reset();
    });
}

ble::Registration register_found_device(ble::FoundList& list, std::uint64_t address,
                                        const std::optional<std::string>& advertised) {
    return ble::register_advertiser(list, "hr-", address, advertised);
}

}  // namespace heart_rate
