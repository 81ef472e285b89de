#include "native-core/step_bridge.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "native-core/base/bytes.hpp"
#include "native-core/base/files/state_file.hpp"

namespace step_bridge {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kSelectAddon = "Select a generated Walkora addon directory.";
constexpr std::string_view kPathMissing = "A step bridge path is missing.";
constexpr std::string_view kSymlinked = "Symlinked step bridge paths are not supported.";
constexpr std::string_view kUnreadableManifest = "Cannot read the step bridge manifest.";
constexpr std::string_view kInvalidManifest = "Invalid step bridge manifest.";
constexpr std::string_view kUnsupportedManifest = "Unsupported step bridge manifest.";
constexpr std::string_view kMissingParent = "Missing addon parent.";
constexpr std::string_view kSlotMissing = "A generated step bridge slot is missing.";
constexpr std::string_view kLockUnopened = "Cannot open the step publisher lock.";
constexpr std::string_view kLockOwned = "Another step publisher owns this addon directory.";
constexpr std::string_view kSequenceExhausted = "Step publisher sequence exhausted.";
constexpr std::string_view kCannotCreate = "Cannot create a step payload.";
constexpr std::string_view kCannotWrite = "Cannot write a step payload.";
constexpr std::string_view kCannotReplace = "Cannot replace a step payload.";

constexpr std::uint32_t kMaxSlots = 3600;
constexpr std::uint64_t kMaxIntervalSeconds = 30;
constexpr std::uint64_t kMinStaleSeconds = 15;
constexpr std::uint32_t kMinInterface = 10000;
constexpr std::uint32_t kMaxInterface = 999999;
// A reading this many seconds old or older is not shown as current.
constexpr std::uint64_t kFreshSeconds = 5;
constexpr std::size_t kRunIdBytes = 16;

tl::unexpected<std::string> fail(std::string_view sentence) {
    return base::fail(std::string(sentence));
}

// "/a/Walkora/" names the same folder as "/a/Walkora": the separators at the
// end are not part of its name (the root keeps its own).
fs::path without_trailing_separators(fs::path path) {
    std::string text = path.native();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return fs::path(std::move(text));
}

// Why an entry of `folder_fd` could not be opened: a link, or missing.
std::string_view refusal_of(int folder_fd, const char* name) {
    struct stat info {};
    if (::fstatat(folder_fd, name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode))
        return kSymlinked;
    return kPathMissing;
}

// Opens the folder `name` inside `folder_fd` without following a link.
base::Result<base::UniqueFd> open_child_folder(int folder_fd, const char* name) {
    base::UniqueFd child(::openat(folder_fd, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!child.valid())
        return fail(refusal_of(folder_fd, name));
    return child;
}

// Opens an absolute folder one component at a time from the root, never
// following a link, so the descriptor names the folder that was checked:
// writes made relative to it cannot be redirected by a link swapped in for
// any part of the path later.
base::Result<base::UniqueFd> open_real_folder(const fs::path& path) {
    if (!path.is_absolute())
        return fail(kPathMissing);
    base::UniqueFd current(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!current.valid())
        return fail(kPathMissing);
    for (const auto& part : path.relative_path()) {
        if (part.empty() || part == ".")
            continue;
        auto next = open_child_folder(current.get(), part.c_str());
        if (!next)
            return next;
        current = std::move(*next);
    }
    return current;
}

}  // namespace

strict_json::Record<Manifest> json_record(strict_json::Tag<Manifest>) {
    return strict_json::Record<Manifest>("Manifest",
                                         {.unknown_keys = strict_json::UnknownKeys::refuse,
                                          .array_form = strict_json::ArrayForm::exact})
        .field("schemaVersion", &Manifest::schema_version)
        .field("slots", &Manifest::slots)
        .field("intervalSeconds", &Manifest::interval_seconds)
        .field("staleSeconds", &Manifest::stale_seconds)
        .field("interface", &Manifest::interface);
}

base::Result<Manifest> deserialize_manifest(std::string_view text) {
    auto manifest =
        strict_json::read<Manifest>(text, {.max_bytes = kManifestMaxBytes, .max_depth = 2});
    if (!manifest)
        return fail(kInvalidManifest);
    return manifest;
}

base::Status check_manifest(const Manifest& m) {
    const bool interval_ok = m.interval_seconds >= 1 && m.interval_seconds <= kMaxIntervalSeconds;
    const bool supported = m.schema_version == 1 && m.slots >= 1 && m.slots <= kMaxSlots &&
                           interval_ok &&
                           m.stale_seconds == std::max(kMinStaleSeconds, 3 * m.interval_seconds) &&
                           m.interface >= kMinInterface && m.interface <= kMaxInterface;
    if (!supported)
        return fail(kUnsupportedManifest);
    return base::ok();
}

std::string slot_folder_name(std::uint32_t slot) {
    return fmt::format("WalkoraSlot{:04}", slot);
}

bool is_available(const Values& values, std::uint64_t now, std::uint64_t stale_seconds) {
    return values.observed && now >= *values.observed && now - *values.observed < kFreshSeconds &&
           values.state == ble::DeviceState::Live && values.steps && values.age &&
           *values.age < stale_seconds;
}

std::string payload_line(const Payload& p) {
    return fmt::format(
        "Walkora.Receive({{ schemaVersion = 1, source = \"kingsmith-wilink\", slot = {}, "
        "run = \"{}\", sequence = {}, observedAt = {}, steps = {}, available = {} }})\n",
        p.slot, p.run_id, p.sequence, p.observed_at, p.steps, p.available ? "true" : "false");
}

base::Status ensure_real_path(const fs::path& path) {
    fs::path current = path;
    for (;;) {
        struct stat info {};
        if (current.empty() || ::lstat(current.c_str(), &info) != 0)
            return fail(kPathMissing);
        if (S_ISLNK(info.st_mode))
            return fail(kSymlinked);
        fs::path parent = current.parent_path();
        // The root is its own parent; a relative path ends with an empty one.
        if (parent == current)
            return base::ok();
        current = std::move(parent);
    }
}

base::Result<StepPublisher> open_publisher(const fs::path& folder) {
    const fs::path directory = without_trailing_separators(folder);
    if (directory.filename() != kAddonFolderName)
        return fail(kSelectAddon);
    if (auto real = ensure_real_path(directory); !real)
        return tl::unexpected(real.error());

    const fs::path manifest_path = directory / kManifestName;
    if (auto real = ensure_real_path(manifest_path); !real)
        return tl::unexpected(real.error());
    const auto read = base::read_state_file(manifest_path, kManifestMaxBytes);
    if (!read.ok())
        return fail(kUnreadableManifest);
    auto manifest = deserialize_manifest(read.bytes);
    if (!manifest)
        return tl::unexpected(manifest.error());
    if (auto supported = check_manifest(*manifest); !supported)
        return tl::unexpected(supported.error());

    const fs::path parent = directory.parent_path();
    for (std::uint32_t slot = 1; slot <= manifest->slots; ++slot) {
        if (parent.empty())
            return fail(kMissingParent);
        const fs::path slot_folder = parent / slot_folder_name(slot);
        const fs::path payload = slot_folder / kPayloadName;
        if (auto real = ensure_real_path(slot_folder); !real)
            return tl::unexpected(real.error());
        if (auto real = ensure_real_path(payload); !real)
            return tl::unexpected(real.error());
        std::error_code error;
        if (!fs::is_regular_file(payload, error))
            return fail(kSlotMissing);
    }

    // The lock file is created relative to the checked folder and never
    // through a link: a dangling link at its name would otherwise create a
    // file wherever it points.
    auto addon = open_real_folder(directory);
    if (!addon)
        return tl::unexpected(addon.error());
    const std::string lock_name(kLockName);
    struct stat lock_info {};
    if (::fstatat(addon->get(), lock_name.c_str(), &lock_info, AT_SYMLINK_NOFOLLOW) == 0) {
        if (auto real = ensure_real_path(directory / kLockName); !real)
            return tl::unexpected(real.error());
    }
    auto attempt = base::try_lock_file(addon->get(), lock_name, base::LockLinks::refuse);
    if (attempt.outcome == base::FileLockAttempt::Outcome::open_failed)
        return fail(kLockUnopened);
    if (!attempt.locked())
        return fail(kLockOwned);

    StepPublisher publisher;
    publisher.directory = directory;
    publisher.manifest = *manifest;
    publisher.lock = std::move(attempt.file);
    return publisher;
}

base::Status publish_payload(StepPublisher& publisher, const Values& values, std::uint64_t now) {
    // A new walking-pad generation (a scan, a connection, a disconnection, a
    // suspend or resume) starts a new run, so the add-on can tell a new
    // connection from a continued one.
    if (publisher.run_generation == values.generation) {
        if (publisher.sequence >= kLastSequence)
            return fail(kSequenceExhausted);
    } else {
        publisher.run_generation = values.generation;
        publisher.run_id = base::to_lower_hex(base::random_bytes(kRunIdBytes));
        publisher.sequence = 0;
    }
    ++publisher.sequence;

    Payload payload;
    payload.run_id = publisher.run_id;
    payload.sequence = publisher.sequence;
    payload.observed_at = values.observed.value_or(now);
    payload.available = is_available(values, now, publisher.manifest.stale_seconds);
    payload.steps = values.steps.value_or(0);

    const fs::path parent = publisher.directory.parent_path();
    if (parent.empty())
        return fail(kMissingParent);

    // Opened once the first slot's path has been checked, so a missing or
    // linked path fails with the same sentence as the check would give.
    std::optional<base::UniqueFd> parent_fd;
    for (std::uint32_t slot = 1; slot <= publisher.manifest.slots; ++slot) {
        const std::string slot_name = slot_folder_name(slot);
        if (auto real = ensure_real_path(parent / slot_name / kPayloadName); !real)
            return real;
        if (!parent_fd) {
            auto opened = open_real_folder(parent);
            if (!opened)
                return tl::unexpected(opened.error());
            parent_fd = std::move(*opened);
        }
        auto slot_fd = open_child_folder(parent_fd->get(), slot_name.c_str());
        if (!slot_fd)
            return tl::unexpected(slot_fd.error());

        payload.slot = slot;
        const auto replaced =
            // The add-on is read by the game, which may run as another user
            // or group: the payload keeps the bits of the one it replaces.
            base::replace_file_at(slot_fd->get(), kPayloadName, payload_line(payload),
                                  base::TempName::random, base::Flush::none,
                                  base::Permissions::as_replaced);
        switch (replaced.failed) {
            case base::ReplaceOutcome::Step::done:
                break;
            case base::ReplaceOutcome::Step::create:
                return fail(kCannotCreate);
            case base::ReplaceOutcome::Step::write:
                return fail(kCannotWrite);
            case base::ReplaceOutcome::Step::replace:
            case base::ReplaceOutcome::Step::flush:
                return fail(kCannotReplace);
        }
    }
    return base::ok();
}

}  // namespace step_bridge
