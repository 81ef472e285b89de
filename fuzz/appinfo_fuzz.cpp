// Feeds arbitrary bytes to the Steam appinfo reader as a whole cache file,
// and to its binary KeyValues parser alone, with and without a key table.
// Beyond not crashing, every row must belong to a wanted app and carry an
// executable and a name that pass their rules, and the parser must stay
// inside its data and its node cap.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string_view>
#include <vector>

#include "native-core/base/text.hpp"
#include "native-core/launcher_libraries/appinfo.hpp"
#include "native-core/launcher_libraries/paths.hpp"

namespace {

namespace ll = launcher_libraries;

// The seed files hold apps 10, 11, 20 and 30.
const std::set<std::uint32_t> wanted = {10, 20, 30};

void parse_alone(std::string_view data, const std::vector<std::string_view>* table) {
    ll::ByteCursor cursor{data, 0};
    std::size_t nodes = 0;
    const auto object = ll::parse_binary_key_values(cursor, table, 0, nodes);
    if (cursor.position > data.size() || nodes > ll::max_key_values_nodes + 1)
        std::abort();
    if (object && nodes > ll::max_key_values_nodes)
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    for (const ll::SteamAppLaunch& row : ll::parse_appinfo_launches(bytes, wanted)) {
        if (!wanted.contains(row.appid) || row.executable.empty() ||
            row.executable.size() > ll::max_launch_executable_bytes ||
            ll::has_control_character(row.executable) || !base::is_valid_utf8(row.executable))
            std::abort();
        if (row.name && ll::accept_title(*row.name) != row.name)
            std::abort();
    }
    static const std::vector<std::string_view> table = {"appinfo", "common", "type",      "name",
                                                        "config",  "launch", "executable"};
    parse_alone(bytes, nullptr);
    parse_alone(bytes, &table);
    return 0;
}
