// Whole small files read through one descriptor: other programs' files
// (launchers, Wine prefixes, the registry stand-in) and the system's own
// (/proc, /sys). No stream library: a read error is an answer, not an
// exception, so a process that vanishes while its /proc file is read (the
// read fails with ESRCH) simply has no file.
//
// Blocking file I/O: call from the blocking pool or start-up, never from a
// runtime worker or the UI thread. No locks; any thread.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace base {

// The whole file at `path` when it is a regular file (a symbolic link is
// followed to its target) of at most `max_bytes` bytes. The open never
// blocks on a FIFO or a device: anything but a regular file is refused
// before it is read. Files whose size the system does not tell (those of
// /proc) are read up to the cap. A file that grows past the cap while it
// is read, or any failure, gives nothing.
std::optional<std::string> read_small_file(const std::filesystem::path& path,
                                           std::size_t max_bytes);

}  // namespace base
