/*
 * Derives stable SHA-256 keys for applications by writing selected values into a compact JSON
 * array and hashing its text. The metadata digest names an application by what it declares, so
 * copies in different folders share it. The local-file identifier hashes that digest together with
 * the file's location, size and write time. The choice between them reads an identifier stored in
 * the record earlier and never touches the disk.
 */
#include "native-core/application_metadata/identity.hpp"

#include <sys/stat.h>

#include <system_error>

#include "native-core/base/bytes.hpp"
#include "native-core/base/strict_json.hpp"
#include "native-core/base/text.hpp"

namespace application_metadata {

namespace {

// The identity scheme's version, the first value of the digest's array.
constexpr int identity_scheme = 1;

// This text leads the local-file array where the metadata digest's array has a number, so the two
// kinds of hashed text can never coincide.
constexpr std::string_view local_file_scheme = "local-file-v1";

// Only the ends are trimmed; blanks inside the text stay and count towards the digest.
std::string normalised(std::string_view text) {
    return base::to_lower_full(base::trim_white_space(text));
}

// Null keeps the field's place in the array and differs from an empty text, which is written as
// "".
void write_normalised(strict_json::Writer& out, const std::optional<std::string>& text) {
    if (text)
        out.string(normalised(*text));
    else
        out.null();
}

std::string sha256_hex(std::string_view text) {
    const base::Sha256Digest digest = base::sha256(text);
    return base::to_lower_hex(digest);
}

}  // namespace

std::string identity_digest(const Metadata& metadata) {
    strict_json::Writer out;
    out.begin_array();
    // The order and form of these values are part of the key: any change gives every application a
    // different digest, and comparisons with earlier ones fail.
    out.number(identity_scheme);
    out.string(metadata.platform);
    out.string(normalised(metadata.executable));
    write_normalised(out, metadata.product);
    write_normalised(out, metadata.publisher);
    write_normalised(out, metadata.bundle_id);
    write_normalised(out, metadata.app_version);
    out.end_array();
    return sha256_hex(out.text());
}

std::optional<std::string> application_identity(const Metadata& metadata) {
    // The platform is compared exactly. A Windows record lacking product or publisher falls
    // through to its identifier even when it has a bundle id.
    if (metadata.platform == "windows") {
        if (metadata.product && metadata.publisher)
            return identity_digest(metadata);
    } else if (metadata.bundle_id) {
        return identity_digest(metadata);
    }
    return metadata.identifier;
}

std::optional<std::string> local_file_identifier(const std::filesystem::path& path,
                                                 const Metadata& metadata) {
    // The canonical path names the file itself: absolute, with every link
    // and "." or ".." resolved.
    std::error_code error;
    const std::filesystem::path canonical = std::filesystem::canonical(path, error);
    if (error)
        return std::nullopt;
    struct stat info {};
    if (::stat(canonical.c_str(), &info) != 0 || S_ISDIR(info.st_mode))
        return std::nullopt;
    // The path was resolved a moment ago; a link put there since is not the
    // file that was described.
    struct stat entry {};
    if (::lstat(canonical.c_str(), &entry) != 0 || S_ISLNK(entry.st_mode))
        return std::nullopt;
    // Both values are cast to unsigned below, where a negative one would wrap to a huge number: -1
    // would become 18446744073709551615.
    if (info.st_mtim.tv_sec < 0 || info.st_size < 0)
        return std::nullopt;
    const std::string& text = canonical.native();
    if (!base::is_valid_utf8(text))
        return std::nullopt;

    strict_json::Writer out;
    out.begin_array();
    out.string(local_file_scheme);
    // The digest leaves `identifier` out, so the result is the same whether or not the record
    // already carries one.
    out.string(identity_digest(metadata));
    out.string(text);
    out.number(static_cast<std::uint64_t>(info.st_size));
    out.number(static_cast<std::uint64_t>(info.st_mtim.tv_sec));
    out.number(static_cast<std::uint64_t>(info.st_mtim.tv_nsec));
    out.end_array();
    return sha256_hex(out.text());
}

}  // namespace application_metadata
