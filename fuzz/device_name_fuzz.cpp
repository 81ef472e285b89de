// Feeds arbitrary advertised names to the name clean-up and the walking-pad
// name filter. A cleaned name must be valid UTF-8 of at most 64 characters,
// with nothing invisible left in it and no white space at either end, and
// cleaning it again must change nothing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "native-core/base/text.hpp"
#include "native-core/ble/devices.hpp"
#include "native-core/walking_pad/bluetooth.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string advertised(reinterpret_cast<const char*>(data), size);
    (void)walking_pad::is_walking_pad_name(advertised, false);
    const auto cleaned = ble::clean_device_name(advertised);
    if (!cleaned)
        return 0;
    if (cleaned->empty() || !base::is_valid_utf8(*cleaned) ||
        base::trim_white_space(*cleaned) != *cleaned)
        std::abort();
    std::size_t count = 0;
    for (std::size_t i = 0; i < cleaned->size(); ++count) {
        const char32_t c = base::decode_utf8(*cleaned, i);
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x200B || c == 0xFEFF)
            std::abort();
    }
    if (count > 64 || ble::clean_device_name(*cleaned) != cleaned)
        std::abort();
    return 0;
}
