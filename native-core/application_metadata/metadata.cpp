/*
 * Builds the description of an executable from its file name and version strings, and checks that
 * a running process still matches an earlier description. Reading cleans the file name first,
 * takes the strings from either the gameplay check or the version block, and adds a file-bound
 * identifier when product or publisher is missing. Describing a process looks its pid up in a new
 * process list before its file is read. The foreground confirmation wraps this in two foreground
 * checks and compares identities in between.
 */
#include "native-core/application_metadata/metadata.hpp"

#include <array>
#include <nlohmann/json.hpp>

#include "native-core/application_metadata/identity.hpp"
#include "native-core/application_metadata/pe_resources.hpp"
#include "native-core/application_metadata/riot.hpp"
#include "native-core/base/text.hpp"
#include "native-core/launcher_libraries/riot_products.hpp"
#include "native-core/platform/foreground_window.hpp"
#include "native-core/platform/process_list.hpp"

namespace application_metadata {

namespace {

// Decodes the character at the start of well-formed UTF-8 `text` and
// returns its length in bytes.
std::size_t decode_utf8(std::string_view text, char32_t& c) {
    // The cast matters where `char` is signed: bytes from 0x80 up would be negative and pass for
    // ASCII.
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(0);
    if (lead < 0x80) {
        c = lead;
        return 1;
    }
    const std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    // The mask keeps the lead byte's payload bits, 5, 4 or 3 for lengths 2, 3 and 4. For the bytes
    // C3 A9 the length is 2 and the mask 0x1F, leaving 3; then (3 << 6) | 0x29 gives U+00E9.
    c = lead & (0xFF >> (length + 1));
    for (std::size_t i = 1; i < length; ++i) c = (c << 6) | (byte(i) & 0x3F);
    return length;
}

constexpr std::string_view bootstrap_name = "BootstrapPackagedGame";

// Tabs, line breaks and U+0085 fall in these ranges too, but the caller tests for white space
// first, so they become blanks instead of causing a refusal.
bool is_refused_character(char32_t c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == U'/' || c == U':' || c == U'\\';
}

}  // namespace

nlohmann::ordered_json Metadata::serialize() const {
    const auto text_or_null = [](const std::optional<std::string>& text) {
        return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
    };
    // The ordered JSON type keeps the keys as inserted; the plain one would sort them by name.
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["version"] = version;
    out["platform"] = platform;
    out["executable"] = executable;
    out["product"] = text_or_null(product);
    out["publisher"] = text_or_null(publisher);
    out["bundleId"] = text_or_null(bundle_id);
    out["appVersion"] = text_or_null(app_version);
    return out;
}

std::optional<std::string> clean_text_value(std::string_view text) {
    if (!base::is_valid_utf8(text))
        return std::nullopt;
    std::string cleaned;
    bool pending_blank = false;
    while (!text.empty()) {
        char32_t c = 0;
        const std::size_t length = decode_utf8(text, c);
        if (base::is_white_space(c)) {
            // A blank is only remembered here and written before the next visible character.
            // Leading and trailing white space therefore never reaches the result: " A \t B "
            // becomes "A B".
            pending_blank = !cleaned.empty();
        } else {
            if (is_refused_character(c))
                return std::nullopt;
            if (pending_blank)
                cleaned += ' ';
            pending_blank = false;
            cleaned.append(text.substr(0, length));
            // Overlong text is refused, not cut. Exactly 160 bytes pass, collapsed blanks
            // included, and checking inside the loop stops early on huge input.
            if (cleaned.size() > max_text_value_bytes)
                return std::nullopt;
        }
        text.remove_prefix(length);
    }
    if (cleaned.empty())
        return std::nullopt;
    return cleaned;
}

std::optional<Metadata> read_executable_metadata(const std::filesystem::path& path,
                                                 const RiotSources& riot) {
    const std::string file_name = path.filename().native();
    if (file_name.empty() || !base::is_valid_utf8(file_name))
        return std::nullopt;
    auto executable = clean_text_value(file_name);
    if (!executable)
        return std::nullopt;

    VersionStrings strings;
    // The cleaned name picks the branch, so the gameplay check runs instead of the plain version
    // read, never in addition to it.
    if (is_tft_gameplay_name(*executable)) {
        // Only the genuine file of an installed product is the game; a
        // look-alike is not described at all.
        auto checked = check_gameplay_executable(path, riot);
        if (!checked)
            return std::nullopt;
        strings = std::move(*checked);
    } else {
        // A file that is not a PE image, has no version block or one that
        // is too large simply has no version strings.
        if (const auto block = read_version_block(path))
            strings = read_version_strings(*block);
        // The game's client is never an application of its own, nor is the
        // bootstrapper that carries the same name.
        if (is_tft_client_name(*executable) &&
            (strings.product == bootstrap_name || strings.file_description == bootstrap_name ||
             launcher_libraries::is_riot_client(path, *riot.known_folders)))
            return std::nullopt;
    }

    Metadata metadata;
    metadata.executable = std::move(*executable);
    metadata.product = std::move(strings.product);
    metadata.publisher = std::move(strings.company);
    metadata.app_version = std::move(strings.product_version);
    metadata.description = std::move(strings.file_description);
    // The identifier hashes the record's digest, so this must follow the assignments above. With
    // product and publisher both present, the digest itself serves as the identity and no file
    // identifier is needed.
    if (!metadata.product || !metadata.publisher)
        metadata.identifier = local_file_identifier(path, metadata);
    return metadata;
}

std::optional<Metadata> read_executable_metadata(const std::filesystem::path& path) {
    return read_executable_metadata(path, RiotSources::system());
}

std::optional<Metadata> describe_process(const ProcessKey& key, platform::ProcessSource& source) {
    platform::ProcessList processes(source);
    const std::array<std::uint32_t, 1> pids{key.pid};
    processes.refresh(pids);
    // All tests must pass before the path is used; a process whose executable path is unknown
    // gives no record.
    const platform::ProcessInfo* process = processes.find(key.pid);
    // The start time and the name guard against a pid that the system has
    // reused for another program since the key was taken.
    if (process == nullptr || process->start_time != key.start_time ||
        process->name != key.process_name || !process->executable)
        return std::nullopt;
    return read_executable_metadata(*process->executable);
}

std::optional<Metadata> describe_process(const ProcessKey& key) {
    return describe_process(key, platform::system_process_source());
}

bool describe_process_task(const ProcessKey& key, const ForegroundProbe& foreground,
                           platform::ProcessSource& source) {
    // Zero means that no foreground process is known; without the first test a key with pid 0
    // would match it.
    const auto is_foreground = [&] {
        const std::uint32_t pid = foreground();
        return pid != 0 && pid == key.pid;
    };
    // Asking first avoids reading the process list and the executable for an application the user
    // has already left.
    if (!is_foreground())
        return false;
    const auto record = describe_process(key, source);
    if (!record)
        return false;
    // A record without product or publisher may also lack a file identifier; the digest then
    // stands in, so there is always a text to compare. The expected identity must have been chosen
    // by the same rule.
    const std::string identity = application_identity(*record).value_or(identity_digest(*record));
    if (identity != key.expected_identity)
        return false;
    // The user may have switched while the file was read.
    return is_foreground();
}

bool describe_process_task(const ProcessKey& key) {
    return describe_process_task(
        key, [] { return platform::probe_foreground_pid().value_or(0); },
        platform::system_process_source());
}

}  // namespace application_metadata
