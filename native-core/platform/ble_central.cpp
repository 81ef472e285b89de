#include "platform/ble_central.hpp"

#include <fmt/format.h>

namespace ble {
namespace {

// Bluetooth LE devices are not read on Linux yet: rather than a central that
// might pick up a stand-in device and send its steps to the account, the
// installed and local builds get one that has no adapter.
class NoAdapterCentral final : public Central {
  public:
    rt::Task<base::Result<std::vector<std::shared_ptr<Adapter>>>> adapters() override {
        co_return std::vector<std::shared_ptr<Adapter>>{};
    }
};

}  // namespace

std::string to_string(const Uuid& uuid) {
    return fmt::format("{:08x}-{:04x}-{:04x}-{:04x}-{:012x}", uuid.high >> 32,
                       (uuid.high >> 16) & 0xFFFF, uuid.high & 0xFFFF, uuid.low >> 48,
                       uuid.low & 0xFFFF'FFFF'FFFFULL);
}

std::shared_ptr<Central> no_adapter_central() {
    return std::make_shared<NoAdapterCentral>();
}

}  // namespace ble
