/*
 * Reads the kernel release through uname and the machine's names from two small files, giving
 * nothing when uname fails or the folder is missing.
 */
#include <sys/utsname.h>

#include <filesystem>

#include "native-core/base/files/small_file.hpp"
#include "native-core/platform/system_info.hpp"

namespace platform {
namespace {

constexpr const char* kDmiFolder = "/sys/class/dmi/id";
// The DMI files are one short line; anything longer is not a name.
constexpr std::size_t kMaxNameBytes = 4096;

}  // namespace

std::optional<std::string> kernel_version_text() {
    utsname names{};
    if (uname(&names) != 0)
        return std::nullopt;
    return std::string(names.release);
}

std::optional<BiosNames> read_bios_names() {
    std::error_code error;
    // With the error code a failed lookup does not throw and counts as no folder.
    if (!std::filesystem::is_directory(kDmiFolder, error))
        return std::nullopt;
    const std::filesystem::path folder(kDmiFolder);
    // Each name is read separately, so one can be missing alone.
    return BiosNames{base::read_small_file(folder / "sys_vendor", kMaxNameBytes),
                     base::read_small_file(folder / "product_name", kMaxNameBytes)};
}

}  // namespace platform
