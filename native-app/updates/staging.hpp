// The staging folder "updates" in the data folder, where downloaded
// installers wait: the names of its entries, the cleanup that keeps it to
// at most two staged installers and free of leftovers, and the search for
// an installer already downloaded for a release.
//
// Every function here is blocking file-system work: the blocking pool, or
// the start-up thread before the updater exists. Nothing here takes a lock;
// the updater calls the `PartialsOnly` and `KeepStaged` cleanups while it
// holds its state lock, so that no download records an installer between a
// cleanup's listing and its removals. Files are examined without following
// links: a link or folder where a file belongs is refused, never entered.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <tl/expected.hpp>

#include "native-app/updates/feed.hpp"
#include "native-core/base/bytes.hpp"
#include "native-core/base/result.hpp"

namespace updates {

inline constexpr std::string_view kStagingFolderName = "updates";
inline constexpr std::string_view kInstallerFileName = "Walkora Update.exe";

// A verified installer on disk, with what its signed manifest says of it.
struct StagedUpdate {
    std::string version;
    std::filesystem::path path;  // "Walkora Update.exe" inside its installer folder
    std::string artifact_url;
    std::uint64_t artifact_length = 0;
    base::Sha256Digest artifact_sha256{};
    std::uint64_t expires_at_ms = 0;

    bool operator==(const StagedUpdate&) const = default;
};

// The record of `release`'s installer at `path`.
StagedUpdate staged_update_for(const VerifiedRelease& release, std::filesystem::path path);

// What a cleanup removes (see prepare_staging_directory).
struct StagingCleanup {
    enum class Mode : std::uint8_t {
        Full,          // start-up: partial files, empty installer folders, all but the two newest
        PartialsOnly,  // the policy "never": partial files only
        KeepStaged,    // after a recorded download: all but `keep` and the newest other one
    };
    Mode mode = Mode::Full;
    std::filesystem::path keep;  // KeepStaged only: the installer file to keep

    static StagingCleanup full() { return {Mode::Full, {}}; }
    static StagingCleanup partials_only() { return {Mode::PartialsOnly, {}}; }
    static StagingCleanup keep_staged(std::filesystem::path path) {
        return {Mode::KeepStaged, std::move(path)};
    }
};

// The names the download gives its files: the stage id "<pid>-<ms>-<generation>",
// the partial file ".<sequence>-<stage id>.partial" and the installer folder
// "installer-<sequence>-<stage id>".
std::string stage_id(std::uint64_t process_id, std::uint64_t now_ms, std::uint64_t generation);
std::string partial_file_name(std::uint64_t sequence, std::string_view stage_id);
std::string installer_folder_name(std::uint64_t sequence, std::string_view stage_id);

// Whether the last component of `path` names an installer folder:
// "installer-" and four non-empty groups of ASCII digits joined by hyphens.
bool is_installer_entry_name(const std::filesystem::path& path);

// Cleans "updates" in `data_folder` as `cleanup` says. A missing folder is
// success. Entries are handled one at a time, so a failure leaves earlier
// removals done and later entries untouched; the error is its sentence.
base::Status prepare_staging_directory(const std::filesystem::path& data_folder,
                                       const StagingCleanup& cleanup);

// Creates the staging folder (and its parents) for a download and makes
// sure it is a plain folder.
base::Status open_staging_directory(const std::filesystem::path& staging_folder);

// Removes one staged candidate: an installer file (through handles on its
// installer folder and the staging folder held while it goes, then the
// folder when it is empty) or a loose file. Not found counts as removed.
std::error_code remove_staged_entry(const std::filesystem::path& path);

// Removes the installer folder of `installer_path` when it is empty.
std::error_code remove_empty_installer_folder(const std::filesystem::path& installer_path);

// Whether the installer file still has the signed length and SHA-256.
tl::expected<bool, std::error_code> staged_installer_matches(const StagedUpdate& staged);

// The first installer folder whose installer matches `release`; every
// error counts as no match.
std::optional<StagedUpdate> find_staged_installer(const std::filesystem::path& staging_folder,
                                                  const VerifiedRelease& release);

// The check's search after it accepted `release`: `current` when it is
// recorded and still matches, else the folder's first match.
std::optional<StagedUpdate> find_staged_installer_task(std::optional<StagedUpdate> current,
                                                       const std::filesystem::path& staging_folder,
                                                       const VerifiedRelease& release);

}  // namespace updates
