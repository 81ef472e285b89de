// The self-updater as start-up and the shell see it.
//
// This is the minimal form: the updater has no configuration (so the tray
// shows no update items and the background update tasks never start), its
// status is Disabled and its policy manual. The self-update subsystem
// replaces it. `Updater` is shared across threads behind its one mutex.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace updates {

enum class UpdatePolicy : std::uint8_t { Manual = 0, AskFirst = 1, Automatic = 2, Never = 3 };

struct UpdateStatus {
    enum class Kind : std::uint8_t {
        Disabled,  // no configuration
        Idle,
        Checking,
        Available,
        Downloading,
        Downloaded,
        Waiting,
        Restarting,
        UpToDate,
        Failed,
    };
    Kind kind = Kind::Disabled;
    std::string version;       // Available … Restarting
    std::uint8_t percent = 0;  // Downloading
    std::string message;       // Failed
};

class Updater {
  public:
    explicit Updater(std::filesystem::path data_folder) : data_folder_(std::move(data_folder)) {}

    // Whether a configuration (verification key, feed, paths) is present.
    bool has_configuration() const { return false; }
    UpdatePolicy policy() const;
    UpdateStatus status() const;

  private:
    std::filesystem::path data_folder_;
    mutable std::mutex mutex_;
    UpdateStatus status_;
    UpdatePolicy policy_ = UpdatePolicy::Manual;
};

// The receiver of the updater's status watch (the latest `UpdateStatus`).
class UpdateStatusReceiver {
  public:
    explicit UpdateStatusReceiver(std::shared_ptr<const Updater> updater)
        : updater_(std::move(updater)) {}
    UpdateStatus latest() const { return updater_->status(); }

  private:
    std::shared_ptr<const Updater> updater_;
};

std::pair<std::shared_ptr<Updater>, UpdateStatusReceiver> init_updater(
    std::filesystem::path data_folder);

// Moves the update telemetry log aside for the acknowledgement after
// launch; its outcome is not checked. Minimal form: nothing to claim.
void claim_update_telemetry(const std::filesystem::path& data_folder);

}  // namespace updates
