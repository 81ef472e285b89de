// The accepted trust state of each release channel and the commit of a
// verified check into the updater: a channel only ever moves to a higher
// manifest sequence, and the same sequence is accepted again only with the
// identical payload, so an old or re-signed feed cannot roll a user back.
// Also the atomic writer of the small files (trust and policy).
//
// Blocking file work: the blocking pool. The commit holds the updater's
// state lock while it reads and writes the trust file, so two checks can
// never both pass the trust step for one sequence.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>

#include "native-app/updates/updater.hpp"

namespace updates {

// Writes `bytes` as `folder`/`name` through ".<name>.<pid>.tmp": created
// new, flushed, then renamed over the target. The folder must exist.
std::error_code save_trust_or_policy_file(const std::filesystem::path& folder,
                                          std::string_view name, std::string_view bytes);

// Commits a verified check for `generation`: the trust step, then the
// offer, the staged slot and `status` (Downloaded instead when `found`
// holds the release's installer already on disk), published with
// `announce`. A trust failure becomes the Failed status.
CommitResult accept_trusted_sequence(Updater& updater, std::uint64_t generation,
                                     const VerifiedRelease& release, UpdateStatus status,
                                     bool announce, std::optional<StagedUpdate> found);

}  // namespace updates
