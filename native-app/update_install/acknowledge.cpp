#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string>
#include <vector>

#include "native-app/update_install/update_install.hpp"
#include "native-core/base/files/fd.hpp"
#include "native-core/base/version.hpp"

namespace update_install {
namespace {

constexpr std::string_view kLocationUnavailable =
    "The installed application location is unavailable.";
constexpr std::string_view kNotInstalled =
    "The update acknowledgment requires the installed executable.";
constexpr std::string_view kMarkerUnavailable = "The pending update acknowledgment is unavailable.";
constexpr std::string_view kMarkerUnreadable =
    "The pending update acknowledgment could not be read.";
constexpr std::string_view kMismatch = "The pending update does not match the running version.";
constexpr std::string_view kUnsafeCopies = "Previous program files cannot be safely removed.";
constexpr std::string_view kNotRemoved = "Previous program files could not be removed.";
constexpr std::string_view kNotCompleted = "The update acknowledgment could not be completed.";

}  // namespace

base::Status acknowledge_update(const InstallEnvironment& env) {
    // 1.–2. The running program must be an installation's program file.
    auto running = running_executable(env);
    if (!running)
        return tl::unexpected(running.error());
    if (running->filename() != env.executable_name)
        return base::fail(std::string(kNotInstalled));
    const auto location = running->parent_path();
    if (location.empty() || !running->has_parent_path())
        return base::fail(std::string(kLocationUnavailable));

    // 3. The marker, examined without following a link.
    const auto marker = location / kPendingVersionName;
    struct stat info {};
    if (::lstat(marker.c_str(), &info) != 0) {
        if (errno == ENOENT)
            return base::ok();
        return base::fail(std::string(kMarkerUnavailable));
    }
    const std::string_view version = base::kAppVersion;
    if (!S_ISREG(info.st_mode) || static_cast<std::uint64_t>(info.st_size) != version.size())
        return base::fail(std::string(kMismatch));

    // 4. Its content: exactly the running version, nothing more.
    {
        base::UniqueFd file(::open(marker.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
        if (!file.valid())
            return base::fail(std::string(kMarkerUnreadable));
        // One byte more than the version tells a longer marker apart.
        const base::CappedRead content = base::read_to_end(file.get(), version.size());
        if (content.outcome == base::CappedRead::Outcome::failed)
            return base::fail(std::string(kMarkerUnreadable));
        if (content.outcome == base::CappedRead::Outcome::too_large || content.bytes != version)
            return base::fail(std::string(kMismatch));
    }

    // 5. The recovery copies, all examined before anything is deleted.
    std::vector<std::filesystem::path> copies;
    for (const auto& name : previous_copy_names()) {
        const auto path = location / name;
        struct stat copy {};
        if (::lstat(path.c_str(), &copy) != 0) {
            if (errno == ENOENT)
                continue;
            return base::fail(std::string(kUnsafeCopies));
        }
        if (S_ISDIR(copy.st_mode) || S_ISLNK(copy.st_mode))
            return base::fail(std::string(kUnsafeCopies));
        copies.push_back(path);
    }

    // 6. The installation check, now with the running version.
    if (auto checked = check_installation(*running, version, env); !checked)
        return checked;

    // 7.–8. The copies, then the marker last: a start that stops anywhere
    // before keeps the marker and so acknowledges again next time.
    for (const auto& path : copies)
        if (::unlink(path.c_str()) != 0 && errno != ENOENT)
            return base::fail(std::string(kNotRemoved));
    if (::unlink(marker.c_str()) != 0 && errno != ENOENT)
        return base::fail(std::string(kNotCompleted));
    return base::ok();
}

}  // namespace update_install
