// Our reader of the resources inside Windows executables (PE images): the
// resource directory of the `.rsrc` data, the version-information block
// that names a product, its company and its version, and the lookup of one
// value inside that block the way Windows' VerQueryValueW walks it.
//
// Executables are outside input. Every offset and size read from the file
// is checked against the file before it is used, sizes are capped before
// anything is allocated, and a file that does not follow the layout gives
// nothing; nothing here reports an error or logs.
//
// Threads: reading a file is blocking work for the blocking pool; reading a
// block already in memory is pure. A `PeImage` keeps no state beyond its
// headers and is not shared between threads. No locks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "native-core/application_metadata/metadata.hpp"
#include "native-core/base/bytes.hpp"

namespace application_metadata {

// Larger version blocks are ignored rather than read.
inline constexpr std::size_t max_version_block_bytes = 262144;

// Resource types by number.
inline constexpr std::uint16_t resource_type_icon = 3;
inline constexpr std::uint16_t resource_type_group_icon = 14;
inline constexpr std::uint16_t resource_type_version = 16;

// The name of a resource under its type: a number or a UTF-16 text.
struct ResourceName {
    std::optional<std::uint16_t> id;  // present for a numbered resource
    std::u16string text;              // the name of a named resource

    friend bool operator==(const ResourceName&, const ResourceName&) = default;
};

// Where one resource's bytes lie in the file.
struct ResourceData {
    std::uint64_t file_offset = 0;
    std::uint32_t size = 0;
};

// The headers of a PE image and the way to its resource directory. It
// reads through a descriptor that the caller owns, or from bytes the
// caller holds; either must outlive the image.
class PeImage {
  public:
    // Nothing when the file is not a PE image (no "MZ" and "PE" signatures,
    // an unknown optional header, sections that do not fit). An image
    // without resources opens and has none.
    static std::optional<PeImage> open(int fd);
    static std::optional<PeImage> open(base::ByteView file);

    // The names under one resource type, in directory order (named entries
    // first, then numbers ascending, as the directory stores them).
    std::vector<ResourceName> resource_names(std::uint16_t type) const;

    // The first language of the resource (type, name): numbers compare
    // exactly, texts as the directory stores them.
    std::optional<ResourceData> find_resource(std::uint16_t type, const ResourceName& name) const;

    // The resource's bytes when it has 1 to `max_bytes` bytes, all inside
    // the file.
    std::optional<base::Bytes> read_resource(const ResourceData& data, std::size_t max_bytes) const;

  private:
    struct Section {
        std::uint32_t virtual_address = 0;
        std::uint32_t virtual_size = 0;
        std::uint32_t raw_size = 0;
        std::uint32_t raw_offset = 0;
    };
    struct DirectoryEntry {
        std::uint32_t name = 0;    // a number, or the high bit and a name offset
        std::uint32_t target = 0;  // a data entry, or the high bit and a directory offset
    };

    PeImage() = default;
    bool load();
    bool read_at(std::uint64_t offset, std::span<std::uint8_t> out) const;
    std::optional<std::uint64_t> file_offset_of(std::uint32_t rva, std::uint32_t length) const;
    std::optional<std::uint64_t> resource_at(std::uint32_t offset, std::uint64_t length) const;
    std::optional<std::vector<DirectoryEntry>> directory_entries(std::uint32_t offset) const;
    std::optional<ResourceName> entry_name(const DirectoryEntry& entry) const;
    std::optional<std::uint32_t> subdirectory(std::uint16_t type) const;

    int fd_ = -1;
    base::ByteView memory_;
    std::uint64_t file_size_ = 0;
    std::vector<Section> sections_;
    std::uint32_t resources_rva_ = 0;   // where the resource directory is mapped
    std::uint32_t resources_size_ = 0;  // 0: the image has no resources
};

// The version-information block (the VS_VERSIONINFO resource, number 1) of
// a PE file: nothing when there is none or it is empty or larger than
// `max_version_block_bytes`. The descriptor stays the caller's.
std::optional<base::Bytes> read_version_block(int fd);
std::optional<base::Bytes> read_version_block(const std::filesystem::path& path);
std::optional<base::Bytes> read_version_block(base::ByteView file);

// A value in a version block, where the block's own lengths place it:
// `offset` from the start of the block, `length` in UTF-16 units for a
// text value and in bytes for a binary one. The place may lie partly or
// wholly past the end of the block; callers check it before reading.
struct VersionValue {
    std::size_t offset = 0;
    std::size_t length = 0;
    bool is_text = false;
};

// Looks a value up by its path, for example "\VarFileInfo\Translation" or
// "\StringFileInfo\040904b0\ProductName": each part names a child of the
// node before it, compared without regard to ASCII case; "\" is the root.
std::optional<VersionValue> find_version_value(base::ByteView block, std::string_view path);

// The first translation's key ("040904b0": language then code page, each
// as four lower-case hexadecimal digits) when the block's
// "\VarFileInfo\Translation" holds at least one entry inside the block.
std::optional<std::string> first_translation_key(base::ByteView block);

// ProductName, CompanyName, ProductVersion and FileDescription, each tried
// under the first translation's key and then under "040904b0".
VersionStrings read_version_strings(base::ByteView block);

// One value, tried under each key in order; the first key whose value is
// 1 to 161 UTF-16 units inside the block, decodes strictly up to its first
// U+0000 and survives `clean_text_value` wins.
std::optional<std::string> query_version_value(std::span<const std::string> translation_keys,
                                               std::string_view name, base::ByteView block);

// Icon resources. A group (type 14) lists the images of one icon, each
// stored as an icon resource (type 3) of its own: a PNG picture or a
// device-independent bitmap with its mask.
inline constexpr std::size_t max_icon_group_bytes = 65536;
inline constexpr std::size_t max_icon_image_bytes = 1'048'576;

// One image as its group lists it. A stored side of 0 means 256.
struct IconGroupEntry {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint16_t bit_count = 0;
    std::uint16_t id = 0;  // the number of its icon resource

    friend bool operator==(const IconGroupEntry&, const IconGroupEntry&) = default;
};

// The entries of a group's bytes (a header of reserved 0, type 1 and a
// count, then 14 bytes per entry); nothing when the header is wrong or the
// entries do not fit.
std::optional<std::vector<IconGroupEntry>> parse_icon_group(base::ByteView group);

// The entry whose larger side is closest to `side`; on a tie the larger
// image, then the deeper colour, then the first listed.
std::optional<IconGroupEntry> closest_icon_entry(std::span<const IconGroupEntry> entries,
                                                 std::uint32_t side);

// The bytes of the image closest to `side` in the image's first icon group
// (in resource order); nothing when there is no group, it is unreadable or
// the image is missing or larger than `max_icon_image_bytes`.
std::optional<base::Bytes> read_group_icon(const PeImage& image, std::uint32_t side);
// The same for the executable at `path` (a regular file only).
std::optional<base::Bytes> read_group_icon(const std::filesystem::path& path, std::uint32_t side);

}  // namespace application_metadata
