// Feeds arbitrary bytes to the reader of "native-session-active.json", as a
// previous run (or anything else) may have left it. Beyond not crashing,
// whatever it accepts must write back as a marker within the size cap that
// reads back as the same marker.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "native-app/main/crash_markers.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto marker = main::parse_active_marker(text);
    if (!marker)
        return 0;
    if (size > main::kMaxMarkerBytes)
        std::abort();  // the reader must cap what it takes
    const auto written = main::serialize_active_marker(*marker);
    if (!written)
        std::abort();  // read text is UTF-8, so it writes back
    const auto again = main::parse_active_marker(*written);
    if (!again || !(*again == *marker))
        std::abort();
    return 0;
}
