// Feeds arbitrary bytes to the helper-name analysis, as the version
// resource of any executable on the computer might hold them. The input is
// cut at NUL bytes into the name, a reference name and a publisher. Beyond
// not crashing, every word must be non-empty valid UTF-8, no platform word
// may end the list, and the answer must not depend on how often it is asked.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string_view>

#include "native-core/base/text.hpp"
#include "native-core/launcher_libraries/filters.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    std::optional<std::string_view> parts[3];
    for (auto& part : parts) {
        if (rest.empty() && &part != &parts[0])
            break;
        const std::size_t end = std::min(rest.find('\0'), rest.size());
        part = rest.substr(0, end);
        rest.remove_prefix(std::min(end + 1, rest.size()));
    }
    const std::string_view text = *parts[0];

    const auto words = launcher_libraries::name_words(text);
    for (const auto& word : words) {
        if (word.empty() || !base::is_valid_utf8(word))
            std::abort();
    }
    if (!words.empty() &&
        (words.back() == "win" || words.back() == "windows" || words.back() == "x"))
        std::abort();

    const bool first = launcher_libraries::is_helper_executable_name(text, parts[1], parts[2]);
    if (first != launcher_libraries::is_helper_executable_name(text, parts[1], parts[2]))
        std::abort();
    if (words.empty() && first)
        std::abort();
    launcher_libraries::is_host_process_name(std::filesystem::path(text), parts[1]);
    return 0;
}
