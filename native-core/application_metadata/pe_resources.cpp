/*
 * Reads resources out of a Windows executable, given as a descriptor or as bytes in memory, and
 * decodes its version strings and icons. An image is opened first, which parses its headers and
 * section table; lookups then descend the resource tree by type, name and language to a place in
 * the file, and a separate step copies those bytes out under a size cap. The decoders for version
 * blocks and icon groups work on such copies and no longer need the file. Whatever does not fit
 * the layout ends in an empty result, which the callers pass on.
 */
#include "native-core/application_metadata/pe_resources.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <tuple>

#include "native-core/base/files/fd.hpp"
#include "native-core/base/text.hpp"

namespace application_metadata {

namespace {

// The version block of a file is its version resource number 1.
constexpr std::uint16_t version_resource_id = 1;

// A resource directory entry's high bit: a named entry, or a subdirectory.
constexpr std::uint32_t high_bit = 0x80000000U;

// The first translation key tried, then the fallback (US English, Unicode).
constexpr std::string_view fallback_translation_key = "040904b0";

// Values longer than 160 UTF-16 units plus a terminator are refused before
// any decoding.
constexpr std::size_t max_value_units = max_text_value_bytes + 1;

// Values are little-endian and put together byte by byte, so p needs no alignment. There is no
// bounds check here: the caller must have made sure that two bytes are readable.
std::uint16_t u16_at(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

// The casts come before the shifts because a byte promotes to a signed int, where a high top byte
// shifted by 24 would not fit. Four readable bytes are the caller's duty.
std::uint32_t u32_at(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// Rounds up to the next multiple of four and leaves multiples alone: 30 becomes 32, and 32 stays
// 32.
constexpr std::size_t align4(std::size_t offset) {
    return (offset + 3) & ~static_cast<std::size_t>(3);
}

}  // namespace

// ---- PE image ---------------------------------------------------------------

std::optional<PeImage> PeImage::open(int fd) {
    // The size taken here is the bound for later reads through this descriptor. Pipes and devices
    // are refused because they have no fixed size to check offsets against.
    struct stat info {};
    if (fd < 0 || ::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size < 0)
        return std::nullopt;
    PeImage image;
    // The descriptor is borrowed: nothing here closes it, and later lookups read through it again.
    image.fd_ = fd;
    image.file_size_ = static_cast<std::uint64_t>(info.st_size);
    if (!image.load())
        return std::nullopt;
    return image;
}

std::optional<PeImage> PeImage::open(base::ByteView file) {
    PeImage image;
    // fd_ keeps its default of -1, which is what sends read_at to the memory branch.
    image.memory_ = file;
    image.file_size_ = file.size();
    if (!image.load())
        return std::nullopt;
    return image;
}

// Fills the whole of out or fails; a partial read is not reported as success. The header,
// directory and resource reads of this class pass through here, so this is where offsets meet the
// real file size.
bool PeImage::read_at(std::uint64_t offset, std::span<std::uint8_t> out) const {
    // Subtracting after the first test avoids a sum that could wrap. In a 120-byte file, offset
    // 100 leaves room for 20 bytes, and offset 120 still allows an empty read.
    if (offset > file_size_ || out.size() > file_size_ - offset)
        return false;
    if (fd_ < 0) {
        // An empty span may carry a null pointer, which memcpy must not be given even for zero
        // bytes.
        if (!out.empty())
            std::memcpy(out.data(), memory_.data() + offset, out.size());
        return true;
    }
    // The file shrank or cannot be read: treat it as not following the
    // layout.
    return base::read_at(fd_, offset, out) == out.size();
}

// Follows the headers in file order, since each one gives the place or size of the next: DOS
// header, PE signature with file header, optional header, section table. A broken link in that
// chain fails the load, while absent resources do not.
bool PeImage::load() {
    std::array<std::uint8_t, 64> dos{};
    if (!read_at(0, dos) || dos[0] != 'M' || dos[1] != 'Z')
        return false;
    // The DOS header stores the file offset of the PE signature at 0x3C. It can be any 32-bit
    // value, so it is used only through read_at.
    const std::uint32_t pe_offset = u32_at(&dos[0x3C]);

    std::array<std::uint8_t, 24> headers{};  // signature and file header
    if (!read_at(pe_offset, headers) || std::memcmp(headers.data(), "PE\0\0", 4) != 0)
        return false;
    const std::uint16_t section_count = u16_at(&headers[6]);
    const std::uint16_t optional_size = u16_at(&headers[20]);

    // The size is a 16-bit field, so this allocates at most 65535 bytes before the read is
    // checked.
    std::vector<std::uint8_t> optional(optional_size);
    const std::uint64_t optional_offset = std::uint64_t{pe_offset} + headers.size();
    if (optional_size < 2 || !read_at(optional_offset, optional))
        return false;
    // Offset of the field that counts the data directories. It differs because PE32+ has wider
    // address fields ahead of it; the directories follow the count directly in both forms.
    std::size_t count_at = 0;
    switch (u16_at(optional.data())) {
        case 0x10B:  // PE32
            count_at = 92;
            break;
        case 0x20B:  // PE32+
            count_at = 108;
            break;
        default:
            return false;
    }
    const std::size_t directories_at = count_at + 4;
    std::uint32_t resources_rva = 0;
    std::uint32_t resources_size = 0;
    constexpr std::size_t resource_directory_index = 2;
    // Each directory entry is 8 bytes, an address and a size. For PE32 this gives 96 + 2 * 8 =
    // 112, for PE32+ 112 + 16 = 128.
    const std::size_t resource_entry_at = directories_at + resource_directory_index * 8;
    // Both the stated count and the real header size must cover the resource entry. A PE32 header
    // needs at least 120 bytes for that; a shorter one still loads, but without resources.
    if (count_at + 4 <= optional.size() && u32_at(&optional[count_at]) > resource_directory_index &&
        resource_entry_at + 8 <= optional.size()) {
        resources_rva = u32_at(&optional[resource_entry_at]);
        resources_size = u32_at(&optional[resource_entry_at + 4]);
    }

    // The section table starts right after the optional header, at the size the file header
    // states, with 40 bytes per section. The 16-bit count keeps this buffer below 2.7 MB.
    std::vector<std::uint8_t> table(std::size_t{section_count} * 40);
    if (!read_at(optional_offset + optional_size, table))
        return false;
    sections_.reserve(section_count);
    for (std::size_t i = 0; i < section_count; ++i) {
        const std::uint8_t* s = &table[i * 40];
        sections_.push_back({.virtual_address = u32_at(s + 12),
                             .virtual_size = u32_at(s + 8),
                             .raw_size = u32_at(s + 16),
                             .raw_offset = u32_at(s + 20)});
    }
    // Both fields stay 0 unless address and size are both present, and resource_at takes a zero
    // size as having no resources.
    if (resources_rva != 0 && resources_size != 0) {
        resources_rva_ = resources_rva;
        resources_size_ = resources_size;
    }
    return true;
}

// Translates an address in the loaded image to a file offset. The first section in table order
// that holds the whole range wins. With a section at 0x3000 whose raw data starts at 0x1200,
// address 0x3010 maps to 0x1210. The result is not yet checked against the file size; read_at does
// that.
std::optional<std::uint64_t> PeImage::file_offset_of(std::uint32_t rva,
                                                     std::uint32_t length) const {
    for (const Section& section : sections_) {
        if (rva < section.virtual_address)
            continue;
        // Widened to 64 bits so that adding the length below cannot wrap.
        const std::uint64_t into = rva - section.virtual_address;
        // Only the bytes the file holds count; the rest of a section is
        // zero-filled memory that no resource may point into.
        if (into + length <= section.raw_size)
            return std::uint64_t{section.raw_offset} + into;
    }
    return std::nullopt;
}

// Takes an offset relative to the start of the resource directory, the form used by links inside
// the tree and by name offsets. Addresses in data entries are relative to the image instead and go
// straight to file_offset_of.
std::optional<std::uint64_t> PeImage::resource_at(std::uint32_t offset,
                                                  std::uint64_t length) const {
    if (resources_size_ == 0)
        return std::nullopt;
    const std::uint64_t rva = std::uint64_t{resources_rva_} + offset;
    // The sum is tested in 64 bits before it is narrowed; otherwise a large offset could wrap
    // round to a low address that some section holds.
    if (rva + length > UINT32_MAX)
        return std::nullopt;
    return file_offset_of(static_cast<std::uint32_t>(rva), static_cast<std::uint32_t>(length));
}

// Reads one directory of the tree, whatever its level: a 16-byte header, then 8 bytes per entry. A
// directory with no entries gives an empty list, which is different from the empty optional of an
// unreadable one.
std::optional<std::vector<PeImage::DirectoryEntry>> PeImage::directory_entries(
    std::uint32_t offset) const {
    if (offset > resources_size_)
        return std::nullopt;
    std::array<std::uint8_t, 16> head{};
    const auto head_at = resource_at(offset, head.size());
    if (!head_at || !read_at(*head_at, head))
        return std::nullopt;
    // The header counts named and numbered entries separately, and they follow one another in a
    // single array. Two 16-bit counts add up to at most 131070 entries, about 1 MB.
    const std::size_t count = std::size_t{u16_at(&head[12])} + u16_at(&head[14]);
    std::vector<std::uint8_t> raw(count * 8);
    // Maps header and entries as one range, so the entries must lie in the same section as their
    // header and can be read at a fixed distance from it.
    const auto raw_at = resource_at(offset, head.size() + raw.size());
    if (!raw_at || !read_at(*raw_at + head.size(), raw))
        return std::nullopt;
    std::vector<DirectoryEntry> entries(count);
    for (std::size_t i = 0; i < count; ++i)
        entries[i] = {.name = u32_at(&raw[i * 8]), .target = u32_at(&raw[i * 8 + 4])};
    return entries;
}

// Turns the raw name field into a form that can be compared. The high bit marks an offset to a
// counted UTF-16 string; without it the field is the number itself, which must fit 16 bits.
std::optional<ResourceName> PeImage::entry_name(const DirectoryEntry& entry) const {
    if ((entry.name & high_bit) == 0) {
        if (entry.name > 0xFFFF)
            return std::nullopt;
        return ResourceName{.id = static_cast<std::uint16_t>(entry.name), .text = {}};
    }
    const std::uint32_t offset = entry.name & ~high_bit;
    std::array<std::uint8_t, 2> length{};
    const auto length_at = resource_at(offset, length.size());
    if (!length_at || !read_at(*length_at, length))
        return std::nullopt;
    // The string begins with its length in UTF-16 units, not bytes, and has no terminator to look
    // for. A length of 5 means 10 bytes after the 2-byte count.
    std::vector<std::uint8_t> raw(std::size_t{u16_at(length.data())} * 2);
    const auto raw_at = resource_at(offset, length.size() + raw.size());
    if (!raw_at || !read_at(*raw_at + length.size(), raw))
        return std::nullopt;
    ResourceName name;
    for (std::size_t i = 0; i < raw.size(); i += 2)
        name.text.push_back(static_cast<char16_t>(u16_at(&raw[i])));
    return name;
}

// Looks the type up in the root directory and returns the offset of its name directory, with the
// high bit removed. Custom types with text names cannot match, since their name field has the high
// bit set and so exceeds 16 bits.
std::optional<std::uint32_t> PeImage::subdirectory(std::uint16_t type) const {
    const auto types = directory_entries(0);
    if (!types)
        return std::nullopt;
    for (const DirectoryEntry& entry : *types) {
        if (entry.name == type)
            return (entry.target & high_bit) != 0 ? std::optional(entry.target & ~high_bit)
                                                  : std::nullopt;
    }
    return std::nullopt;
}

std::vector<ResourceName> PeImage::resource_names(std::uint16_t type) const {
    std::vector<ResourceName> names;
    const auto directory = subdirectory(type);
    if (!directory)
        return names;
    const auto entries = directory_entries(*directory);
    if (!entries)
        return names;
    for (const DirectoryEntry& entry : *entries) {
        // An entry whose name cannot be read is left out, and the others are still listed.
        if (auto name = entry_name(entry))
            names.push_back(std::move(*name));
    }
    return names;
}

// Walks the three levels type, name and language, then reads the data entry behind the language.
// The first entry whose name matches decides: if its branch is broken, the search gives nothing
// and does not go on to a later duplicate.
std::optional<ResourceData> PeImage::find_resource(std::uint16_t type,
                                                   const ResourceName& name) const {
    const auto directory = subdirectory(type);
    if (!directory)
        return std::nullopt;
    const auto entries = directory_entries(*directory);
    if (!entries)
        return std::nullopt;
    for (const DirectoryEntry& entry : *entries) {
        // An unreadable name is an empty optional, which compares unequal to a real name, so that
        // entry is passed over.
        if (entry_name(entry) != name)
            continue;
        if ((entry.target & high_bit) == 0)
            return std::nullopt;
        const auto languages = directory_entries(entry.target & ~high_bit);
        // The high bit must be clear here, because the language level is the last one and has to
        // point at a data entry, not at a further directory.
        if (!languages || languages->empty() || ((*languages)[0].target & high_bit) != 0)
            return std::nullopt;
        std::array<std::uint8_t, 16> data_entry{};
        const auto entry_at = resource_at((*languages)[0].target, data_entry.size());
        if (!entry_at || !read_at(*entry_at, data_entry))
            return std::nullopt;
        const std::uint32_t data_rva = u32_at(&data_entry[0]);
        const std::uint32_t data_size = u32_at(&data_entry[4]);
        // The data address is relative to the image, unlike the offsets met on the way here, so
        // resource_at would add the directory's address a second time.
        const auto data_at = file_offset_of(data_rva, data_size);
        if (!data_at)
            return std::nullopt;
        return ResourceData{.file_offset = *data_at, .size = data_size};
    }
    return std::nullopt;
}

std::optional<base::Bytes> PeImage::read_resource(const ResourceData& data,
                                                  std::size_t max_bytes) const {
    // The cap is applied before the allocation, since the size comes from the file and can claim
    // up to 4 GB.
    if (data.size == 0 || data.size > max_bytes)
        return std::nullopt;
    base::Bytes bytes(data.size);
    if (!read_at(data.file_offset, bytes))
        return std::nullopt;
    return bytes;
}

// ---- version block ----------------------------------------------------------

namespace {

// Takes the optional so that the result of PeImage::open can be passed in directly. The block
// returned is a copy, so it outlives the image and its descriptor.
std::optional<base::Bytes> version_block_of(const std::optional<PeImage>& image) {
    if (!image)
        return std::nullopt;
    const auto data = image->find_resource(resource_type_version,
                                           ResourceName{.id = version_resource_id, .text = {}});
    if (!data)
        return std::nullopt;
    return image->read_resource(*data, max_version_block_bytes);
}

}  // namespace

std::optional<base::Bytes> read_version_block(int fd) {
    return version_block_of(PeImage::open(fd));
}

std::optional<base::Bytes> read_version_block(const std::filesystem::path& path) {
    // Not blocking on a FIFO: only a regular file is read at all.
    const base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (fd.get() < 0)
        return std::nullopt;
    return read_version_block(fd.get());
}

std::optional<base::Bytes> read_version_block(base::ByteView file) {
    return version_block_of(PeImage::open(file));
}

namespace {

// One node of a version block: a length, a value length, a type, a
// NUL-terminated UTF-16 key, then the value and the children, each
// starting on a 4-byte boundary of the block.
struct VersionNode {
    std::size_t start = 0;
    std::size_t end = 0;           // the node's own length, cut at its parent's end
    std::size_t next_sibling = 0;  // where the next node would start
    std::size_t key_offset = 0;
    std::size_t key_units = 0;  // without the terminator
    VersionValue value;
    std::size_t children = 0;
};

// Reads the node at start without going past limit, the end of the parent or of the block. Since
// end is cut to limit, nested nodes stay inside the block. Example: a node at 0 with the 11-unit
// key ProductName has its key at 6 and the terminator at 28, so its value starts at align4(30) =
// 32; a text value of 6 units puts the children at 44.
std::optional<VersionNode> read_node(base::ByteView block, std::size_t start, std::size_t limit) {
    constexpr std::size_t header = 6;
    if (start > limit || limit - start < header)
        return std::nullopt;
    const std::uint16_t length = u16_at(&block[start]);
    // A length below the header size would let next_sibling stay at start, and a walk over the
    // siblings would not end.
    if (length < header)
        return std::nullopt;
    VersionNode node;
    node.start = start;
    node.end = std::min(start + length, limit);
    node.next_sibling = align4(start + length);
    node.key_offset = start + header;
    std::size_t at = node.key_offset;
    for (;;) {
        // Checked before each unit is read, so a key without a terminator ends the scan at the
        // node's end.
        if (at + 2 > node.end)
            return std::nullopt;
        if (u16_at(&block[at]) == 0)
            break;
        at += 2;
    }
    node.key_units = (at - node.key_offset) / 2;
    const std::uint16_t value_length = u16_at(&block[start + 2]);
    node.value.is_text = u16_at(&block[start + 4]) == 1;
    node.value.offset = align4(at + 2);
    node.value.length = value_length;
    // The stored value length counts UTF-16 units for text and bytes for binary data, so text is
    // doubled to find where the children begin.
    const std::size_t value_bytes =
        node.value.is_text ? std::size_t{value_length} * 2 : std::size_t{value_length};
    // Neither the value nor this offset is compared with end. A children offset at or past end
    // simply means that the walk in find_version_value finds no child.
    node.children = align4(node.value.offset + value_bytes);
    return node;
}

// The unit counts are compared first, so a key that merely begins with part does not match. Units
// above 0x7F are refused before the narrowing cast, which could otherwise turn them into an ASCII
// letter.
bool key_equals(base::ByteView block, const VersionNode& node, std::string_view part) {
    if (node.key_units != part.size())
        return false;
    for (std::size_t i = 0; i < part.size(); ++i) {
        const std::uint16_t unit = u16_at(&block[node.key_offset + i * 2]);
        if (unit > 0x7F || base::ascii_lower(static_cast<char>(unit)) != base::ascii_lower(part[i]))
            return false;
    }
    return true;
}

// Strict UTF-16 to UTF-8: an unpaired surrogate refuses the whole text.
std::optional<std::string> utf8_from_utf16(std::span<const std::uint16_t> units) {
    const auto characters = base::decode_utf16(units);
    if (!characters)
        return std::nullopt;
    return base::encode_utf8(*characters);
}

}  // namespace

// Goes down one level per path part, and node holds the match so far. An empty path or one of
// separators alone returns the root's own value. There is no backtracking: the first child with a
// matching key is entered, and a later sibling with the same key is not tried.
std::optional<VersionValue> find_version_value(base::ByteView block, std::string_view path) {
    auto node = read_node(block, 0, block.size());
    if (!node)
        return std::nullopt;
    while (!path.empty()) {
        const std::size_t part_start = path.find_first_not_of('\\');
        if (part_start == std::string_view::npos)
            break;
        path.remove_prefix(part_start);
        // find gives npos for the last part; taking the minimum turns that into the rest of the
        // path.
        const std::size_t part_end = std::min(path.find('\\'), path.size());
        const std::string_view part = path.substr(0, part_end);
        path.remove_prefix(part_end);

        std::optional<VersionNode> found;
        // Each child is at least a header long, so the walk always moves on.
        for (std::size_t at = node->children; at < node->end;) {
            auto child = read_node(block, at, node->end);
            // An unreadable child ends the walk, because the place of the next sibling is known
            // only from this one's length.
            if (!child)
                break;
            if (key_equals(block, *child, part)) {
                found = child;
                break;
            }
            at = child->next_sibling;
        }
        if (!found)
            return std::nullopt;
        node = found;
    }
    return node->value;
}

std::optional<std::string> first_translation_key(base::ByteView block) {
    const auto value = find_version_value(block, "\\VarFileInfo\\Translation");
    // The offset is tested first so that the subtraction cannot wrap; together the tests leave
    // four readable bytes at the value.
    if (!value || value->offset >= block.size() || value->length < 4 ||
        block.size() - value->offset < 4)
        return std::nullopt;
    // Two little-endian 16-bit numbers: the bytes 09 04 b0 04 give 0x0409 and 0x04b0, hence the
    // key 040904b0.
    const std::uint16_t language = u16_at(&block[value->offset]);
    const std::uint16_t code_page = u16_at(&block[value->offset + 2]);
    return fmt::format("{:04x}{:04x}", language, code_page);
}

std::optional<std::string> query_version_value(std::span<const std::string> translation_keys,
                                               std::string_view name, base::ByteView block) {
    for (const std::string& key : translation_keys) {
        const std::string path = fmt::format("\\StringFileInfo\\{}\\{}", key, name);
        const auto value = find_version_value(block, path);
        // Dividing the remaining bytes by two compares in units. With 20 bytes left, a length of
        // 10 passes and 11 moves on to the next key.
        if (!value || value->length < 1 || value->length > max_value_units ||
            value->offset > block.size() || (block.size() - value->offset) / 2 < value->length)
            continue;
        std::vector<std::uint16_t> units;
        for (std::size_t i = 0; i < value->length; ++i) {
            const std::uint16_t unit = u16_at(&block[value->offset + i * 2]);
            // The stored length may include the terminator or padding after it, so the text ends
            // at the first zero unit.
            if (unit == 0)
                break;
            units.push_back(unit);
        }
        const auto text = utf8_from_utf16(units);
        if (!text)
            continue;
        if (auto cleaned = clean_text_value(*text))
            return cleaned;
    }
    return std::nullopt;
}

VersionStrings read_version_strings(base::ByteView block) {
    std::vector<std::string> keys;
    if (auto first = first_translation_key(block))
        keys.push_back(std::move(*first));
    // The fallback goes last, so the file's own translation has priority. When both are the same
    // key, the second try merely repeats the first. Fields are looked up separately, so one may
    // come from each key.
    keys.emplace_back(fallback_translation_key);
    return VersionStrings{
        .product = query_version_value(keys, "ProductName", block),
        .company = query_version_value(keys, "CompanyName", block),
        .product_version = query_version_value(keys, "ProductVersion", block),
        .file_description = query_version_value(keys, "FileDescription", block),
    };
}

std::optional<std::vector<IconGroupEntry>> parse_icon_group(base::ByteView group) {
    constexpr std::size_t header = 6;
    constexpr std::size_t entry_bytes = 14;
    if (group.size() < header || u16_at(&group[0]) != 0 || u16_at(&group[2]) != 1)
        return std::nullopt;
    const std::size_t count = u16_at(&group[4]);
    // The count has 16 bits, so the product cannot overflow. Two entries need 6 + 28 = 34 bytes;
    // extra bytes after the entries are accepted. Refusing a zero count means a returned list is
    // not empty.
    if (count == 0 || header + count * entry_bytes > group.size())
        return std::nullopt;
    std::vector<IconGroupEntry> entries;
    entries.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t* p = &group[header + i * entry_bytes];
        const auto side = [](std::uint8_t stored) { return stored == 0 ? 256U : stored; };
        entries.push_back({.width = side(p[0]),
                           .height = side(p[1]),
                           .bit_count = u16_at(p + 6),
                           .id = u16_at(p + 12)});
    }
    return entries;
}

std::optional<IconGroupEntry> closest_icon_entry(std::span<const IconGroupEntry> entries,
                                                 std::uint32_t side) {
    std::optional<IconGroupEntry> best;
    const auto distance = [side](const IconGroupEntry& e) {
        const std::uint32_t larger = std::max(e.width, e.height);
        return larger > side ? larger - side : side - larger;
    };
    for (const IconGroupEntry& e : entries) {
        if (!best) {
            best = e;
            continue;
        }
        // The sides and depths are swapped between the two tuples, so that a plain less-than
        // prefers the smaller distance but the larger side and depth. For a wanted side of 48,
        // entries of 32 and 64 are both 16 away; (16, 32) is less than (16, 64), so 64 wins. Full
        // ties keep the earlier entry.
        const auto mine =
            std::tuple(distance(e), std::max(best->width, best->height), best->bit_count);
        const auto theirs = std::tuple(distance(*best), std::max(e.width, e.height), e.bit_count);
        // Smaller distance wins; then the larger side, then the deeper colour.
        if (mine < theirs)
            best = e;
    }
    return best;
}

// Needs two lookups: the group resource lists the images with their sizes, and the number in the
// chosen entry then names the icon resource that holds the picture. If that one is missing or too
// large, the next closest entry is not tried.
std::optional<base::Bytes> read_group_icon(const PeImage& image, std::uint32_t side) {
    const auto groups = image.resource_names(resource_type_group_icon);
    if (groups.empty())
        return std::nullopt;
    const auto group_data = image.find_resource(resource_type_group_icon, groups.front());
    if (!group_data)
        return std::nullopt;
    const auto group = image.read_resource(*group_data, max_icon_group_bytes);
    if (!group)
        return std::nullopt;
    const auto entries = parse_icon_group(*group);
    if (!entries)
        return std::nullopt;
    const auto chosen = closest_icon_entry(*entries, side);
    if (!chosen)
        return std::nullopt;
    const auto data = image.find_resource(resource_type_icon, ResourceName{chosen->id, {}});
    if (!data)
        return std::nullopt;
    return image.read_resource(*data, max_icon_image_bytes);
}

std::optional<base::Bytes> read_group_icon(const std::filesystem::path& path, std::uint32_t side) {
    // Without O_NONBLOCK, opening a FIFO would wait for a writer; PeImage::open then refuses what
    // is not a regular file. The descriptor must stay open until the icon is read, because the
    // image reads through it.
    const base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (fd.get() < 0)
        return std::nullopt;
    const auto image = PeImage::open(fd.get());
    if (!image)
        return std::nullopt;
    return read_group_icon(*image, side);
}

}  // namespace application_metadata
