// Where the Riot Client has installed Teamfight Tactics: the product
// settings files it keeps under ProgramData ("Riot Games/Metadata/<product
// id>/<product id>.product_settings.yaml", for the live product, then the
// pbe product), the install path each names, and whether a file is a given
// executable below one of those install paths.
//
// The settings files belong to another program and are read strictly and
// silently: a file that is missing, too large, not UTF-8 or that does not
// hold exactly one well-formed install-path line names no product.
//
// An install path must be an absolute POSIX path: it begins with "/" (but
// not "//"), has at least one component besides "." pieces, and no ".."
// component; "." pieces are ignored.
//
// Callers: executable metadata (the client check and the gameplay check),
// on blocking-pool threads. Blocking file-system work; no locks; no state.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace platform {
class KnownFolders;
}

namespace launcher_libraries {

// The products looked at, in order.
inline constexpr std::string_view riot_product_ids[] = {"teamfighttactics.live",
                                                        "teamfighttactics.pbe"};
inline constexpr std::string_view install_path_prefix = "product_install_full_path:";
inline constexpr std::string_view tft_gameplay_relative_path =
    "TFT/Binaries/Win64/TFTClient-Win64-Shipping.exe";
inline constexpr std::string_view tft_client_relative_path = "TFTClient.exe";

// The lines of a text, split at line feeds; one carriage return before a
// line feed is dropped. Consumed one line at a time.
class TextLines {
  public:
    explicit TextLines(std::string_view text) : rest_(text) {}
    // The next line, or nothing after the last one.
    std::optional<std::string_view> next();

  private:
    std::string_view rest_;
    bool done_ = false;
};

// The rest of the next line that begins exactly (first column,
// case-sensitive) with "product_install_full_path:", or nothing.
std::optional<std::string_view> product_install_path(TextLines& lines);

// The install path written in a settings file, unchecked against the file
// system: the one install-path line's value, trimmed, between quotation
// marks (no quotation mark, backslash or control character inside) and an
// absolute path as above. Nothing for any other text.
std::optional<std::filesystem::path> parse_product_settings(std::string_view text);

// The Riot metadata folder under ProgramData; nothing when the system has
// no ProgramData.
std::optional<std::filesystem::path> riot_metadata_folder(platform::KnownFolders& known_folders);

// Whether `file` (a canonical path) is `relative` ("/"-separated) below
// the canonical install path of an installed product, compared component
// by component, case-sensitively.
bool riot_product_contains(const std::filesystem::path& metadata_folder,
                           const std::filesystem::path& file, std::string_view relative);

// Whether `executable` is the client TFTClient.exe of an installed product.
bool is_riot_client(const std::filesystem::path& executable, platform::KnownFolders& known_folders);
bool is_riot_client(const std::filesystem::path& executable);

}  // namespace launcher_libraries
