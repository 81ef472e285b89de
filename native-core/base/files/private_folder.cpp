#include "native-core/base/files/private_folder.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <string>

namespace base {

std::error_code create_private_directories(const std::filesystem::path& path) {
    if (path.empty())
        return std::make_error_code(std::errc::no_such_file_or_directory);
    if (path.native().find('\0') != std::string::npos)
        return std::make_error_code(std::errc::invalid_argument);
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0) {
        return S_ISDIR(info.st_mode) ? std::error_code{}
                                     : std::make_error_code(std::errc::not_a_directory);
    }
    if (errno != ENOENT)
        return {errno, std::system_category()};
    // The parent first; a path without one ("a" or "/") ends the climb.
    const auto parent = path.parent_path();
    if (!parent.empty() && parent != path && path.has_relative_path()) {
        if (auto error = create_private_directories(parent))
            return error;
    }
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
        return {errno, std::system_category()};
    // Another process may have made it first, or left a file by that name.
    if (::stat(path.c_str(), &info) != 0)
        return {errno, std::system_category()};
    return S_ISDIR(info.st_mode) ? std::error_code{}
                                 : std::make_error_code(std::errc::not_a_directory);
}

}  // namespace base
