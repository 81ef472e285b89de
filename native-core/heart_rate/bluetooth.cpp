/*
 * Adapts the heart-rate strap to the shared Bluetooth session. The session sees only a
 * `ble::Device`; `Strap` answers its questions about which advertisements and which characteristic
 * to use, and forwards values and step outcomes to the strap's shared state together with the
 * generation they belong to. `detail_of` turns the session's outcomes into the strap's own detail
 * codes on the way.
 */
#include "native-core/heart_rate/bluetooth.hpp"

#include <array>
#include <utility>

#include "native-core/heart_rate/measurement.hpp"

namespace heart_rate {
namespace {

// In the order of ble::Outcome.
constexpr std::array<Detail, 13> kStrapDetails = {
    Detail::None, Detail::Unavailable, Detail::NoAdapter, Detail::BluetoothOff, Detail::ScanFailed,
    Detail::NoSensors, Detail::ChooseAvailable, Detail::Reconnecting, Detail::ConnectFailed,
    Detail::NotStandard, Detail::SubscribeFailed,
    // A strap is never asked: it notifies on its own.
    Detail::Invalid, Detail::Disconnected};

// A strap is found by the service it advertises, and notifies on its own.
class Strap final : public ble::StateDevice<HeartRateState> {
  public:
    using StateDevice::StateDevice;

    std::vector<ble::Uuid> scan_services() const override { return {kHeartRateService}; }
    bool matches(const ble::Advertisement& advertisement) const override {
        return ble::advertises(advertisement, kHeartRateService);
    }
    ble::Registration register_found(ble::FoundList& list, std::uint64_t address,
                                     const std::optional<std::string>& advertised) const override {
        return register_found_device(list, address, advertised);
    }
    // Takes the first Heart Rate Measurement that can notify. Service and characteristic must both
    // match, and one without the notify property is passed over, since values arrive by
    // notification alone. Nothing is returned when none fits.
    std::optional<ble::Reading> reading(
        const std::vector<ble::Characteristic>& found) const override {
        for (const auto& characteristic : found) {
            if (characteristic.service == kHeartRateService &&
                characteristic.uuid == kHeartRateMeasurement &&
                (characteristic.properties & ble::kNotify) != 0)
                return ble::Reading{characteristic, std::nullopt, ble::WriteType::WithResponse, {}};
        }
        return std::nullopt;
    }
    void read(std::uint64_t generation, const ble::Reading&, base::ByteView value) override {
        apply_measurement(*state_, generation, value);
    }
    void set_status(std::uint64_t generation, ble::DeviceState state,
                    ble::Outcome outcome) override {
        heart_rate::set_status(*state_, generation, state, detail_of(outcome));
    }
};

}  // namespace

// Uses the outcome's numeric value as the index, so a new `ble::Outcome` needs its code at the
// same position in the table.
Detail detail_of(ble::Outcome outcome) {
    return kStrapDetails[static_cast<std::size_t>(outcome)];
}

std::shared_ptr<ble::Device> strap_device(std::shared_ptr<HeartRateState> strap) {
    return std::make_shared<Strap>(std::move(strap));
}

}  // namespace heart_rate
