// Feeds arbitrary bytes to the Riot Client product-settings reader, as a
// settings file under ProgramData might hold them, and the first line of
// the input to the display-name clean-up, as a version resource might.
// Beyond not crashing: an accepted install path is absolute, starts with
// exactly one "/", has no "." or ".." component and no backslash; a display
// name made of UTF-8 is UTF-8.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "native-core/app_presentation/names.hpp"
#include "native-core/base/text.hpp"
#include "native-core/launcher_libraries/riot_products.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    if (const auto path = launcher_libraries::parse_product_settings(text)) {
        const std::string native = path->native();
        if (!path->is_absolute() || native.starts_with("//") ||
            native.find('\\') != std::string::npos)
            std::abort();
        for (const auto& component : path->relative_path()) {
            if (component == "." || component == "..")
                std::abort();
        }
    }

    if (!base::is_valid_utf8(text))
        return 0;
    const std::size_t feed = text.find('\n');
    const std::string product(text.substr(0, feed));
    const std::optional<std::string> publisher =
        feed == std::string_view::npos ? std::nullopt
                                       : std::optional<std::string>(text.substr(feed + 1));
    const std::string name =
        app_presentation::clean_display_name(product, publisher, publisher, product);
    if (!base::is_valid_utf8(name) ||
        !base::is_valid_utf8(app_presentation::present_name_only(product)))
        std::abort();
    return 0;
}
