/*
 * Version nodes are flattened recursively into a block of little-endian bytes, and resources are
 * laid out in a directory that is then wrapped in PE headers. An image with a version block is the
 * first result passed as a resource to the second step. Both formats store sizes and offsets ahead
 * of what they describe, so the code either computes the layout first or writes a zero and patches
 * it later.
 */
#include "support/pe_builder.hpp"

#include <algorithm>
#include <fstream>
#include <map>
#include <stdexcept>

namespace test_support {

namespace {

// Low byte first: 0x8664 is appended as 64 86.
void put16(base::Bytes& out, std::uint16_t value) {
    out.push_back(static_cast<std::uint8_t>(value));
    out.push_back(static_cast<std::uint8_t>(value >> 8));
}

void put32(base::Bytes& out, std::uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8)
        out.push_back(static_cast<std::uint8_t>(value >> shift));
}

// Overwrites bytes in place and does not grow the buffer, so `at + 2` must already lie within it.
void set16(base::Bytes& out, std::size_t at, std::uint16_t value) {
    out[at] = static_cast<std::uint8_t>(value);
    out[at + 1] = static_cast<std::uint8_t>(value >> 8);
}

void set32(base::Bytes& out, std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) out[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// Alignment counts from the start of the buffer, which is also the start of the block because the
// root is encoded at offset 0.
void pad4(base::Bytes& out) {
    while (out.size() % 4 != 0) out.push_back(0);
}

// Appends a node and, by recursion, its children to the same buffer: total length, value length,
// type, key, padding, value, children. The total is known only at the end, so its place is held by
// a zero.
void encode(const VersionNode& node, base::Bytes& out) {
    const std::size_t start = out.size();
    put16(out, 0);
    // Text is counted in UTF-16 units with the terminator: "ab" takes 6 bytes and is stated as 3.
    // A group has no value and states 0. A stated length changes this field alone, not the bytes
    // written.
    const std::uint16_t length = node.stated_length.value_or(
        static_cast<std::uint16_t>(node.is_text ? node.value.size() / 2 : node.value.size()));
    put16(out, length);
    put16(out, node.is_text ? 1 : 0);
    for (const char16_t unit : node.key) put16(out, unit);
    put16(out, 0);
    pad4(out);
    out.insert(out.end(), node.value.begin(), node.value.end());
    // Padding comes before a child, not after it. The gap between two siblings thus counts towards
    // the parent's length but not the first sibling's, and no padding trails the last one.
    for (const VersionNode& child : node.children) {
        pad4(out);
        encode(child, out);
    }
    // The field has 16 bits, so a node with its children has to fit in 65535 bytes.
    set16(out, start, static_cast<std::uint16_t>(out.size() - start));
}

}  // namespace

VersionNode version_text(std::u16string key, const std::u16string& value) {
    VersionNode node{.key = std::move(key), .is_text = true};
    for (const char16_t unit : value) put16(node.value, unit);
    put16(node.value, 0);
    return node;
}

VersionNode version_translation(std::uint16_t language, std::uint16_t code_page) {
    VersionNode node{.key = u"Translation", .is_text = false};
    put16(node.value, language);
    put16(node.value, code_page);
    return node;
}

VersionNode version_group(std::u16string key, std::vector<VersionNode> children) {
    return VersionNode{.key = std::move(key), .is_text = true, .children = std::move(children)};
}

base::Bytes encode_version_block(const VersionNode& root) {
    base::Bytes out;
    encode(root, out);
    return out;
}

base::Bytes version_block(std::u16string table_key,
                          const std::vector<std::pair<std::u16string, std::u16string>>& strings,
                          std::optional<std::pair<std::uint16_t, std::uint16_t>> translation) {
    VersionNode root{.key = u"VS_VERSION_INFO", .is_text = false};
    // VS_FIXEDFILEINFO: signature, structure version, then zeros.
    put32(root.value, 0xFEEF04BD);
    put32(root.value, 0x00010000);
    // The fixed value is 52 bytes long: the 8 written above and 44 zeros.
    root.value.resize(52, 0);
    std::vector<VersionNode> values;
    values.reserve(strings.size());
    for (const auto& [name, value] : strings) values.push_back(version_text(name, value));
    root.children.push_back(
        version_group(u"StringFileInfo", {version_group(std::move(table_key), std::move(values))}));
    // Without a translation the whole VarFileInfo group is left out, not stored empty.
    if (translation)
        root.children.push_back(version_group(
            u"VarFileInfo", {version_translation(translation->first, translation->second)}));
    return encode_version_block(root);
}

base::Bytes pe_image(const std::vector<PeResource>& resources, PeFormat format) {
    constexpr std::uint32_t section_rva = 0x1000;
    constexpr std::uint32_t file_alignment = 0x200;
    constexpr std::uint16_t us_english = 0x409;

    // The resource directory: types, then the names of each type, then one
    // language per resource, then the data entries, then the data.
    std::map<std::uint16_t, std::vector<const PeResource*>> by_type;
    // Directory entries must be in ascending order: the map sorts the types, the sort below the
    // ids. The pointers refer to the caller's vector, which stays put during the call.
    for (const PeResource& resource : resources) by_type[resource.type].push_back(&resource);
    for (auto& [type, list] : by_type)
        std::sort(list.begin(), list.end(),
                  [](const PeResource* a, const PeResource* b) { return a->id < b->id; });

    // A directory is a 16-byte header and 8 bytes per entry. Two resources of different types give
    // a root of 32 bytes and 48 bytes of name tables, so the languages start at 80, the data
    // entries at 128 and the data at 160.
    const std::size_t root_size = 16 + 8 * by_type.size();
    std::size_t names_size = 0;
    for (const auto& [type, list] : by_type) names_size += 16 + 8 * list.size();
    const std::size_t languages_at = root_size + names_size;
    const std::size_t entries_at = languages_at + 24 * resources.size();
    const std::size_t data_at = entries_at + 16 * resources.size();

    // The tables get their final size up front, so they can be filled in by offset while resource
    // data is appended behind them.
    base::Bytes rsrc(data_at, 0);
    // Offset 14 holds the number of entries with numeric ids; the count of named entries before it
    // stays zero.
    auto directory = [&](std::size_t at, std::size_t count) { set16(rsrc, at + 14, count); };
    directory(0, by_type.size());
    std::size_t type_at = root_size;
    std::size_t index = 0;
    std::size_t type_number = 0;
    for (const auto& [type, list] : by_type) {
        set32(rsrc, 16 + 8 * type_number, type);
        // The high bit says that the offset leads to another directory. The language entry below
        // leaves it clear, because its offset leads to a data entry.
        set32(rsrc, 16 + 8 * type_number + 4, 0x80000000U | static_cast<std::uint32_t>(type_at));
        directory(type_at, list.size());
        // `i` restarts with each type's table, while `index` runs on across the types, giving each
        // resource its own language directory and data entry.
        for (std::size_t i = 0; i < list.size(); ++i, ++index) {
            const std::size_t language_at = languages_at + 24 * index;
            set32(rsrc, type_at + 16 + 8 * i, list[i]->id);
            set32(rsrc, type_at + 16 + 8 * i + 4,
                  0x80000000U | static_cast<std::uint32_t>(language_at));
            directory(language_at, 1);
            const std::size_t entry_at = entries_at + 16 * index;
            set32(rsrc, language_at + 16, us_english);
            set32(rsrc, language_at + 20, static_cast<std::uint32_t>(entry_at));
            while (rsrc.size() % 8 != 0) rsrc.push_back(0);
            // Unlike the offsets in the directories, this is an address in the loaded image: data
            // at offset 160 is stored as 0x10A0. It is taken after the padding, so that it points
            // at the first data byte.
            set32(rsrc, entry_at, section_rva + static_cast<std::uint32_t>(rsrc.size()));
            set32(rsrc, entry_at + 4, static_cast<std::uint32_t>(list[i]->data.size()));
            rsrc.insert(rsrc.end(), list[i]->data.begin(), list[i]->data.end());
        }
        type_at += 16 + 8 * list.size();
        ++type_number;
    }
    // Taken before the padding: 700 bytes of resources are stated as 700 in memory, while the
    // section takes 1024 in the file.
    const auto rsrc_size = static_cast<std::uint32_t>(rsrc.size());
    while (rsrc.size() % file_alignment != 0) rsrc.push_back(0);

    const bool plus = format == PeFormat::pe32_plus;
    // Both sizes end in 16 data directories of 8 bytes: 112 + 128 and 96 + 128.
    const std::uint16_t optional_size = plus ? 240 : 224;
    base::Bytes out(0x40, 0);
    out[0] = 'M';
    out[1] = 'Z';
    // The field at 0x3C tells where the PE signature starts, here right behind this 64-byte
    // header.
    set32(out, 0x3C, 0x40);
    out.insert(out.end(), {'P', 'E', 0, 0});
    put16(out, plus ? 0x8664 : 0x14C);  // machine
    put16(out, 1);                      // sections
    put32(out, 0);                      // time stamp
    put32(out, 0);
    put32(out, 0);
    put16(out, optional_size);
    put16(out, 0x2022);  // executable, large addresses, DLL
    const std::size_t optional_at = out.size();
    out.resize(optional_at + optional_size, 0);
    set16(out, optional_at, plus ? 0x20B : 0x10B);
    const std::size_t count_at = optional_at + (plus ? 108 : 92);
    set32(out, count_at, 16);
    // Resources are the directory with index 2, after exports and imports, hence two entries of 8
    // bytes to skip.
    const std::size_t resource_entry_at = count_at + 4 + std::size_t{2} * 8;
    set32(out, resource_entry_at, section_rva);
    set32(out, resource_entry_at + 4, rsrc_size);
    // The section table: ".rsrc" only.
    const std::size_t section_at = out.size();
    out.resize(section_at + 40, 0);
    std::copy_n(".rsrc", 5, out.begin() + static_cast<std::ptrdiff_t>(section_at));
    set32(out, section_at + 8, rsrc_size);
    set32(out, section_at + 12, section_rva);
    set32(out, section_at + 16, static_cast<std::uint32_t>(rsrc.size()));
    set32(out, section_at + 20, file_alignment);
    // The section table promises the section at file offset 0x200, so the headers must end before
    // it. With PE32+ they take 64 + 4 + 20 + 240 + 40 = 368 bytes of the 512.
    if (out.size() > file_alignment)
        throw std::logic_error("PE headers outgrew their space");
    out.resize(file_alignment, 0);
    out.insert(out.end(), rsrc.begin(), rsrc.end());
    return out;
}

base::Bytes pe_with_version_block(base::ByteView block, PeFormat format) {
    return pe_image({PeResource{.type = 16, .id = 1, .data = {block.begin(), block.end()}}},
                    format);
}

// Replaces an existing file. A failed open leaves the stream in a failed state, so the check after
// the write reports that case too.
void write_file(const std::string& path, base::ByteView bytes) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    if (!file)
        throw std::runtime_error("cannot write " + path);
}

}  // namespace test_support
