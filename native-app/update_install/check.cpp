#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "native-app/update_install/update_install.hpp"
#include "native-core/base/files/fd.hpp"
#include "native-core/platform/registry.hpp"
#include "native-core/platform/session_bus.hpp"

extern char** environ;

namespace update_install {
namespace {

constexpr std::string_view kNoSystemTools = "The system shell (/bin/sh) is unavailable.";
constexpr std::string_view kNotChecked = "The installation could not be checked.";
constexpr std::string_view kNotVerified = "The update could not be verified for this installation.";
constexpr const char* kShell = "/bin/sh";

// The check, fixed at build time. Every value arrives as a positional
// argument or an environment variable and is only ever expanded inside
// double quotes: nothing a value holds is read as shell text.
//   $1 the application key's install location
//   $2 the uninstall key's install location
//   $3 the uninstall key's uninstall command
//   $4 the uninstall key's display version
//   $5 the program file's name
//   $6 the uninstaller's name
//   $7… the recovery names that must be absent before a hand-off
constexpr const char* kCheckScript = R"sh(set -eu
app_location=$1
uninstall_location=$2
uninstall_string=$3
display_version=$4
program_name=$5
uninstaller_name=$6
shift 6
case "$app_location" in /*) ;; *) exit 1 ;; esac
case "$WALKORA_RUNNING_EXECUTABLE" in /*) ;; *) exit 1 ;; esac
[ "$app_location" = "$uninstall_location" ] || exit 1
expected=$(realpath -m -s -- "$app_location/$program_name")
running=$(realpath -m -s -- "$WALKORA_RUNNING_EXECUTABLE")
[ "$expected" = "$running" ] || exit 1
location=$(realpath -m -s -- "$app_location")
[ "$uninstall_string" = "\"$location/$uninstaller_name\"" ] || exit 1
if [ -n "$WALKORA_STARTUP_VERSION" ]; then
    [ "$display_version" = "$WALKORA_STARTUP_VERSION" ] || exit 1
else
    for name in "$@"; do
        if [ -e "$location/$name" ] || [ -L "$location/$name" ]; then
            exit 1
        fi
    done
fi
exit 0
)sh";

std::optional<std::string> read_value(platform::Registry& registry, std::string_view key,
                                      std::string_view name) {
    return platform::read_registry_string(registry, platform::RegistryHive::current_user,
                                          platform::RegistryView::default_view, key, name);
}

bool names_variable(const char* entry, std::string_view name) {
    return std::strncmp(entry, name.data(), name.size()) == 0 && entry[name.size()] == '=';
}

}  // namespace

base::Status check_installation(const std::filesystem::path& package,
                                std::optional<std::string_view> startup_version,
                                const InstallEnvironment& env) {
    // 1. The system's shell.
    if (::access(kShell, X_OK) != 0)
        return base::fail(std::string(kNoSystemTools));
    // 2. The running program.
    auto running = running_executable(env);
    if (!running)
        return tl::unexpected(running.error());

    // The installer's records; an installation without them is not one an
    // update may replace.
    if (env.registry == nullptr)
        return base::fail(std::string(kNotVerified));
    auto app_location = read_value(*env.registry, kAppKey, "InstallLocation");
    auto uninstall_location = read_value(*env.registry, kUninstallKey, "InstallLocation");
    auto uninstall_string = read_value(*env.registry, kUninstallKey, "UninstallString");
    auto display_version = read_value(*env.registry, kUninstallKey, "DisplayVersion");
    if (!app_location || !uninstall_location || !uninstall_string || !display_version)
        return base::fail(std::string(kNotVerified));

    // 3. The script, with the three values added to the inherited
    // environment (replacing inherited ones of the same names).
    const std::string package_text = package.string();
    const std::string running_text = running->string();
    const std::array<std::pair<std::string_view, std::string>, 3> added{
        std::pair<std::string_view, std::string>{"WALKORA_UPDATE_PACKAGE", package_text},
        {"WALKORA_STARTUP_VERSION", std::string(startup_version.value_or(""))},
        {"WALKORA_RUNNING_EXECUTABLE", running_text}};
    std::vector<std::string> own;
    for (const auto& [name, value] : added) own.push_back(std::string(name) + "=" + value);
    std::vector<char*> environment;
    for (char* entry : platform::child_environment(environ)) {
        if (entry == nullptr)
            break;
        bool replaced = false;
        for (const auto& item : added) replaced = replaced || names_variable(entry, item.first);
        if (!replaced)
            environment.push_back(entry);
    }
    for (auto& entry : own) environment.push_back(entry.data());
    environment.push_back(nullptr);

    std::vector<std::string> args{"sh",
                                  "-c",
                                  kCheckScript,
                                  "walkora-install-check",
                                  *app_location,
                                  *uninstall_location,
                                  *uninstall_string,
                                  *display_version,
                                  std::string(kInstalledExecutableName),
                                  std::string(kUninstallerName)};
    for (auto& name : recovery_file_names()) args.push_back(std::move(name));
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    if (::posix_spawn_file_actions_init(&actions) != 0)
        return base::fail(std::string(kNotChecked));
    ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int spawned =
        ::posix_spawn(&pid, kShell, &actions, nullptr, argv.data(), environment.data());
    ::posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        return base::fail(std::string(kNotChecked));
    int status = 0;
    const pid_t waited = base::retry_on_interrupt([&] { return ::waitpid(pid, &status, 0); });
    if (waited != pid)
        return base::fail(std::string(kNotChecked));
    // 4. Only a clean exit with code 0 passes.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return base::fail(std::string(kNotVerified));
    return base::ok();
}

}  // namespace update_install
