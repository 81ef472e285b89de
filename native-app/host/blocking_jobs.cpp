#include "native-app/host/blocking_jobs.hpp"

#include <utility>

namespace host {

artwork::ArtworkResult<artwork::ArtworkImage> normalize_artwork_blocking(base::Bytes bytes,
                                                                         rt::Permit permit) {
    auto image = artwork::normalize_artwork_png(bytes);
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
    std::filesystem::path().swap(folder);
    return publisher;
}

std::pair<step_bridge::StepPublisher, base::Status> write_step_payload_blocking(
    step_bridge::StepPublisher publisher, std::weak_ptr<walking_pad::WalkingPadState> pad,
    AccountSource accounts, std::shared_ptr<OwnerCell> owner, StepBridgeAccess access,
    const base::Clock& clock) {
    WalkingPadView shown;  // no device: Idle, no message, nothing listed
    if (auto device = pad.lock())
        shown = view(*device);

    const base::Result<std::uint64_t> current = accounts.generation();
    bool may_show = false;
    {
        auto cell = owner->lock();
        may_show = !cell.poisoned() && current && cell->has_value() &&
                   (*cell)->generation == *current && access.generation == *current &&
                   access.sharing && shown.session_token == access.session_token;
    }
    if (may_show) {
        const base::Result<std::uint64_t> again = accounts.generation();
        may_show = again && *again == *current;
    }
    if (!may_show) {
        shown.status = DeviceStatus::Disconnected;
        shown.steps.reset();
    }

    // The clock reads 0 for any time before 1970.
    const std::uint64_t now_ms = clock.wall_ms();
    if (now_ms == 0)
        return {std::move(publisher), base::fail(std::string(kSystemClockUnavailable))};
    auto written = step_bridge::publish_payload(publisher, step_values(shown), now_ms / 1000);
    return {std::move(publisher), std::move(written)};
}

std::optional<application_metadata::Metadata> describe_process_blocking(
    application_metadata::ProcessKey process) {
    return application_metadata::describe_process(process);
}

}  // namespace host
