#include <sys/utsname.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/system_info.hpp"

namespace platform {
namespace {

constexpr const char* kDmiFolder = "/sys/class/dmi/id";
// The DMI files are one short line; anything longer is not a name.
constexpr std::streamsize kMaxNameBytes = 4096;

std::optional<std::string> read_small_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::string text(static_cast<std::size_t>(kMaxNameBytes), '\0');
    in.read(text.data(), kMaxNameBytes);
    if (in.bad())
        return std::nullopt;
    text.resize(static_cast<std::size_t>(in.gcount()));
    return text;
}

}  // namespace

std::optional<std::string> kernel_version_text() {
    utsname names{};
    if (uname(&names) != 0)
        return std::nullopt;
    return std::string(names.release);
}

std::optional<BiosNames> read_bios_names() {
    std::error_code error;
    if (!std::filesystem::is_directory(kDmiFolder, error))
        return std::nullopt;
    const std::filesystem::path folder(kDmiFolder);
    return BiosNames{read_small_file(folder / "sys_vendor"),
                     read_small_file(folder / "product_name")};
}

}  // namespace platform
