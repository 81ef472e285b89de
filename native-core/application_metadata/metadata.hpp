// What a running application's executable says about itself: the
// `Metadata` record that game recognition carries with every running
// application, read from the executable's file name and version resource.
//
// Callers: process evidence (under the launcher scan's mutex), the
// background host and the foreground confirmation, always on blocking-pool
// threads: reading an executable opens and reads files and the process
// list. `clean_text_value` is pure and may run anywhere. No locks of ours.
//
// Nothing here reports an error: a missing or unreadable file, a missing or
// malformed version resource, an oversized or unusable value all end in an
// absent value or no record.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace platform {
class ProcessSource;
}

namespace application_metadata {

struct RiotSources;

// The longest text kept from a file name or a version string, in bytes.
inline constexpr std::size_t max_text_value_bytes = 160;

// In-memory flags that game recognition keeps with a process. Reading
// leaves them false and they are never serialised.
struct MetadataState {
    bool lookup_eligible = false;  // the first report flag
    bool report = false;           // the second report flag
    bool reserved = false;

    friend bool operator==(const MetadataState&, const MetadataState&) = default;
};

struct Metadata {
    std::uint8_t version = 1;
    std::string platform = "windows";
    std::string executable;                  // the cleaned file name; the path is not kept
    std::optional<std::string> product;      // ProductName
    std::optional<std::string> publisher;    // CompanyName
    std::optional<std::string> bundle_id;    // another platform's bundle identifier
    std::optional<std::string> app_version;  // ProductVersion
    std::optional<std::string> identifier;   // the local-file identifier, see identity.hpp
    std::optional<std::string> description;  // FileDescription
    MetadataState state;

    // The record as the service's classifier reads it: "version",
    // "platform", "executable", "product", "publisher", "bundleId" and
    // "appVersion", in that order, an absent text as null. The identifier,
    // the description and the state stay on this machine.
    nlohmann::ordered_json serialize() const;

    friend bool operator==(const Metadata&, const Metadata&) = default;
};

// The four texts of a version resource that the record keeps, each cleaned.
struct VersionStrings {
    std::optional<std::string> product;           // ProductName
    std::optional<std::string> company;           // CompanyName
    std::optional<std::string> product_version;   // ProductVersion
    std::optional<std::string> file_description;  // FileDescription

    friend bool operator==(const VersionStrings&, const VersionStrings&) = default;
};

// A running process as the process list reported it. `expected_identity`
// is used only by the foreground confirmation.
struct ProcessKey {
    std::string process_name;      // the image name, UTF-8
    std::uint64_t start_time = 0;  // seconds since 1970-01-01 UTC
    std::uint32_t pid = 0;
    std::string expected_identity;
};

// White space (Unicode White_Space) collapsed to single blanks and trimmed;
// kept only when the result has 1 to 160 bytes and no character below
// U+0020, in U+007F..U+009F, or "/", ":" or "\". Text that is not UTF-8 is
// refused as well.
std::optional<std::string> clean_text_value(std::string_view text);

// Reads the executable at `path` into a record. No record when the path has
// no file name or the file name is not UTF-8 or fails the cleaning rule.
// The version strings come from the file's PE version resource (absent for
// any other file, such as an ELF program); when the product or the
// publisher is absent the record carries the file's local-file identifier
// when one can be computed.
//
// Two Teamfight Tactics executables are special (riot.hpp): the gameplay
// executable gets a record only when it is the genuine, signed file of an
// installed product (its version strings then come from that check), and
// TFTClient.exe gets none when its ProductName or FileDescription is
// "BootstrapPackagedGame" or it is the client of an installed product.
std::optional<Metadata> read_executable_metadata(const std::filesystem::path& path);
std::optional<Metadata> read_executable_metadata(const std::filesystem::path& path,
                                                 const RiotSources& riot);

// Describes a running process: a fresh process list refreshed for the one
// pid must show it with exactly `key.start_time` and `key.process_name`
// (byte for byte), so a pid that the system has handed to another program
// gives nothing; then its executable, when known, is read as above.
std::optional<Metadata> describe_process(const ProcessKey& key);
std::optional<Metadata> describe_process(const ProcessKey& key, platform::ProcessSource& source);

// The foreground process as the window system reports it now: its pid, 0
// when there is none (or no display).
using ForegroundProbe = std::function<std::uint32_t()>;

// Confirms that the foreground application is still the one a lookup was
// made for: the foreground pid must be `key.pid` before and after the
// process is described, and the description's identity (the chosen one, else
// the digest) must equal `key.expected_identity` byte for byte. Blocking:
// runs on the blocking pool.
bool describe_process_task(const ProcessKey& key);
bool describe_process_task(const ProcessKey& key, const ForegroundProbe& foreground,
                           platform::ProcessSource& source);

}  // namespace application_metadata
