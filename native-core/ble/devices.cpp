/*
 * Cleans advertised names and keeps one scan's list of advertisers, matched by address. The result
 * of a registration tells the scan to add a device, name one it already has, or do nothing. The
 * list records only whether an entry has a name; the name itself travels in the result.
 */
#include "native-core/ble/devices.hpp"

#include <fmt/format.h>

#include "native-core/base/text.hpp"

namespace ble {
namespace {

constexpr std::size_t kNameCharacters = 64;
constexpr std::uint64_t kAddressMask = (std::uint64_t{1} << 48) - 1;

// Characters a name may carry that show nothing (or reorder what follows):
// kept, they would let two devices look alike in the list.
bool is_dropped(char32_t c) {
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F))
        return true;
    return c == 0x00AD || c == 0x034F || c == 0x061C || (c >= 0x200B && c <= 0x200F) ||
           (c >= 0x202A && c <= 0x202E) || (c >= 0x2060 && c <= 0x2069) || c == 0xFEFF ||
           (c >= 0xFFF9 && c <= 0xFFFB);
}

}  // namespace

// Dropped characters do not use up the limit of 64. Trimming follows the cut, so the result can be
// shorter than 64 even when more text was advertised.
std::optional<std::string> clean_device_name(std::string_view advertised) {
    std::string kept;
    std::size_t count = 0;
    std::size_t i = 0;
    while (i < advertised.size() && count < kNameCharacters) {
        const char32_t c = base::decode_utf8(advertised, i);
        if (is_dropped(c))
            continue;
        base::append_utf8(kept, c);
        ++count;
    }
    const std::string_view trimmed = base::trim_white_space(kept);
    if (trimmed.empty())
        return std::nullopt;
    return std::string(trimmed);
}

Registration register_advertiser(FoundList& list, std::string_view prefix, std::uint64_t address,
                                 const std::optional<std::string>& advertised) {
    std::optional<std::string> name;
    if (advertised)
        name = clean_device_name(*advertised);
    // Entries store the masked address, so the search must compare the same 48 bits or a known
    // device would be added again.
    address &= kAddressMask;

    for (auto& entry : list.entries) {
        if (entry.address != address)
            continue;
        // The first recorded name stays for the rest of the scan.
        if (!name || entry.named)
            return std::monostate{};
        entry.named = true;
        return RegisteredName{entry.id, std::move(*name)};
    }
    // Checked after the search, so a full list still lets a known nameless device gain its name.
    if (list.entries.size() >= FoundList::kCapacity)
        return std::monostate{};
    // The size before the insertion is the new entry's place: prefix "hr-", generation 7 and two
    // entries give "hr-7-2".
    std::string id = fmt::format("{}{}-{}", prefix, list.generation, list.entries.size());
    list.entries.push_back({id, address, name.has_value()});
    return RegisteredNew{std::move(id), std::move(name)};
}

bool rename_in(std::vector<FoundDevice>& devices, std::string_view id, std::string name) {
    for (auto& device : devices) {
        if (device.id == id) {
            device.name = std::move(name);
            return true;
        }
    }
    return false;
}

}  // namespace ble
