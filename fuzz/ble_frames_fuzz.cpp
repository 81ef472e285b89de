// Feeds arbitrary notification values to the three frame readers: the
// Treadmill Data step field, the vendor reading frame and the Heart Rate
// Measurement. Beyond not crashing, an accepted value must have the shape
// its reader promises: the lengths its flags call for, the vendor frame's
// framing and check, a counter that fits its field.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "native-core/base/bytes.hpp"
#include "native-core/heart_rate/measurement.hpp"
#include "native-core/walking_pad/frames.hpp"

namespace {

void require(bool holds) {
    if (!holds)
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const base::ByteView value(data, size);

    if (const auto steps = walking_pad::parse_ftms_steps(value)) {
        require(size >= 5);
        const unsigned flags = data[0] | (data[1] << 8);
        require((flags & 0x2000) != 0 && (flags & 0xC000) == 0);
        const std::size_t at = size - 3;
        require(*steps == (data[at] | (data[at + 1] << 8)));
    }

    if (const auto steps = walking_pad::parse_wilink_frame(value)) {
        require(size == 19 || size == 20);
        require(data[0] == 0xF8 && data[1] == 0xA2 && data[size - 1] == 0xFD);
        require(*steps <= 0xFFFFFF);
        std::uint8_t sum = 0;
        for (std::size_t i = 1; i < size - 2; ++i) sum = static_cast<std::uint8_t>(sum + data[i]);
        require(sum == data[size - 2]);
    }

    if (const auto measurement = heart_rate::parse_measurement(value)) {
        require(size >= 2);
        const bool wide = data[0] & 1;
        require(measurement->bpm == (wide ? (data[1] | (data[2] << 8)) : data[1]));
        require(measurement->contact.has_value() == ((data[0] & 4) != 0));
    }
    return 0;
}
