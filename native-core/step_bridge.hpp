// The step bridge: publishes the walking pad's live step count to a World
// of Warcraft add-on by rewriting one small Lua file in each of the
// add-on's slot folders.
//
// The add-on package is generated elsewhere: a folder `Walkora` holding
// "step-bridge-manifest.json", and beside it (in the game's add-on folder)
// the slot folders "WalkoraSlot0001" … each holding "Payload.lua". The
// bridge never creates these folders: it checks them, refuses any path that
// is or passes through a symbolic link, holds an exclusive lock on
// ".walkora-step-publisher.lock" in `Walkora` for as long as its publisher
// lives, and replaces each payload with one rename so the add-on reads
// either the old line or the new one.
//
// Blocking file work: `open_publisher` and `publish_payload` run on the
// blocking pool, one at a time for a publisher (the host's writer task
// awaits each before the next). No locks of ours; the file lock keeps a
// second publisher, in this process or another, out of the same add-on.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "native-core/base/files/file_lock.hpp"
#include "native-core/base/result.hpp"
#include "native-core/base/strict_json.hpp"
#include "native-core/ble/devices.hpp"

namespace step_bridge {

inline constexpr std::string_view kAddonFolderName = "Walkora";
inline constexpr std::string_view kManifestName = "step-bridge-manifest.json";
inline constexpr std::string_view kLockName = ".walkora-step-publisher.lock";
inline constexpr std::string_view kPayloadName = "Payload.lua";
inline constexpr std::size_t kManifestMaxBytes = 64 * 1024;

// The generated add-on's description of itself.
struct Manifest {
    std::uint8_t schema_version = 0;
    std::uint32_t slots = 0;  // slot folders, 1 to 3600
    std::uint64_t interval_seconds = 0;
    std::uint64_t stale_seconds = 0;
    std::uint32_t interface = 0;  // the add-on's game interface number

    bool operator==(const Manifest&) const = default;
};

strict_json::Record<Manifest> json_record(strict_json::Tag<Manifest>);

// Reads the manifest document: an object with exactly the five members (in
// any order), or an array of the five values in member order. Fails with
// "Invalid step bridge manifest.".
base::Result<Manifest> deserialize_manifest(std::string_view text);

// The values a publisher accepts. Fails with
// "Unsupported step bridge manifest.".
base::Status check_manifest(const Manifest& manifest);

// The walking-pad values one publication takes.
struct Values {
    std::uint64_t generation = 0;  // the walking pad's request generation
    // The status state; a Live reading that is too old already shows Stale.
    ble::DeviceState state = ble::DeviceState::Idle;
    std::optional<std::uint64_t> steps;     // the shown total, only while Live
    std::optional<std::uint64_t> age;       // whole seconds since the latest reading
    std::optional<std::uint64_t> observed;  // Unix seconds of the latest reading
};

// An open publisher: holds the add-on's lock until it is dropped.
struct StepPublisher {
    std::optional<std::uint64_t> run_generation;  // none until the first publication
    std::filesystem::path directory;              // the `Walkora` folder
    std::string run_id;                           // 32 hex digits; empty until then
    Manifest manifest;
    base::UniqueFd lock;
    std::uint64_t sequence = 0;  // publications in the current run
};

// The highest sequence a run may carry.
inline constexpr std::uint64_t kLastSequence = 1'000'000'000;

// Applies the link rule to `path` and each of its ancestors up to the root:
// each must exist ("A step bridge path is missing.") and none may be a
// symbolic link ("Symlinked step bridge paths are not supported."). A
// relative path fails as missing.
base::Status ensure_real_path(const std::filesystem::path& path);

// Checks the add-on folder, its manifest and every slot, then creates and
// locks the publisher lock.
base::Result<StepPublisher> open_publisher(const std::filesystem::path& folder);

// Writes one payload into every slot, in slot order, stopping at the first
// failure. `now` is the wall clock in Unix seconds.
base::Status publish_payload(StepPublisher& publisher, const Values& values, std::uint64_t now);

// The slot folder's name: "WalkoraSlot" and the slot as 4 digits.
std::string slot_folder_name(std::uint32_t slot);

// Whether the add-on may show the steps as current.
bool is_available(const Values& values, std::uint64_t now, std::uint64_t stale_seconds);

// One payload file's content.
struct Payload {
    std::uint32_t slot = 0;
    std::string_view run_id;
    std::uint64_t sequence = 0;
    std::uint64_t observed_at = 0;
    std::uint64_t steps = 0;
    bool available = false;
};
std::string payload_line(const Payload& payload);

}  // namespace step_bridge
