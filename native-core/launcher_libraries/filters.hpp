// Telling a game from the programs around it, by names alone. A game's
// install directory also holds crash reporters, anti-cheat services,
// installers, updaters, web views, redistributable runtimes, editors and
// launchers, and games are often started through a host program (a script
// interpreter, a browser, a command shell); none of these is the game.
//
// Both tests share one word analysis of a name: letters make words,
// anything else breaks them, "gameLauncher" and "UIHelper" split at the
// change of case, every word is lower-cased, and trailing platform words
// ("win", "windows", "x") are dropped.
//
// Pure functions over the platform's Unicode tables; any thread; no locks.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace launcher_libraries {

// The words of a name after the analysis above (exposed for tests).
std::vector<std::string> name_words(std::string_view text);

// Whether `text` (an executable's file stem, a product name or a file
// description) names a helper. `reference` is the name the text may
// legitimately equal (a launcher title, or the executable's own file stem);
// `publisher` is the version resource's company name.
bool is_helper_executable_name(std::string_view text, std::optional<std::string_view> reference,
                               std::optional<std::string_view> publisher);

// Whether the executable is a host program (java, python, a shell, a
// browser, ...) or, by its file stem, a helper of the game titled `title`.
bool is_host_process_name(const std::filesystem::path& executable,
                          std::optional<std::string_view> title);

}  // namespace launcher_libraries
