// Two rules shared by the launcher readers: how a relative path taken from
// a launcher's file is joined onto a directory without ever leaving it, and
// which launcher titles are accepted.
//
// A launcher manifest is untrusted input: it could name a launch executable
// that climbs out of its install directory to a system program. Every
// relative path read from a launcher file goes through `join_inside`
// (base/contained_path.hpp), so such a path never becomes evidence.
//
// `join_inside` resolves links on disk (blocking file-system calls: call it
// from the blocking pool); `accept_title` is pure. Any thread; no locks.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "native-core/base/files/contained_path.hpp"

namespace launcher_libraries {

// The longest launcher title accepted, in bytes.
inline constexpr std::size_t max_title_bytes = 160;

using base::join_inside;

// The title unchanged when it is present, 1 to 160 bytes long and free of
// control characters (below U+0020 and U+007F..U+009F); else nothing.
std::optional<std::string> accept_title(std::optional<std::string_view> title);

}  // namespace launcher_libraries
