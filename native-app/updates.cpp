/*
 * Reads the updater's policy and status as copies taken under its mutex, and builds the shared
 * updater with a receiver whose reference keeps that same object alive for later status reads.
 */
#include "updates.hpp"

namespace updates {

UpdatePolicy Updater::policy() const {
    std::lock_guard lock(mutex_);
    return policy_;
}

UpdateStatus Updater::status() const {
    std::lock_guard lock(mutex_);
    return status_;
}

std::pair<std::shared_ptr<Updater>, UpdateStatusReceiver> init_updater(
    std::filesystem::path data_folder) {
    auto updater = std::make_shared<Updater>(std::move(data_folder));
    UpdateStatusReceiver receiver(updater);
    return {std::move(updater), std::move(receiver)};
}

void claim_update_telemetry(const std::filesystem::path& /*data_folder*/) {}

}  // namespace updates
