/*
 * Names, cleans up, removes and re-verifies the downloaded installers kept in the staging folder.
 * A verified release and a stage id give the names, and the cleanup later recognizes its own
 * entries by those same name patterns, so writers and matchers must change together. Cleanup walks
 * the folder once and keeps at most two staged entries, while the finders hash a file's content
 * before they offer it again. Paths are examined without following a final link, and a link where
 * a file or folder of ours belongs is refused or passed over. The functions share no state in
 * memory; what they have in common is the folder itself.
 */
#include "native-app/updates/staging.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <vector>

#include "native-core/base/files/fd.hpp"
#include "native-core/base/files/file_lock.hpp"
#include "native-core/base/text.hpp"

namespace updates {
namespace {

constexpr std::string_view kCouldNotInspect =
    "The update staging directory could not be inspected.";
constexpr std::string_view kInvalidFolder = "The update staging directory is invalid.";
constexpr std::string_view kInvalidEntry =
    "The update staging directory contains an invalid entry.";
constexpr std::string_view kPartialNotRemoved = "A partial update could not be removed.";
constexpr std::string_view kOldNotRemoved = "An old staged update could not be removed.";
constexpr std::string_view kNotCreated = "The update staging directory could not be created.";
constexpr std::string_view kStagingUnavailable = "The update staging directory is unavailable.";

// Reading in pieces keeps memory use constant: a file of 128 MiB takes at least 2,048 reads.
constexpr std::size_t kHashChunk = 65'536;

// Must be called right after the failing call, before another call can overwrite errno.
std::error_code staging_errno() {
    return {errno, std::generic_category()};
}

bool is_not_found(const std::error_code& error) {
    return error == std::errc::no_such_file_or_directory;
}

using Fd = base::UniqueFd;

// Owns the directory stream and cannot be copied, so it is closed once. Check `valid` before
// calling `next`, which hands the stream to readdir.
class Dir {
  public:
    explicit Dir(const std::filesystem::path& path) : dir_(::opendir(path.c_str())) {}
    ~Dir() {
        if (dir_ != nullptr)
            ::closedir(dir_);
    }
    Dir(const Dir&) = delete;
    Dir& operator=(const Dir&) = delete;
    bool valid() const { return dir_ != nullptr; }
    // The next name other than "." and ".."; nothing at the end or on an
    // error, which `error` then holds.
    std::optional<std::string> next(std::error_code& error) {
        for (;;) {
            // readdir returns null both at the end and on an error, and leaves errno alone at the
            // end. Clearing it first is what tells the two apart.
            errno = 0;
            const dirent* entry = ::readdir(dir_);
            if (entry == nullptr) {
                error = errno != 0 ? staging_errno() : std::error_code{};
                return std::nullopt;
            }
            const std::string_view name(entry->d_name);
            // The name is copied because the entry's memory may be reused by the next readdir.
            if (name != "." && name != "..")
                return std::string(name);
        }
    }

  private:
    DIR* dir_;
};

// lstat as a result: the status of the path itself, never of a link's target.
tl::expected<struct stat, std::error_code> examine(const std::filesystem::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        return tl::unexpected(staging_errno());
    return st;
}

bool ends_with(std::string_view text, std::string_view suffix) {
    // The length test comes first; without it the subtraction would wrap for a text shorter than
    // the suffix.
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

bool is_partial_name(std::string_view name) {
    // Eight is the length of ".partial", so that bare name matches too, while "a.partial" lacks
    // the leading dot and does not.
    return name.size() >= 8 && name.front() == '.' && ends_with(name, ".partial");
}

bool is_loose_staged_name(std::string_view name) {
    return ends_with(name, ".exe") || ends_with(name, ".zip") || ends_with(name, ".pkg");
}

// Both the file name and its parent folder's name must fit. Removal relies on this before it
// deletes a parent folder.
bool is_installer_file_path(const std::filesystem::path& path) {
    return path.filename() == kInstallerFileName && is_installer_entry_name(path.parent_path());
}

// One staged entry competing for the two places that cleanup leaves.
struct Eviction {
    timespec written{};
    bool current = false;
    std::filesystem::path path;
};

// Current first, then the newest, then the greater path.
bool keeps_before(const Eviction& a, const Eviction& b) {
    if (a.current != b.current)
        return a.current;
    if (a.written.tv_sec != b.written.tv_sec)
        return a.written.tv_sec > b.written.tv_sec;
    if (a.written.tv_nsec != b.written.tv_nsec)
        return a.written.tv_nsec > b.written.tv_nsec;
    // Equal times fall back to the path, so the choice does not depend on the listing order.
    return a.path.compare(b.path) > 0;
}

enum class EntryKind { installer_folder, partial, loose };

}  // namespace

// Takes the decoded digest from the release, not the manifest's base64 text, so it can be compared
// directly with a computed hash.
StagedUpdate staged_update_for(const VerifiedRelease& release, std::filesystem::path path) {
    return StagedUpdate{.version = release.manifest.version,
                        .path = std::move(path),
                        .artifact_url = release.manifest.artifact_url,
                        .artifact_length = release.manifest.artifact_bytes,
                        .artifact_sha256 = release.artifact_sha256,
                        .expires_at_ms = release.manifest.expires_at_ms};
}

// Gives three digit groups: process 120, time 5000 and generation 2 become "120-5000-2". With the
// sequence in front, these are the four groups that `is_installer_entry_name` requires.
std::string stage_id(std::uint64_t process_id, std::uint64_t now_ms, std::uint64_t generation) {
    return std::to_string(process_id) + "-" + std::to_string(now_ms) + "-" +
           std::to_string(generation);
}

// Sequence 7 with the id above gives ".7-120-5000-2.partial". The leading dot and the suffix are
// what `is_partial_name` looks for.
std::string partial_file_name(std::uint64_t sequence, std::string_view id) {
    return fmt::format(".{}-{}.partial", sequence, id);
}

// The result, such as "installer-7-120-5000-2", is recognized by cleanup and search only if the id
// consists of three digit groups.
std::string installer_folder_name(std::uint64_t sequence, std::string_view id) {
    return "installer-" + std::to_string(sequence) + "-" + std::string(id);
}

bool is_installer_entry_name(const std::filesystem::path& path) {
    const std::string name = path.filename().string();
    constexpr std::string_view kPrefix = "installer-";
    if (!base::is_valid_utf8(name) || !std::string_view(name).starts_with(kPrefix))
        return false;
    std::string_view rest = std::string_view(name).substr(kPrefix.size());
    for (int group = 0; group < 4; ++group) {
        const auto hyphen = rest.find('-');
        // The first three groups must be followed by a hyphen and the fourth must not, so three
        // groups or five are both refused.
        if ((group < 3) == (hyphen == std::string_view::npos))
            return false;
        const std::string_view digits = rest.substr(0, hyphen);
        // The digits are never converted to a number, so their count has no upper limit.
        if (digits.empty() || !std::all_of(digits.begin(), digits.end(), base::is_ascii_digit))
            return false;
        rest = hyphen == std::string_view::npos ? std::string_view{} : rest.substr(hyphen + 1);
    }
    return true;
}

// Full removes partial files and trims staged entries to two, PartialsOnly does just the first,
// and KeepStaged does just the second while favoring the entry in `keep`. A missing staging folder
// is success. An error stops the walk at once, and removals already made stay made.
base::Status prepare_staging_directory(const std::filesystem::path& data_folder,
                                       const StagingCleanup& cleanup) {
    using Mode = StagingCleanup::Mode;
    const auto fail = [](std::string_view sentence) { return base::fail(std::string(sentence)); };

    const std::filesystem::path staging = data_folder / kStagingFolderName;
    const auto folder = examine(staging);
    if (!folder)
        return is_not_found(folder.error()) ? base::ok() : fail(kCouldNotInspect);
    if (!S_ISDIR(folder->st_mode))
        return fail(kInvalidFolder);

    Dir listing(staging);
    // The folder may vanish between the examination and the opening, which counts as nothing to
    // clean.
    if (!listing.valid())
        return errno == ENOENT ? base::ok() : fail(kCouldNotInspect);

    // At most two records survive each step, so the two best candidates of
    // the whole folder are kept whatever the listing order.
    std::vector<Eviction> kept;
    for (;;) {
        std::error_code listing_error;
        const auto name = listing.next(listing_error);
        if (!name) {
            if (listing_error && !is_not_found(listing_error))
                return fail(kCouldNotInspect);
            break;
        }
        // A name that is not valid UTF-8 cannot be one of ours and is left alone.
        if (name->empty() || !base::is_valid_utf8(*name))
            continue;
        const std::filesystem::path entry = staging / *name;

        EntryKind kind;
        // The patterns cannot overlap, since an installer folder's name ends in a digit and the
        // others end in their own suffixes.
        if (is_installer_entry_name(entry))
            kind = EntryKind::installer_folder;
        else if (is_partial_name(*name))
            kind = EntryKind::partial;
        else if (is_loose_staged_name(*name))
            kind = EntryKind::loose;
        else
            continue;  // not ours: never touched

        std::filesystem::path candidate = entry;
        if (kind == EntryKind::installer_folder) {
            // The folder is examined by itself first, because examining the installer inside would
            // follow a link standing in the folder's place.
            const auto installer_folder = examine(entry);
            if (!installer_folder) {
                // An entry that disappeared after it was listed is skipped, not reported.
                if (is_not_found(installer_folder.error()))
                    continue;
                return fail(kInvalidEntry);
            }
            if (!S_ISDIR(installer_folder->st_mode))
                return fail(kInvalidEntry);
            candidate = entry / kInstallerFileName;
        }

        const auto found = examine(candidate);
        if (!found) {
            if (!is_not_found(found.error()))
                return fail(kInvalidEntry);
            // An installer folder that lost its installer goes once it is empty.
            if (cleanup.mode == Mode::Full && kind == EntryKind::installer_folder)
                (void)remove_empty_installer_folder(candidate);
            continue;
        }
        // A folder or link in place of a file ends the cleanup with an error; nothing is deleted
        // through it.
        if (S_ISDIR(found->st_mode) || S_ISLNK(found->st_mode))
            return fail(kInvalidEntry);

        if (kind == EntryKind::partial) {
            if (cleanup.mode == Mode::KeepStaged)
                continue;  // a download may be writing it
            // A partial file that is already gone counts as removed.
            if (::unlink(candidate.c_str()) != 0 && errno != ENOENT)
                return fail(kPartialNotRemoved);
            continue;
        }

        // Staged entries have still passed the type checks above, so a malformed one fails the
        // call in this mode as well.
        if (cleanup.mode == Mode::PartialsOnly)
            continue;
        // The paths are compared as written, without resolving them, so `keep` must be built from
        // the same spelling of the data folder to be recognized.
        kept.push_back({found->st_mtim,
                        cleanup.mode == Mode::KeepStaged && candidate == cleanup.keep, candidate});
        if (kept.size() >= 2)
            std::sort(kept.begin(), kept.end(), keeps_before);
        // With times 10, 30 and 20 the sorted order is 30, 20, 10 and the entry of time 10 goes.
        // If that one is current it sorts first, and the entry of time 20 goes instead.
        if (kept.size() == 3) {
            const Eviction evicted = kept.back();
            kept.pop_back();
            if (remove_staged_entry(evicted.path))
                return fail(kOldNotRemoved);
        }
    }
    return base::ok();
}

base::Status open_staging_directory(const std::filesystem::path& staging_folder) {
    std::error_code error;
    std::filesystem::create_directories(staging_folder, error);
    if (error)
        return base::fail(std::string(kNotCreated));
    // Creating folders may succeed on an existing link to a folder. Examining the path itself
    // afterwards refuses such a link.
    const auto folder = examine(staging_folder);
    if (!folder)
        return base::fail(std::string(kStagingUnavailable));
    if (!S_ISDIR(folder->st_mode))
        return base::fail(std::string(kInvalidFolder));
    return base::ok();
}

// Takes the path of an installer inside its folder, or of a loose file. For an installer the
// folder goes as well, when nothing else is in it.
std::error_code remove_staged_entry(const std::filesystem::path& path) {
    const auto outcome = [&]() -> std::error_code {
        if (is_installer_file_path(path)) {
            const std::filesystem::path folder = path.parent_path();
            const std::filesystem::path staging = folder.parent_path();
            // A relative path that starts at the installer folder has no staging part to open, so
            // it is refused.
            if (staging.empty())
                return std::make_error_code(std::errc::invalid_argument);
            // Both folders stay open while the file goes, so neither can be
            // swapped for a link in the meantime.
            constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
            Fd staging_fd(::open(staging.c_str(), kFlags));
            if (!staging_fd.valid())
                return staging_errno();
            // Opened relative to the staging folder already held, so the lookup does not walk the
            // full path again.
            Fd folder_fd(::openat(staging_fd.get(), folder.filename().c_str(), kFlags));
            if (!folder_fd.valid())
                return staging_errno();
            const std::string installer(kInstallerFileName);
            if (::unlinkat(folder_fd.get(), installer.c_str(), 0) != 0)
                return staging_errno();
            (void)::unlinkat(staging_fd.get(), folder.filename().c_str(), AT_REMOVEDIR);
            // The result of removing the folder is ignored: if other files keep it in place, the
            // installer itself is still gone and the call succeeds.
            return {};
        }
        const auto found = examine(path);
        if (!found)
            return found.error();
        if (S_ISDIR(found->st_mode) || S_ISLNK(found->st_mode))
            return std::make_error_code(std::errc::invalid_argument);
        if (::unlink(path.c_str()) != 0)
            return staging_errno();
        return {};
    }();
    // Something missing at any step, be it the folder or the file, means there is nothing left to
    // remove, so callers see success.
    return is_not_found(outcome) ? std::error_code{} : outcome;
}

// Takes the installer's path, not the folder's, and refuses it unless the names fit. A folder that
// is already missing is an error here, unlike in `remove_staged_entry`.
std::error_code remove_empty_installer_folder(const std::filesystem::path& installer_path) {
    if (!is_installer_file_path(installer_path))
        return std::make_error_code(std::errc::invalid_argument);
    // rmdir removes only an empty folder and never follows a link.
    if (::rmdir(installer_path.parent_path().c_str()) != 0)
        return staging_errno();
    return {};
}

// True means the length and digest agree, false that the file is not the recorded one, and an
// error that it could not be examined or read. The type and length are tested first, which spares
// hashing a file that cannot match.
tl::expected<bool, std::error_code> staged_installer_matches(const StagedUpdate& staged) {
    const auto found = examine(staged.path);
    if (!found)
        return tl::unexpected(found.error());
    if (S_ISDIR(found->st_mode) || S_ISLNK(found->st_mode))
        return false;
    if (static_cast<std::uint64_t>(found->st_size) != staged.artifact_length)
        return false;

    // The path may have changed since it was examined. O_NOFOLLOW refuses a link put there, and
    // O_NONBLOCK keeps the open from hanging on a pipe without a writer.
    Fd fd(::open(staged.path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!fd.valid())
        return tl::unexpected(staging_errno());
    base::Sha256 hasher;
    std::vector<std::uint8_t> chunk(kHashChunk);
    std::uint64_t count = 0;
    for (;;) {
        const auto n = base::read_some(fd.get(), chunk);
        if (!n)
            return tl::unexpected(std::error_code(n.error().value(), std::generic_category()));
        if (*n == 0)
            break;
        const auto read = static_cast<std::uint64_t>(*n);
        // The sum stops at the maximum instead of wrapping to a small count that could pass the
        // length check.
        count = count > UINT64_MAX - read ? UINT64_MAX : count + read;
        // A file that grows while it is hashed is not the signed one.
        if (count > staged.artifact_length)
            return false;
        hasher.update(base::ByteView(chunk.data(), *n));
    }
    // The count is tested again because the file may have shrunk: if 60 of 100 expected bytes were
    // read, the answer is false without comparing digests.
    return count == staged.artifact_length && hasher.finish() == staged.artifact_sha256;
}

// Returns the first match in listing order. Entries that cannot be examined or read are passed
// over, so one damaged entry does not hide a good one.
std::optional<StagedUpdate> find_staged_installer(const std::filesystem::path& staging_folder,
                                                  const VerifiedRelease& release) {
    const auto folder = examine(staging_folder);
    if (!folder || !S_ISDIR(folder->st_mode))
        return std::nullopt;
    Dir listing(staging_folder);
    if (!listing.valid())
        return std::nullopt;
    for (;;) {
        std::error_code error;
        const auto name = listing.next(error);
        // The end of the listing and a listing error both mean that nothing was found.
        if (!name)
            return std::nullopt;
        const std::filesystem::path entry = staging_folder / *name;
        if (!is_installer_entry_name(entry))
            continue;
        const auto installer_folder = examine(entry);
        if (!installer_folder || !S_ISDIR(installer_folder->st_mode))
            continue;
        // The candidate's length and digest come from the release, so a match rests on the file's
        // content and not on the sequence in the folder's name.
        StagedUpdate candidate = staged_update_for(release, entry / kInstallerFileName);
        const auto matches = staged_installer_matches(candidate);
        if (matches && *matches)
            return candidate;
    }
}

std::optional<StagedUpdate> find_staged_installer_task(std::optional<StagedUpdate> current,
                                                       const std::filesystem::path& staging_folder,
                                                       const VerifiedRelease& release) {
    // The known entry is checked against its own recorded length and digest, and a match avoids
    // the scan. The release is used only when that check fails or there is no current entry.
    if (current) {
        const auto matches = staged_installer_matches(*current);
        if (matches && *matches)
            return current;
    }
    return find_staged_installer(staging_folder, release);
}

}  // namespace updates
