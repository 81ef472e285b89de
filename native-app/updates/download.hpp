// The download of an offered release: the installer is streamed from the
// signed artifact URL straight into a partial file in the staging folder
// while it is hashed, proven to have exactly the signed length and SHA-256,
// moved into a private installer folder as "Walkora Update.exe" and
// recorded in the updater as its staged update (status Downloaded).
//
// `download_update` runs on the runtime's workers; the transfer with all of
// its file work (partial file, writes, sync, the final move) runs as one
// job on the blocking pool, and the recording too (it cleans the staging
// folder under the updater's lock). A newer check, download or policy
// change (a new generation) cancels a running download silently: its
// partial file is removed and the status is left to the newer operation.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <tl/expected.hpp>

#include "native-app/updates/updater.hpp"
#include "native-core/base/files/file_lock.hpp"
#include "native-core/base/result.hpp"
#include "native-core/runtime/runtime.hpp"

namespace updates {

// A copy of the offered release taken when the download began, with the
// generation the download owns.
struct DownloadJob {
    std::uint64_t generation = 0;
    VerifiedRelease release;
};

// Takes the offer under the updater's lock: nothing when the state is
// unavailable, the policy is "never", the policy is not "automatic" and the
// user did not ask, or an offer is required and the status is not
// Available, or there is no offer. Otherwise raises the generation and
// publishes Downloading(version, 0), not announced.
std::optional<DownloadJob> begin_download(Updater& updater, bool user_requested,
                                          bool require_offer);

// Publishes Downloading(version, percent) while `generation` is current.
base::Status publish_download_progress(Updater& updater, std::uint64_t generation,
                                       const std::string& version, std::uint8_t percent);

// Creates the partial file new (an existing file or link there fails), for
// writing, readable by the user only.
tl::expected<base::UniqueFd, std::string> create_partial_artifact(
    const std::filesystem::path& partial_path);

// Removes the partial file when it is a regular file; a folder or a link
// is left alone. Not found counts as done.
std::error_code remove_partial_artifact(const std::filesystem::path& partial_path);

// Moves the finished partial file to "installer-<sequence>-<stage id>/
// Walkora Update.exe" in the staging folder, both folders held open
// without following links; the installer's path or the failure's sentence.
base::Result<std::filesystem::path> finalize_staged_update(
    const std::filesystem::path& staging_folder, const std::filesystem::path& partial_path,
    const DownloadJob& job, std::string_view stage_id);

StagedUpdate make_staged_update(const DownloadJob& job, std::filesystem::path installer_path);

// Records a staged installer for `generation`: the staged slot, no offer,
// Downloaded(version) announced, and the staging folder cleaned down to it
// and one other. A superseded generation removes the installer instead.
// Blocking (the cleanup): the blocking pool.
CommitResult record_staged_update(Updater& updater, std::uint64_t generation, StagedUpdate staged);

// The whole download; false when the installer was staged and recorded, or
// when the updater has no configuration; true otherwise.
rt::Task<bool> download_update(std::shared_ptr<Updater> updater, bool user_requested,
                               bool require_offer);

}  // namespace updates
