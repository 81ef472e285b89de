/*
 * Turns the command line and the environment into start-up's decisions: the options and flavour,
 * the data folder, and whether a smoke folder is acceptable. The environment is copied once into a
 * record, and the checks work on that record and the parsed options instead of asking the process
 * again. Each check stops at its first failure and returns the sentence for it as the error. The
 * last two functions map the options to the core's start flags and the window counters to a smoke
 * run's verdict.
 */
#include "main.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <system_error>

namespace main {
namespace {

constexpr std::string_view kLocalOAuthRefused =
    "This build does not contain the local OAuth capability.";
constexpr std::string_view kInstalledIdentityOnly =
    "Installed identity is selected only by its separately packaged artifact.";
constexpr std::string_view kOneCallbackOnly = "Only one sign-in callback may be supplied.";
constexpr std::string_view kUnknownOption =
    "Supported options: --autostart, --smoke, --online, the installed artifact marker, or one "
    "sign-in callback.";
constexpr std::string_view kSmokeIsOffline =
    "Smoke verification is always offline; remove --online.";
constexpr std::string_view kInstalledNoSmoke =
    "Installed identity cannot use disposable smoke storage.";
constexpr std::string_view kNoCallbacks = "This artifact cannot receive browser sign-in callbacks.";
// Shorter than the full callback prefix, so a malformed callback URL reaches the validation and is
// refused as an invalid callback, not as an unknown option.
constexpr std::string_view kCallbackSchemePrefix = "com.walkora.desktop:";

constexpr std::string_view kDevControlNeedsPreview =
    "Development control requires the isolated offline preview artifact.";
constexpr std::string_view kUnsupportedDevControl =
    "Unsupported native development control protocol.";
constexpr std::string_view kDevStorageRefused =
    "Disposable development storage requires offline development control.";

constexpr std::string_view kSmokeNotReal = "Smoke storage must be a real disposable directory.";
constexpr std::string_view kSmokeInvalid = "Invalid smoke storage.";
constexpr std::string_view kNoTempStorage = "OS temporary storage is unavailable.";
constexpr std::string_view kSmokeNotFromRunner =
    "Smoke storage must be created by the external offline smoke runner.";

// These records are filled by position, so the values must keep the order of the fields in
// FlavourValues.
constexpr FlavourValues kInstalled{"com.walkora.desktop", "Walkora", "com.walkora.desktop", 3, 1,
                                   0, true};
constexpr FlavourValues kLocalOAuth{"com.walkora.desktop.native-local", "Walkora (Local)",
                                    "com.walkora.desktop.native-preview", 2, 1, 2, false};
constexpr FlavourValues kOfflinePreview{"com.walkora.desktop.native-preview", "Walkora (Preview)",
                                        "com.walkora.desktop.native-preview", 1, 0, 2, false};

// The unexpected value converts to a Result of another value type, so one helper serves functions
// that return options, a path or a bool.
tl::unexpected<std::string> refuse(std::string_view sentence) {
    return base::fail(std::string(sentence));
}

// Keeps unset apart from empty, which matters to the callers: an empty development folder variable
// is still refused, while an empty TMPDIR counts as unset.
std::optional<std::string> read_variable(const char* name) {
    // Read once at start-up, before any other thread exists.
    const char* value = std::getenv(name);  // NOLINT(concurrency-mt-unsafe)
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

// The canonical form of an existing path, resolving every link.
std::optional<std::filesystem::path> canonical_path(const std::filesystem::path& path) {
    std::error_code error;
    // The overload with an error code reports a missing path or a loop of links as an error
    // instead of throwing.
    auto canonical = std::filesystem::canonical(path, error);
    if (error) return std::nullopt;
    return canonical;
}

// The marker's whole content, when it is a regular file of at most one byte
// more than the expected content. Opening never blocks, so a FIFO planted in
// place of the marker cannot hang the launch.
std::optional<std::string> read_smoke_marker(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return std::nullopt;
    std::optional<std::string> content;
    struct stat info {};
    // The type is asked of the open descriptor, not of the path, so it belongs to the very file
    // that is read below.
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
        // The spare byte exposes a longer file: its first bytes may equal the expected content,
        // but the result is then one byte longer and compares unequal. Without it, a file that
        // merely begins with the content would match.
        std::array<char, kSmokeMarkerContent.size() + 1> buffer{};
        std::size_t filled = 0;
        bool failed = false;
        while (filled < buffer.size()) {
            const ssize_t n = ::read(fd, buffer.data() + filled, buffer.size() - filled);
            // A read interrupted by a signal is repeated, and a short read goes round the loop
            // again until the buffer is full or the file ends.
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                failed = true;
                break;
            }
            if (n == 0) break;
            filled += static_cast<std::size_t>(n);
        }
        // A read error leaves nullopt, whereas an empty regular file gives an empty string.
        if (!failed) content = std::string(buffer.data(), filled);
    }
    ::close(fd);
    return content;
}

}  // namespace

const FlavourValues& flavour_values(BuildKind kind) {
    switch (kind) {
        case BuildKind::Installed:
            return kInstalled;
        case BuildKind::LocalOAuth:
            return kLocalOAuth;
        case BuildKind::OfflinePreview:
            break;
    }
    // Also the answer for a value outside the enumerators. The records have static storage, so the
    // returned reference stays valid.
    return kOfflinePreview;
}

BuildKind flavour_of(const LaunchOptions& options) {
    // The installed flag wins if both flags are set.
    if (options.installed) return BuildKind::Installed;
    if (options.local_oauth) return BuildKind::LocalOAuth;
    return BuildKind::OfflinePreview;
}

LaunchEnvironment LaunchEnvironment::from_process() {
    LaunchEnvironment env;
    env.dev_control = read_variable("WALKORA_NATIVE_DEV_CONTROL");
    env.dev_directory = read_variable("WALKORA_NATIVE_DEV_DIRECTORY");
    env.smoke_directory = read_variable("WALKORA_NATIVE_SMOKE_DIRECTORY");
    env.step_bridge_dir = read_variable("WALKORA_WOW_STEP_BRIDGE_DIR");
    env.xdg_data_home = read_variable("XDG_DATA_HOME");
    env.home = read_variable("HOME");
    env.tmpdir = read_variable("TMPDIR");
    return env;
}

// `args` must not include the program's name, which would be refused as an unknown option. The
// loop judges each argument alone and the combinations are checked after it, so "--smoke --online"
// is refused in either order.
base::Result<LaunchOptions> parse_launch_options(BuildKind kind,
                                                 std::span<const std::string> args) {
    if (kind == BuildKind::LocalOAuth) return refuse(kLocalOAuthRefused);
    const bool installed = kind == BuildKind::Installed;

    LaunchOptions options;
    for (const std::string& arg : args) {
        // Arguments arrive as raw bytes; one that is not UTF-8 is no option
        // of ours, whatever it starts with.
        if (!lib::is_valid_utf8(arg)) return refuse(kUnknownOption);
        if (arg == "--smoke") {
            options.smoke = true;
        } else if (arg == "--online") {
            options.online = true;
        } else if (arg == "--autostart") {
            options.autostart = true;
        } else if (arg == "--installed-identity") {
            // On the installed flavour the marker is accepted and changes nothing, because the
            // flavour comes from `kind`.
            if (!installed) return refuse(kInstalledIdentityOnly);
        } else if (arg == "--after-update-rollback" && installed) {
            // On another flavour the condition fails and the option ends in the unknown-option
            // refusal.
            options.after_update_rollback = true;
        } else if (std::string_view(arg).starts_with(kCallbackSchemePrefix)) {
            // The second candidate is refused before it is looked at.
            if (options.callback) return refuse(kOneCallbackOnly);
            auto callback = lib::validate_sign_in_callback(arg);
            if (!callback) return base::fail(std::move(callback.error()));
            options.callback = *callback;
        } else {
            return refuse(kUnknownOption);
        }
    }

    if (options.smoke && options.online) return refuse(kSmokeIsOffline);
    if (installed && options.smoke) return refuse(kInstalledNoSmoke);
    // Set only after the smoke checks; earlier, an installed "--smoke" would be refused for an
    // "--online" nobody gave.
    if (installed) options.online = true;
    // The callback's syntax was already checked in the loop, so here a malformed one has got the
    // invalid-callback sentence and only a well-formed one gets this.
    if (!installed && options.callback) return refuse(kNoCallbacks);

    // A callback outranks "--autostart", so the returned options never hold both.
    if (options.callback) options.autostart = false;
    options.installed = installed;
    options.local_oauth = false;
    return options;
}

base::Result<bool> check_development_variables(const LaunchOptions& options,
                                               const LaunchEnvironment& env) {
    // Only the offline preview flavour knows development control; the
    // installed flavour refuses the variable whatever it holds.
    bool dev_control = false;
    if (env.dev_control) {
        // The value is checked before the flavour, so a wrong value gets the protocol sentence on
        // every flavour, and only the right one can reach the flavour's refusal.
        if (*env.dev_control != kDevControlProtocol) return refuse(kUnsupportedDevControl);
        if (flavour_of(options) != BuildKind::OfflinePreview) return refuse(kDevControlNeedsPreview);
        dev_control = true;
    }
    // No flavour of this build keeps its data in a development folder, so
    // the variable is refused rather than silently ignored: a run that asked
    // for disposable storage must never write into the real data folder.
    if (env.dev_directory) return refuse(kDevStorageRefused);
    return dev_control;
}

base::Result<std::filesystem::path> app_data_directory(bool installed,
                                                       const LaunchEnvironment& env) {
    std::filesystem::path base;
    // A relative or empty XDG_DATA_HOME is passed over, not refused, and HOME is tried next: with
    // HOME=/home/a the base is /home/a/.local/share.
    if (env.xdg_data_home && std::filesystem::path(*env.xdg_data_home).is_absolute()) {
        base = *env.xdg_data_home;
    } else if (env.home && std::filesystem::path(*env.home).is_absolute()) {
        // A relative home would put the data wherever the process was
        // started from.
        base = std::filesystem::path(*env.home) / ".local" / "share";
    } else {
        return refuse(kNoAppDataDirectory);
    }
    // Whatever is not installed gets the preview's folder name. The path is only put together
    // here; the folder is not created or checked.
    return base / flavour_values(installed ? BuildKind::Installed : BuildKind::OfflinePreview)
                      .data_folder_name;
}

base::Result<std::filesystem::path> check_smoke_directory(const std::filesystem::path& path,
                                                          const LaunchEnvironment& env) {
    // "x/.." and a trailing separator are resolved by name first: lstat of
    // "link/" or "link/sub/.." would otherwise follow the link the check is
    // meant to catch.
    std::filesystem::path own = path.lexically_normal();
    // Normalizing keeps a trailing separator, so "/tmp/x/" has an empty file name and its parent
    // path is the wanted "/tmp/x". The root has no file name either and is left as it is.
    if (!own.has_filename() && own != own.root_path()) own = own.parent_path();

    struct stat info {};
    // lstat describes a link in the last component instead of following it. Links in earlier
    // components pass here and are resolved by the canonical path below.
    if (own.empty() || ::lstat(own.c_str(), &info) != 0) return refuse(kRunSmokeChecks);
    if (S_ISLNK(info.st_mode) || !S_ISDIR(info.st_mode)) return refuse(kSmokeNotReal);

    const auto canonical = canonical_path(own);
    if (!canonical) return refuse(kSmokeInvalid);

    const std::string temp_name = env.tmpdir && !env.tmpdir->empty() ? *env.tmpdir : "/tmp";
    // Both sides of the comparison below must be canonical; if the temporary folder is reached
    // through a link, its plain name would never equal the resolved parent.
    const auto temp = canonical_path(temp_name);
    if (!temp) return refuse(kNoTempStorage);

    // Only a direct child counts: with "/tmp" as temporary folder, "/tmp/a/b" has the parent
    // "/tmp/a" and is refused. The root is its own parent, so the empty file name is what rules it
    // out when the temporary folder is "/".
    if (!canonical->has_parent_path() || canonical->parent_path() != *temp ||
        canonical->filename().empty())
        return refuse(kSmokeNotFromRunner);
    const std::string name = canonical->filename().string();
    if (!lib::is_valid_utf8(name) || !std::string_view(name).starts_with(kSmokeFolderPrefix))
        return refuse(kSmokeNotFromRunner);

    const auto marker = read_smoke_marker(*canonical / kSmokeMarkerName);
    // The content must match exactly; a single extra byte is a refusal.
    if (!marker || !lib::is_valid_utf8(*marker) || *marker != kSmokeMarkerContent)
        return refuse(kSmokeNotFromRunner);
    // The resolved path is returned, so the caller uses the folder that was checked and not the
    // spelling it passed in.
    return *canonical;
}

services::CoreStartFlags core_start_flags(const LaunchOptions& options) {
    if (options.installed) return {1, 1, 1, 0};
    const std::uint8_t local_oauth = options.local_oauth ? 1 : 0;
    // Local OAuth implies online. A plain preview gives {0, 0, 0, 2} and one with "--online" {1,
    // 0, 0, 2}; installed has returned above with fixed values.
    const std::uint8_t online = options.local_oauth || options.online ? 1 : 0;
    return {online, local_oauth, 0, 2};
}

bool smoke_verdict(bool autostart, const std::optional<WindowCounters>& counters) {
    // Missing counters fail the run; they are not read as zero.
    if (!counters) return false;
    if (autostart) return counters->openings >= 1;
    // A run that is not an autostart must open, close and open again: two openings with no closing
    // fail, while an autostart passes with one opening.
    return counters->openings >= 2 && counters->closings >= 1;
}

}  // namespace main
