/*
 * Wraps slow library calls as plain functions that take their inputs by value, so a job needs
 * nothing from the task that queued it. Where a permit is passed, it is given back only after the
 * heavy work, which keeps that work within the permit limit.
 */
#include "native-app/host/blocking_jobs.hpp"

#include <utility>

namespace host {

artwork::ArtworkResult<artwork::ArtworkImage> normalize_artwork_blocking(base::Bytes bytes,
                                                                         rt::Permit permit) {
    auto image = artwork::normalize_artwork_png(bytes);
    // Released after the image is made: any earlier, another job could start while this one still
    // uses its memory and processor time.
    permit.release();
    return image;
}

artwork::ArtworkResult<artwork::CompanionCatalog> parse_companion_catalog_blocking(
    std::string body, rt::Permit permit) {
    auto catalog = artwork::parse_companion_catalog(body);
    // The body can be megabytes: gone before the permit lets the next one in.
    std::string().swap(body);
    permit.release();
    return catalog;
}

base::Result<bool> record_movement_blocking(services::Handle services, std::string account_id,
                                            std::uint64_t generation,
                                            local_store::MovementStepInterval interval) {
    return services::record_movement_interval(services, account_id, generation, interval);
}

base::Result<step_bridge::StepPublisher> open_step_bridge_blocking(std::filesystem::path folder) {
    auto publisher = step_bridge::open_publisher(folder);
    // Empties the job's own copy of the path before the result is handed back.
    std::filesystem::path().swap(folder);
    return publisher;
}

std::optional<application_metadata::Metadata> describe_process_blocking(
    application_metadata::ProcessKey process) {
    return application_metadata::describe_process(process);
}

}  // namespace host
