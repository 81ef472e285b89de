// A Linux Steam client's folder in a temporary home, and the home itself:
// the variables that say where a user's folders are, set for one test and
// put back afterwards.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include "native-core/launcher_libraries/appinfo.hpp"
#include "support/appinfo_builder.hpp"
#include "support/paths.hpp"

namespace test_support {

// Sets environment variables (none: removed) and restores them at the end.
class ScopedEnvironment {
  public:
    ScopedEnvironment(const std::map<std::string, std::optional<std::string>>& values) {
        for (const auto& [name, value] : values) {
            const char* before = std::getenv(name.c_str());
            saved_[name] = before ? std::optional<std::string>(before) : std::nullopt;
            set(name, value);
        }
    }
    ~ScopedEnvironment() {
        for (const auto& [name, value] : saved_) set(name, value);
    }
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

  private:
    static void set(const std::string& name, const std::optional<std::string>& value) {
        if (value)
            ::setenv(name.c_str(), value->c_str(), 1);
        else
            ::unsetenv(name.c_str());
    }
    std::map<std::string, std::optional<std::string>> saved_;
};

inline void write_text(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

struct SteamClient {
    std::filesystem::path root;
    std::filesystem::path game;  // the installed app's executable, "Game.exe"
    std::uint32_t appid = 0;
};

inline constexpr std::uint32_t steam_test_appid = 4000;

// A Steam client at `root` as the Linux client lays it out: its
// "steamapps/libraryfolders.vdf" lists the root, a second library at
// `library` (a POSIX path, as a Linux client writes it) and a Windows path
// that means nothing here; the second library holds one installed app
// whose executable is the PE game of the test data, and the app cache
// names that executable as the app's launch executable.
inline SteamClient make_steam_client(const std::filesystem::path& root,
                                     const std::filesystem::path& library) {
    namespace fs = std::filesystem;
    const std::string appid = std::to_string(steam_test_appid);
    write_text(root / "steamapps" / "libraryfolders.vdf",
               "\"libraryfolders\"\n{\n"
               "\t\"0\"\n\t{\n\t\t\"path\"\t\t\"" +
                   root.string() +
                   "\"\n\t}\n"
                   "\t\"1\"\n\t{\n\t\t\"path\"\t\t\"" +
                   library.string() +
                   "\"\n\t}\n"
                   "\t\"2\"\n\t{\n\t\t\"path\"\t\t\"D:\\\\SteamLibrary\"\n\t}\n}\n");
    write_text(library / "steamapps" / ("appmanifest_" + appid + ".acf"),
               "\"AppState\"\n{\n\t\"appid\"\t\t\"" + appid +
                   "\"\n\t\"name\"\t\t\"Example Game\"\n\t\"installdir\"\t\t\"Example Game\"\n}\n");
    const fs::path game = library / "steamapps" / "common" / "Example Game" / "Game.exe";
    fs::create_directories(game.parent_path());
    fs::copy_file(fs::path(test_data_dir()) / "pe" / "game.exe", game);

    AppinfoBuilder b(launcher_libraries::appinfo_magic_28);
    b.entry(steam_test_appid,
            app(b, "game", "Example Game", {{.key = "0", .executable = "Game.exe"}}));
    write_text(root / "appcache" / "appinfo.vdf", b.file());
    return {fs::canonical(root), fs::canonical(game), steam_test_appid};
}

}  // namespace test_support
