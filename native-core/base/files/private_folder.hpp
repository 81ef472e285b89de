// Folders that hold the user's data: every folder the program makes on the
// way to (and inside) its data folder is private to the user, as the XDG
// rules ask. Folders that already exist are left exactly as they are.
// Plain system calls; callable from any thread.
#pragma once

#include <filesystem>
#include <system_error>

namespace base {

// Creates `path` and every missing folder above it with mode 0700 (less any
// bits the process's umask removes). An existing folder is success; an
// existing entry that is not a folder is `not_a_directory`. Returns the
// system error, or an empty error_code on success.
std::error_code create_private_directories(const std::filesystem::path& path);

}  // namespace base
