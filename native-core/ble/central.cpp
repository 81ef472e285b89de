/*
 * Converts UUIDs to and from text and chooses the central a build runs on. Both conversions put
 * the first sixteen hexadecimal digits in `high` and the last sixteen in `low`, so a formatted
 * UUID parses back to the same value. The build's choice is between the simulation and BlueZ.
 */
#include "native-core/ble/central.hpp"

#include <fmt/format.h>

#include "native-core/ble/platform/bluez.hpp"
#include "native-core/ble/simulation.hpp"

namespace ble {
namespace {

class NoAdapterCentral final : public Central {
  public:
    rt::Task<base::Result<std::vector<std::shared_ptr<Adapter>>>> adapters() override {
        co_return std::vector<std::shared_ptr<Adapter>>{};
    }
};

}  // namespace

std::string to_string(const Uuid& uuid) {
    // The shifts cut `high` into 32, 16 and 16 bits and `low` into 16 and 48: a `high` of
    // 0x0000180d00001000 prints as 0000180d-0000-1000.
    return fmt::format("{:08x}-{:04x}-{:04x}-{:04x}-{:012x}", uuid.high >> 32,
                       (uuid.high >> 16) & 0xFFFF, uuid.high & 0xFFFF, uuid.low >> 48,
                       uuid.low & 0xFFFF'FFFF'FFFFULL);
}

std::optional<Uuid> parse_uuid(std::string_view text) {
    // 8-4-4-4-12 hexadecimal digits.
    if (text.size() != 36)
        return std::nullopt;
    std::uint64_t halves[2] = {0, 0};
    std::size_t digits = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-')
                return std::nullopt;
            continue;
        }
        std::uint64_t digit = 0;
        if (c >= '0' && c <= '9') {
            digit = static_cast<std::uint64_t>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            digit = static_cast<std::uint64_t>(c - 'a' + 10);
        } else if (c >= 'A' && c <= 'F') {
            digit = static_cast<std::uint64_t>(c - 'A' + 10);
        } else {
            return std::nullopt;
        }
        // Dashes are not counted, so digits 0 to 15 go to `high` and 16 to 31 to `low`; 36
        // characters less four dashes keep the index at 0 or 1.
        std::uint64_t& half = halves[digits / 16];
        half = (half << 4) | digit;
        ++digits;
    }
    return Uuid{halves[0], halves[1]};
}

std::shared_ptr<Central> no_adapter_central() {
    return std::make_shared<NoAdapterCentral>();
}

std::shared_ptr<Central> central_for_build(bool simulated,
                                           std::vector<PeripheralSetup> preview_peripherals) {
    if (simulated)
        return Simulation::preview(std::move(preview_peripherals));
    return bluez_central();
}

}  // namespace ble
