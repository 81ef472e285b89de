// The Windows program that a Wine loader process runs, as a file of this
// system. A Windows game played on Linux runs under Wine (or Proton, Steam's
// build of it): the process's executable is the loader, and what it runs is
// named by its command line, a Windows path inside the process's prefix.
//
// The path is the first argument of the command line that is not a loader
// program itself (Wine rewrites its command line so that it starts with
// the Windows path; before that, the loader's own paths come first). Only a
// drive path ("C:\…", "z:/…") is taken. The prefix is `WINEPREFIX` from
// the process's environment, else `STEAM_COMPAT_DATA_PATH` + "/pfx"
// (Proton), else "~/.wine" under the process's `HOME`. The drive letter
// maps through the prefix's "dosdevices/<letter>:" link (Wine makes
// "c:" → "drive_c" and "z:" → "/"), and the rest of the path is joined
// inside the drive's folder: a piece that climbs out, or a link that leads
// out of it, gives nothing.
//
// Reads /proc and the prefix: blocking, for the blocking pool. Any thread;
// no state.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace platform {

// Whether an executable's file name is one of Wine's loader programs
// ("wine", "wine64", "wine-preloader", "wine64-preloader").
bool is_wine_loader(std::string_view file_name);

// What a Wine loader process runs.
struct WineProgram {
    // The regular file of the Windows program, canonical; nothing when the
    // command line or environment cannot be read (an exit meanwhile, a cap
    // passed), names no drive path, or the path does not resolve inside its
    // drive.
    std::optional<std::filesystem::path> file;
    // The process is still being started: the system has not put its
    // command line in place yet, so it is worth asking again.
    bool starting = false;
};

WineProgram wine_program(std::uint32_t pid);
// The same from the process's command line and environment as /proc gives
// them (NUL-terminated strings); the prefix is still read from the disk.
WineProgram wine_program(std::string_view command_line, std::string_view environment);

}  // namespace platform
