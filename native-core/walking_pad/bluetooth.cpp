/*
 * Adapts walking pads to the generic Bluetooth device interface: it recognises a pad from its
 * advertisement, chooses which characteristics to use, and passes step readings and status changes
 * to the shared pad state. choose_protocol prefers the standard treadmill data and falls back to
 * the vendor's notify and write pair. Its result later selects the parser, because only the vendor
 * choice carries a request.
 */
#include "native-core/walking_pad/bluetooth.hpp"

#include <array>
#include <utility>

#include "native-core/base/text.hpp"
#include "native-core/walking_pad/frames.hpp"
#include "native-core/walking_pad/readings.hpp"

namespace walking_pad {
namespace {

// Returns a copy of the first match in the order of `found`, or nothing, so the result does not
// depend on the vector staying alive.
template <class Predicate>
std::optional<ble::Characteristic> first_of(const std::vector<ble::Characteristic>& found,
                                            Predicate&& wanted) {
    for (const auto& characteristic : found) {
        if (wanted(characteristic))
            return characteristic;
    }
    return std::nullopt;
}

// With several bits in `property`, one shared bit is enough: asking for kWrite |
// kWriteWithoutResponse accepts a characteristic that has just one of them.
bool offers(const ble::Characteristic& characteristic, std::uint8_t property) {
    return (characteristic.properties & property) != 0;
}

bool contains(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

// In the order of ble::Outcome.
constexpr std::array<Detail, 13> kPadDetails = {
    Detail::None,          Detail::Unavailable,  Detail::NoAdapter,       Detail::BluetoothOff,
    Detail::ScanFailed,    Detail::NoDevices,    Detail::ChooseAvailable, Detail::Reconnecting,
    Detail::ConnectFailed, Detail::Incompatible, Detail::SubscribeFailed, Detail::RequestFailed,
    Detail::Disconnected};

class Pad final : public ble::StateDevice<WalkingPadState> {
  public:
    using StateDevice::StateDevice;

    // No service is named here because a pad can also be recognised by its name alone, without
    // advertising the vendor service.
    std::vector<ble::Uuid> scan_services() const override { return {}; }
    bool matches(const ble::Advertisement& advertisement) const override {
        return is_walking_pad_name(advertisement.local_name,
                                   ble::advertises(advertisement, kVendorService));
    }
    ble::Registration register_found(ble::FoundList& list, std::uint64_t address,
                                     const std::optional<std::string>& advertised) const override {
        return register_found_device(list, address, advertised);
    }
    std::optional<ble::Reading> reading(
        const std::vector<ble::Characteristic>& found) const override {
        return choose_protocol(found);
    }
    void read(std::uint64_t generation, const ble::Reading& reading,
              base::ByteView value) override {
        std::optional<std::uint32_t> counter;
        // Must agree with choose_protocol, which sets a request for the vendor pair and none for
        // treadmill data. A value that does not parse leaves the counter empty, and that is still
        // passed on with its generation.
        if (reading.request) {
            counter = parse_wilink_frame(value);
        } else if (auto steps = parse_ftms_steps(value)) {
            counter = *steps;
        }
        apply_step_reading(*state_, generation, counter);
    }
    void set_status(std::uint64_t generation, DeviceState state, ble::Outcome outcome) override {
        // The namespace is needed: an unqualified set_status would find this member instead of the
        // free function.
        walking_pad::set_status(*state_, generation, state, detail_of(outcome));
    }
};

}  // namespace

std::optional<ble::Reading> choose_protocol(const std::vector<ble::Characteristic>& found) {
    // Checked first, so a pad that offers both protocols is read through the standard one and gets
    // no request bytes.
    if (auto treadmill = first_of(found, [](const ble::Characteristic& c) {
            return c.service == kFitnessMachineService && c.uuid == kTreadmillData &&
                   offers(c, ble::kNotify);
        }))
        return ble::Reading{*treadmill, std::nullopt, ble::WriteType::WithResponse, {}};

    // The vendor pair is looked for in any service: pads put it in more than
    // one place.
    auto notify = first_of(found, [](const ble::Characteristic& c) {
        return c.uuid == kVendorNotify && offers(c, ble::kNotify);
    });
    if (!notify)
        return std::nullopt;
    auto request = first_of(found, [](const ble::Characteristic& c) {
        return c.uuid == kVendorWrite && offers(c, ble::kWrite | ble::kWriteWithoutResponse);
    });
    // The vendor protocol needs both halves, so a notify characteristic without a writable partner
    // counts as no protocol at all.
    if (!request)
        return std::nullopt;
    // When the characteristic supports both kinds of write, the one without a response is used.
    const auto type = offers(*request, ble::kWriteWithoutResponse) ? ble::WriteType::WithoutResponse
                                                                   : ble::WriteType::WithResponse;
    return ble::Reading{*notify, request, type,
                        base::Bytes(kWilinkRequest.begin(), kWilinkRequest.end())};
}

bool is_walking_pad_name(const std::optional<std::string>& advertised, bool has_vendor_service) {
    if (has_vendor_service)
        return true;
    if (!advertised)
        return false;
    const std::string lower = base::ascii_lower(*advertised);
    // The short prefix counts only at the start, the longer words anywhere: "KS-R1" and "My
    // WalkingPad" match, "Desk-KS-1" does not.
    return (lower.size() > 2 && lower.starts_with("ks-")) || contains(lower, "walkingpad") ||
           contains(lower, "kingsmith");
}

Detail detail_of(ble::Outcome outcome) {
    // The lookup has no range check, so outcomes must have values 0 to 12 and the table must
    // change together with the enum. Value 3, for example, gives BluetoothOff.
    return kPadDetails[static_cast<std::size_t>(outcome)];
}

// The device shares ownership of the state, so its readings and status changes show up in the
// caller's own object.
std::shared_ptr<ble::Device> pad_device(std::shared_ptr<WalkingPadState> pad) {
    return std::make_shared<Pad>(std::move(pad));
}

}  // namespace walking_pad
