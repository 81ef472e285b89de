// A stand-in for the downloaded installer, started by the hand-off tests.
// It appends its arguments to the file named by FAKE_INSTALLER_LOG, one a
// line, then acts as FAKE_INSTALLER_MODE says:
//   ready       sets ready, waits for permission or cancellation, logs which
//   ready-exit  sets ready and ends at once
//   never       never sets ready; logs what it finally sees
//   exit        ends at once with code 3
// As the real installer does, it opens the signals at its start and
// watches its own descriptors: the program removes the hand-off folder
// when the hand-off ends. Finding them gone, it logs "withdrawn".
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

namespace {

bool is_set(int signal) {
    struct stat info {};
    return ::fstat(signal, &info) == 0 && info.st_size > 0;
}

}  // namespace

int main(int argc, char** argv) {
    const char* log_path = std::getenv("FAKE_INSTALLER_LOG");
    const char* mode_text = std::getenv("FAKE_INSTALLER_MODE");
    const std::string mode = mode_text ? mode_text : "ready";
    std::ofstream log(log_path ? log_path : "/dev/null", std::ios::app);
    std::string id;
    for (int i = 1; i < argc; ++i) {
        log << argv[i] << '\n';
        if (std::strncmp(argv[i], "/HANDOFF=", 9) == 0)
            id = argv[i] + 9;
    }
    log.flush();
    if (mode == "exit")
        return 3;

    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    const std::string folder = std::string(runtime ? runtime : "") + "/walkora-update-" + id;
    const std::string prefix = folder + "/Walkora.Update." + id;
    const int permission = ::open((prefix + ".Permission").c_str(), O_RDONLY | O_CLOEXEC);
    const int cancellation = ::open((prefix + ".Cancellation").c_str(), O_RDONLY | O_CLOEXEC);
    if (permission < 0 || cancellation < 0) {
        log << "withdrawn\n";
        return 6;
    }
    if (mode != "never") {
        const int ready = ::open((prefix + ".Ready").c_str(), O_WRONLY | O_CLOEXEC);
        if (ready < 0 || ::write(ready, "1", 1) != 1)
            return 4;
        ::close(ready);
    }
    if (mode == "ready-exit")
        return 0;

    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < give_up) {
        if (is_set(permission)) {
            log << "permission\n";
            return 0;
        }
        if (is_set(cancellation)) {
            log << "cancellation\n";
            return 0;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    log << "timeout\n";
    return 5;
}
