// The update check and the user's update action: the signed release feed
// is fetched and verified, and its answer becomes the updater's status
// (UpToDate, Available, or Downloaded when the offered installer is already
// staged); the update button checks, downloads or re-examines the staged
// installer depending on the status.
//
// Runtime workers; the feed transfer, the commit of a check (the trust
// file) and the search for a staged installer run on the blocking pool.
// Cancellation is by check generation only: a newer check, download or
// policy change makes a running check stop at its next wait, publishing
// nothing and recording no telemetry.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "native-app/updates/updater.hpp"
#include "native-core/base/result.hpp"
#include "native-core/https/client.hpp"
#include "native-core/runtime/runtime.hpp"

namespace updates {

// The version this program runs as, parsed; a build whose version does not
// parse stops at once.
const SemVer& running_version();

// Fetches and reads the feed at `url` for `generation`: the body, or the
// sentence of the failure. Blocking: the blocking pool.
base::Result<std::string> fetch_feed(const https::Client& client, const std::string& url,
                                     const UpdateTimeouts& timeouts,
                                     const https::Cancellation& cancel);

// The daily loop's and the policy change's check: nothing under "manual" or
// "never"; under "automatic" a newer release found is then downloaded.
rt::Task<void> run_background_check(std::shared_ptr<Updater> updater);

// Begins a check and runs it, measured as "update.check". False when the
// check was applied or the updater has no configuration; true when it
// failed, was superseded or refused, or the feed URL is invalid.
rt::Task<bool> run_check_step(std::shared_ptr<Updater> updater, bool user_requested);

// One check already begun for `generation`.
rt::Task<CommitResult> check_for_update(std::shared_ptr<Updater> updater, std::uint64_t generation,
                                        bool user_requested);

// A copy of the staged update; nothing when there is none or the state is
// unavailable.
std::optional<StagedUpdate> clone_staged_update(Updater& updater);

// Whether `staged` is for `version` and its installer path names something
// that is neither a folder nor a link. Blocking (one lstat).
bool staged_installer_present(const std::optional<StagedUpdate>& staged,
                              const std::string& version);

// The update button and the tray's update item. `tracking_busy` and
// `other_busy` block an installation; `only_when_staged` ends the action
// unless an installer is staged (Downloaded or Waiting).
rt::Task<void> handle_update_action(std::shared_ptr<Updater> updater, bool tracking_busy,
                                    bool other_busy, bool only_when_staged);

}  // namespace updates
