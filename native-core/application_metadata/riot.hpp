// The Teamfight Tactics gameplay executable, the one game recognised by a
// built-in rule. A file named TFTClient-Win64-Shipping.exe is described
// (and so becomes the game) only when it is the genuine file of an
// installed product: it lies at TFT/Binaries/Win64 below a product's
// install path (launcher_libraries/riot_products.hpp), its code signature
// names Riot Games, Inc. as both common name and organisation, and its
// version resource says "TFT" as ProductName and FileDescription.
//
// Verifying a signature is costly, so the answers for the last 4 distinct
// files are kept for 300 seconds in the process-wide
// `gameplay_signature_cache`, keyed by what identifies the file's content:
// its device and inode, its status-change and modification times and its
// size, all taken from the opened descriptor. A replaced or rewritten file
// gets a new key, so a stale answer is never reused for changed content.
//
// Callers: executable metadata on blocking-pool threads (process evidence
// under the launcher scan's mutex, the presentation of running processes,
// the foreground confirmation). Locks: the cache's own, taken last (after
// the recognition state's and the launcher scan's) and held through the
// verification of a miss, so two checks of one file verify it once. A
// poisoned cache answers no. Nothing here reports an error or logs.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "native-core/application_metadata/metadata.hpp"
#include "native-core/base/clock.hpp"
#include "native-core/base/guarded.hpp"

namespace platform {
class KnownFolders;
class Signer;
}  // namespace platform

namespace application_metadata {

inline constexpr std::string_view riot_signer_name = "Riot Games, Inc.";
inline constexpr std::string_view tft_version_name = "TFT";
inline constexpr std::string_view tft_title = "Teamfight Tactics";
inline constexpr std::size_t signature_cache_capacity = 4;
inline constexpr std::chrono::seconds signature_cache_lifetime{300};

// What identifies one version of a file.
struct FileKey {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t change_sec = 0;
    std::int64_t change_nsec = 0;
    std::int64_t modify_sec = 0;
    std::int64_t modify_nsec = 0;
    std::uint64_t size = 0;

    friend bool operator==(const FileKey&, const FileKey&) = default;
};

// The answers of recent gameplay checks, oldest first.
class SignatureCache {
  public:
    struct Entry {
        base::MonoTime recorded_at;
        FileKey key;
        std::optional<VersionStrings> result;  // nothing: not the genuine file
    };

    // The cached answer for `key`, else `verify()`'s, which is then kept.
    // Entries 300 seconds old or older are dropped first; a new entry
    // pushes out the oldest one when 4 are held.
    std::optional<VersionStrings> answer(
        const FileKey& key, base::MonoTime now,
        const std::function<std::optional<VersionStrings>()>& verify);

    const std::deque<Entry>& entries() const { return entries_; }

  private:
    std::deque<Entry> entries_;
};

using GuardedSignatureCache = base::Guarded<SignatureCache>;

// The process-wide cache.
GuardedSignatureCache& gameplay_signature_cache();

// What the checks read: ProgramData (the product settings), the signer, the
// clock of the cache and the cache itself. The system's by default.
struct RiotSources {
    platform::KnownFolders* known_folders;
    platform::Signer* signer;
    const base::Clock* clock;
    GuardedSignatureCache* cache;

    static RiotSources system();
};

// Exactly 28 bytes equal to tftclient-win64-shipping.exe, ASCII letters
// compared without case.
bool is_tft_gameplay_name(std::string_view file_name);

// Exactly 13 bytes equal to tftclient.exe, ASCII letters compared without
// case.
bool is_tft_client_name(std::string_view file_name);

// The gameplay check of the executable at `path`: its version strings when
// it is the genuine gameplay executable of an installed product, else
// nothing.
std::optional<VersionStrings> check_gameplay_executable(const std::filesystem::path& path,
                                                        const RiotSources& sources);

// The version strings of the open file `fd` (final path `path`) when it is
// signed by Riot Games, Inc. and says "TFT" as both ProductName and
// FileDescription.
std::optional<VersionStrings> has_tft_version_strings(int fd, const std::filesystem::path& path,
                                                      platform::Signer& signer);

// Whether the signature of the open file names Riot Games, Inc. exactly, as
// both the common name and the organisation of the signing certificate.
bool is_riot_signed(int fd, const std::filesystem::path& path, platform::Signer& signer);

// The version strings read through the open descriptor.
std::optional<VersionStrings> load_version_api(int fd);

}  // namespace application_metadata
