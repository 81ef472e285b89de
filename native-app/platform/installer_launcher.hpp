// Starting the downloaded installer: the program hands over a descriptor of
// the verified installer's bytes and its argument vector; no shell, no path
// lookup. The Linux form forks and runs the descriptor itself (`fexecve`),
// so what runs is exactly what was verified. Tests use launchers that
// record, fail or block (an elevation prompt left open) around it.
//
// Blocking: the install job's blocking-pool thread.
#pragma once

#include <sys/types.h>

#include <span>
#include <string>

#include "native-core/base/files/file_lock.hpp"
#include "native-core/base/result.hpp"

namespace platform {

// A started installer: its process id and a pidfd that becomes readable
// when it ends.
struct StartedInstaller {
    pid_t pid = -1;
    base::UniqueFd process;
};

class InstallerLauncher {
  public:
    virtual ~InstallerLauncher() = default;
    // Runs the program whose bytes `program` holds with `argv` (argv[0]
    // first) and the inherited environment. The failure is the launcher's
    // sentence.
    virtual base::Result<StartedInstaller> start(int program,
                                                 std::span<const std::string> argv) = 0;
};

// The sentences of a start that failed and of a start without a process.
inline constexpr std::string_view kInstallerNotStarted =
    "The system canceled or could not start the verified installer.";
inline constexpr std::string_view kNoInstallerProcess =
    "The system did not start a new installer process.";

// The launcher of this system.
InstallerLauncher& system_installer_launcher();

}  // namespace platform
