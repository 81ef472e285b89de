// Classification pauses: the keys, the check whether one applies, and the
// pause file "recognition-pauses.json" with its strict reader and its atomic
// replace.

#include <fmt/format.h>

#include <cstdio>
#include <limits>

#include "native-core/base/files/state_file.hpp"
#include "native-core/base/strict_json.hpp"
#include "native-core/local_store/local_store.hpp"
#include "native-core/recognition_store.hpp"

namespace recognition_store {
namespace {

constexpr std::string_view kNotSaved =
    "Recognition pause could not be saved; it applies until restart.";

// The pause file is only ever written with "version" 1.
constexpr std::uint8_t kFileVersion = 1;

}  // namespace

strict_json::Record<File> json_record(strict_json::Tag<File>) {
    return strict_json::Record<File>("File", {.unknown_keys = strict_json::UnknownKeys::refuse})
        .field("version", &File::version)
        .field("pauses", &File::pauses);
}

base::Result<File> read_pause_file(std::string_view text) {
    auto file = strict_json::read<File>(text, {.max_bytes = kPauseFileMaxBytes});
    if (!file)
        return base::fail("struct File: " + file.error());
    return file;
}

std::string write_pause_file(const File& file) {
    return strict_json::write(file);
}

std::optional<std::string> pause_key(bool global, std::optional<std::string_view> identity,
                                     bool background) {
    const std::string_view scope = background ? "background" : "all";
    if (global)
        return "global:" + std::string(scope);
    if (!identity)
        return std::nullopt;
    return "account:" + std::string(scope) + ":" + local_store::account_key(*identity);
}

RecognitionPauses load_pauses(const std::filesystem::path& path) {
    RecognitionPauses record;
    record.path = path;
    const auto read = base::read_state_file(path, kPauseFileMaxBytes);
    if (read.outcome == base::StateFileRead::Outcome::missing)
        return record;
    // A file that is there but unreadable, too long or not a regular file may
    // be another program's or another version's: leave it alone.
    record.may_write = false;
    if (!read.ok())
        return record;
    auto file = read_pause_file(read.bytes);
    if (!file || file->version != kFileVersion || file->pauses.size() > kMaxPauses)
        return record;
    record.pauses = std::move(file->pauses);
    record.may_write = true;
    return record;
}

std::optional<std::uint64_t> active_pauses(const RecognitionPauses& pauses,
                                           std::optional<std::string_view> identity,
                                           bool background, std::uint64_t now) {
    const auto end_of = [&](bool global, bool background_scope) -> std::optional<std::uint64_t> {
        const auto key = pause_key(global, identity, background_scope);
        if (!key)
            return std::nullopt;
        const auto found = pauses.pauses.find(*key);
        if (found == pauses.pauses.end() || now >= found->second)
            return std::nullopt;
        return found->second;
    };
    if (auto end = end_of(true, false))
        return end;
    if (auto end = end_of(false, false))
        return end;
    if (!background)
        return std::nullopt;
    if (auto end = end_of(true, true))
        return end;
    return end_of(false, true);
}

void save_pauses(RecognitionPauses& pauses, bool global, std::optional<std::string_view> identity,
                 bool background, std::uint64_t until, std::uint64_t now) {
    const auto key = pause_key(global, identity, background);
    if (!key)
        return;
    // A pause that has ended already, or that reaches further than the
    // service may ask for, is not believed.
    const std::uint64_t latest = now > std::numeric_limits<std::uint64_t>::max() - kMaxPauseSecs
                                     ? std::numeric_limits<std::uint64_t>::max()
                                     : now + kMaxPauseSecs;
    if (!(now < until && until <= latest))
        return;

    std::erase_if(pauses.pauses, [&](const auto& entry) { return entry.second <= now; });
    const auto found = pauses.pauses.find(*key);
    if (found == pauses.pauses.end()) {
        if (pauses.pauses.size() >= kMaxPauses)
            return;
        pauses.pauses.emplace(*key, until);
    } else if (found->second == until) {
        return;  // nothing new to write
    } else {
        found->second = until;
    }

    if (!pauses.path || !pauses.may_write)
        return;
    const std::string bytes = write_pause_file(File{kFileVersion, pauses.pauses});
    if (base::write_state_file(*pauses.path, bytes, base::TempName::random)) {
        // The pause still holds in memory; it only does not survive a restart.
        fmt::print(stderr, "{}\n", kNotSaved);
    }
}

}  // namespace recognition_store
