// The slow pieces of the host's tasks, each run once on the runtime's
// blocking pool: image and catalog checks, movement writes, the step
// bridge's file work and process queries. A job owns its inputs (they are
// released when it ends) and gives back its result; a concurrency permit
// it is handed is given back when it ends, whatever the outcome.
//
//     auto job = [bytes = std::move(body), permit = std::move(permit)]() mutable {
//         return host::normalize_artwork_blocking(std::move(bytes), std::move(permit));
//     };
//     auto image = co_await rt::spawn_blocking(std::move(job));
//
// Threads: the blocking pool only; never a runtime worker or the UI thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "native-app/host/host_cells.hpp"
#include "native-core/application_metadata/metadata.hpp"
#include "native-core/artwork.hpp"
#include "native-core/base/bytes.hpp"
#include "native-core/base/clock.hpp"
#include "native-core/base/result.hpp"
#include "native-core/local_store/local_store.hpp"
#include "native-core/runtime/channels.hpp"
#include "native-core/services/services.hpp"
#include "native-core/step_bridge.hpp"

namespace host {

inline constexpr std::string_view kSystemClockUnavailable = "System clock is unavailable.";

artwork::ArtworkResult<artwork::ArtworkImage> normalize_artwork_blocking(base::Bytes bytes,
                                                                         rt::Permit permit);

artwork::ArtworkResult<artwork::CompanionCatalog> parse_companion_catalog_blocking(
    std::string body, rt::Permit permit);

// One step interval of the owning account, stored only while that account
// and generation are still the signed-in ones (false otherwise).
base::Result<bool> record_movement_blocking(services::Handle services, std::string account_id,
                                            std::uint64_t generation,
                                            local_store::MovementStepInterval interval);

base::Result<step_bridge::StepPublisher> open_step_bridge_blocking(std::filesystem::path folder);

std::optional<application_metadata::Metadata> describe_process_blocking(
    application_metadata::ProcessKey process);

}  // namespace host
