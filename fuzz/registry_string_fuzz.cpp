// Feeds arbitrary bytes to the registry string decoding, as another
// program's registry value might hold them. Whatever it accepts must come
// from an even number of 2 to 4096 bytes and be valid UTF-8 without U+0000,
// and encoding it back must give the same value without its terminators.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "native-core/base/text.hpp"
#include "native-core/platform/registry.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const auto text = platform::decode_registry_string(bytes);
    if (!text)
        return 0;
    if (size < 2 || size > platform::max_registry_string_bytes || size % 2 != 0 ||
        !base::is_valid_utf8(*text) || text->find('\0') != std::string::npos)
        std::abort();
    std::string again;
    for (const char32_t c : base::decode_utf8(*text)) {
        const auto put = [&](char32_t unit) {
            again.push_back(static_cast<char>(unit & 0xFF));
            again.push_back(static_cast<char>(unit >> 8));
        };
        if (c >= 0x10000) {
            put(0xD800 + ((c - 0x10000) >> 10));
            put(0xDC00 + ((c - 0x10000) & 0x3FF));
        } else {
            put(c);
        }
    }
    std::string_view original = bytes;
    while (original.size() >= 2 &&
           original.substr(original.size() - 2) == std::string_view("\0\0", 2))
        original.remove_suffix(2);
    if (again != original)
        std::abort();
    return 0;
}
