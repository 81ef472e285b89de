#include <algorithm>
#include <array>
#include <string>
#include <system_error>
#include <vector>

#include "native-core/base/files/contained_path.hpp"
#include "native-core/base/files/small_file.hpp"
#include "native-core/base/text.hpp"
#include "native-core/platform/wine_program.hpp"

namespace platform {

namespace {

namespace fs = std::filesystem;

constexpr std::array<std::string_view, 4> loader_names{"wine", "wine64", "wine-preloader",
                                                       "wine64-preloader"};

// A Windows command line holds at most 32767 UTF-16 units, three UTF-8
// bytes each at most; the loader's own arguments come on top.
constexpr std::size_t max_command_line_bytes = 131072;
// Far above a real environment (Proton's is a few tens of KiB); a larger
// one is not read, and the process stays the loader.
constexpr std::size_t max_environment_bytes = 262144;

// The NUL-terminated strings of a /proc list; the views borrow from `bytes`.
std::vector<std::string_view> split_strings(std::string_view bytes) {
    std::vector<std::string_view> strings;
    while (!bytes.empty()) {
        const std::size_t end = std::min(bytes.find('\0'), bytes.size());
        strings.push_back(bytes.substr(0, end));
        bytes.remove_prefix(std::min(end + 1, bytes.size()));
    }
    return strings;
}

std::optional<std::string_view> variable(const std::vector<std::string_view>& environment,
                                         std::string_view name) {
    for (const std::string_view entry : environment) {
        if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=')
            return entry.substr(name.size() + 1);
    }
    return std::nullopt;
}

std::optional<fs::path> absolute_folder(std::optional<std::string_view> text) {
    if (!text || text->empty() || text->front() != '/')
        return std::nullopt;
    return fs::path(*text);
}

// The prefix the process runs in, as its environment names it.
std::optional<fs::path> prefix_of(const std::vector<std::string_view>& environment) {
    if (const auto prefix = variable(environment, "WINEPREFIX"))
        return absolute_folder(prefix);
    if (const auto data = absolute_folder(variable(environment, "STEAM_COMPAT_DATA_PATH")))
        return *data / "pfx";
    if (const auto home = absolute_folder(variable(environment, "HOME")))
        return *home / ".wine";
    return std::nullopt;
}

std::string_view file_name_of(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool is_drive_path(std::string_view path) {
    return path.size() > 3 && base::is_ascii_alpha(path[0]) && path[1] == ':' &&
           (path[2] == '\\' || path[2] == '/');
}

}  // namespace

bool is_wine_loader(std::string_view file_name) {
    return std::find(loader_names.begin(), loader_names.end(), file_name) != loader_names.end();
}

WineProgram wine_program(std::string_view command_line, std::string_view environment) {
    // Between the switch to the new program and the set-up of its stack the
    // command line reads empty.
    if (command_line.empty())
        return {.file = std::nullopt, .starting = true};
    std::optional<std::string_view> program;
    for (const std::string_view argument : split_strings(command_line)) {
        if (!is_wine_loader(file_name_of(argument))) {
            program = argument;
            break;
        }
    }
    if (!program || !is_drive_path(*program))
        return {};
    const auto prefix = prefix_of(split_strings(environment));
    if (!prefix)
        return {};

    const char letter = base::ascii_lower((*program)[0]);
    std::error_code error;
    const fs::path drive =
        fs::canonical(*prefix / "dosdevices" / (std::string(1, letter) + ":"), error);
    if (error)
        return {};
    auto file = base::join_inside(drive, program->substr(3));
    if (!file || !fs::is_regular_file(*file, error))
        return {};
    return {.file = std::move(file), .starting = false};
}

WineProgram wine_program(std::uint32_t pid) {
    const std::string proc = "/proc/" + std::to_string(pid);
    const auto command_line = base::read_small_file(proc + "/cmdline", max_command_line_bytes);
    if (!command_line)
        return {};
    const auto environment = base::read_small_file(proc + "/environ", max_environment_bytes);
    if (!environment)
        return {};
    return wine_program(*command_line, *environment);
}

}  // namespace platform
