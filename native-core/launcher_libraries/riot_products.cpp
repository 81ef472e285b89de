/*
 * Decides whether a file is a given program of an installed Riot product by rebuilding the path
 * where that program should be and comparing the two. `parse_product_settings` takes the install
 * path out of a settings file as pure text, and only then does `riot_product_contains` resolve it
 * on disk. A step that fails drops that product and the next one is tried. The file compared must
 * already be canonical, which `is_riot_client` sees to.
 */
#include "native-core/launcher_libraries/riot_products.hpp"

#include <string>
#include <system_error>

#include "native-core/base/text.hpp"
#include "native-core/launcher_libraries/vdf.hpp"
#include "native-core/platform/known_folders.hpp"

namespace launcher_libraries {

namespace fs = std::filesystem;

namespace {

// Takes a decoded code point, not a byte: a byte such as 0x85 can be part of an ordinary UTF-8
// character.
bool is_control(char32_t c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

// The quoted value of the install-path line, without its quotation marks.
std::optional<std::string_view> unquote(std::string_view value) {
    value = base::trim_white_space(value);
    // A lone quotation mark is both front and back, so the length is tested first; without that,
    // `size() - 2` would wrap around and the mark would pass as an empty value.
    if (value.size() < 2 || value.front() != '"' || value.back() != '"')
        return std::nullopt;
    value = value.substr(1, value.size() - 2);
    // `decode_utf8` moves `i` past the character it reads, which is the loop's only advance.
    for (std::size_t i = 0; i < value.size();) {
        const char32_t c = base::decode_utf8(value, i);
        if (c == U'"' || c == U'\\' || is_control(c))
            return std::nullopt;
    }
    return value;
}

// An absolute path of at least one plain component. A leading "//" may
// name something other than the root on some systems, so it is refused
// like a network path would be.
std::optional<fs::path> absolute_install_path(std::string_view text) {
    if (!text.starts_with('/') || text.starts_with("//"))
        return std::nullopt;
    fs::path path("/");
    bool has_component = false;
    std::size_t start = 1;
    // `<=` lets a trailing slash yield one last empty component, which is skipped:
    // "/Games//TFT/./" becomes "/Games/TFT". For "/" alone that empty component is the only one,
    // so no path results.
    while (start <= text.size()) {
        std::size_t end = text.find('/', start);
        if (end == std::string_view::npos)
            end = text.size();
        const std::string_view component = text.substr(start, end - start);
        start = end + 1;
        if (component.empty() || component == ".")
            continue;
        if (component == "..")
            return std::nullopt;
        path /= std::string(component);
        has_component = true;
    }
    if (!has_component)
        return std::nullopt;
    return path;
}

std::optional<fs::path> canonical_form(const fs::path& path) {
    std::error_code error;
    fs::path result = fs::canonical(path, error);
    if (error)
        return std::nullopt;
    return result;
}

}  // namespace

// Text that ends in a line feed yields one more, empty line: "a\n" gives "a", then "". `done_` is
// needed because an empty `rest_` alone cannot tell that last line from the end.
std::optional<std::string_view> TextLines::next() {
    if (done_)
        return std::nullopt;
    const std::size_t feed = rest_.find('\n');
    std::string_view line = rest_.substr(0, feed);
    if (feed == std::string_view::npos) {
        done_ = true;
        rest_ = {};
        return line;
    }
    rest_.remove_prefix(feed + 1);
    if (line.ends_with('\r'))
        line.remove_suffix(1);
    return line;
}

// Leaves `lines` just after the line it found, so a second call searches only the remainder;
// `parse_product_settings` relies on this to notice a second path.
std::optional<std::string_view> product_install_path(TextLines& lines) {
    while (const auto line = lines.next()) {
        if (line->starts_with(install_path_prefix))
            return line->substr(install_path_prefix.size());
    }
    return std::nullopt;
}

std::optional<fs::path> parse_product_settings(std::string_view text) {
    TextLines lines(text);
    const auto value = product_install_path(lines);
    // Two install paths leave the installation ambiguous, even when equal.
    if (!value || product_install_path(lines))
        return std::nullopt;
    const auto quoted = unquote(*value);
    if (!quoted)
        return std::nullopt;
    return absolute_install_path(*quoted);
}

std::optional<fs::path> riot_metadata_folder(platform::KnownFolders& known_folders) {
    const auto program_data = known_folders.program_data();
    if (!program_data)
        return std::nullopt;
    return *program_data / "Riot Games" / "Metadata";
}

bool riot_product_contains(const fs::path& metadata_folder, const fs::path& file,
                           std::string_view relative) {
    for (const std::string_view id : riot_product_ids) {
        const std::string product(id);
        const auto text =
            read_small_text_file(metadata_folder / product / (product + ".product_settings.yaml"));
        if (!text)
            continue;
        const auto install = parse_product_settings(*text);
        if (!install)
            continue;
        // Only the install path is resolved; `relative` is then added as plain text. If a link
        // lies below the install path, the canonical `file` does not match.
        auto expected = canonical_form(*install);
        if (!expected)
            continue;
        for (std::size_t start = 0; start <= relative.size();) {
            std::size_t end = relative.find('/', start);
            if (end == std::string_view::npos)
                end = relative.size();
            *expected /= std::string(relative.substr(start, end - start));
            start = end + 1;
        }
        // fs::path compares component by component.
        if (*expected == file)
            return true;
    }
    return false;
}

bool is_riot_client(const fs::path& executable, platform::KnownFolders& known_folders) {
    const auto folder = riot_metadata_folder(known_folders);
    if (!folder)
        return false;
    const auto path = canonical_form(executable);
    if (!path)
        return false;
    return riot_product_contains(*folder, *path, tft_client_relative_path);
}

bool is_riot_client(const fs::path& executable) {
    return is_riot_client(executable, platform::system_known_folders());
}

}  // namespace launcher_libraries
