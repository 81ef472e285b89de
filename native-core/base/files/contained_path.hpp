// Relative paths taken from other programs' files (launcher manifests, a
// Wine process's command line) joined onto a folder without ever leaving
// it: such a path is untrusted input that could name a system program
// outside the folder through "..", an absolute piece or a link.
//
// `join_inside` resolves links on disk (blocking file-system calls: call it
// from the blocking pool). Any thread; no locks.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace base {

// `relative` joined onto `base`, resolved to its canonical form, when the
// result exists and lies inside the canonical `base`. `relative` is split at
// both "/" and "\"; it must not be empty, start with a separator, hold a
// colon or a NUL, or have an empty, "." or ".." piece. A symbolic link
// inside `base` that resolves outside it fails the join. Every failure
// gives nothing.
std::optional<std::filesystem::path> join_inside(const std::filesystem::path& base,
                                                 std::string_view relative);

}  // namespace base
