// Builds Windows executables (PE images) and version blocks for tests: well
// formed, or broken in exactly the way a test needs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "native-core/base/bytes.hpp"

namespace test_support {

// One node of a version block: a key, a text or binary value, children.
struct VersionNode {
    std::u16string key;
    bool is_text = false;
    base::Bytes value;  // the value's bytes as stored (a text: UTF-16LE with its terminator)
    // The stored value length, when a test wants it to disagree with the
    // value (text: UTF-16 units, binary: bytes).
    std::optional<std::uint16_t> stated_length;
    std::vector<VersionNode> children;
};

// A text value: the units and a terminating U+0000.
VersionNode version_text(std::u16string key, const std::u16string& value);
// A binary value, for example a translation: language, code page.
VersionNode version_translation(std::uint16_t language, std::uint16_t code_page);
VersionNode version_group(std::u16string key, std::vector<VersionNode> children);

// The bytes of a version block whose root is `root`; each node starts, and
// each key is padded, on a 4-byte boundary of the block.
base::Bytes encode_version_block(const VersionNode& root);

// A complete block: the root "VS_VERSION_INFO" with a fixed file
// information value, one string table `table_key` holding `strings`, and a
// translation when one is given.
base::Bytes version_block(std::u16string table_key,
                          const std::vector<std::pair<std::u16string, std::u16string>>& strings,
                          std::optional<std::pair<std::uint16_t, std::uint16_t>> translation);

struct PeResource {
    std::uint16_t type = 0;
    std::uint16_t id = 0;
    base::Bytes data;
};

enum class PeFormat : std::uint8_t { pe32, pe32_plus };

// A resource-only image: headers, one ".rsrc" section with the resources
// (one language each, US English), nothing else.
base::Bytes pe_image(const std::vector<PeResource>& resources,
                     PeFormat format = PeFormat::pe32_plus);

// An image whose version resource is `block`.
base::Bytes pe_with_version_block(base::ByteView block, PeFormat format = PeFormat::pe32_plus);

// Writes `bytes` to `path`.
void write_file(const std::string& path, base::ByteView bytes);

}  // namespace test_support
