/*
 * Exercises a startup registry that keeps two values, the command to run and the approval, in one
 * desktop entry file inside an autostart folder. The first test covers the translation between a
 * command and its Exec text, with no file involved. The second takes one entry through its life in
 * order, from creation through disabling and enabling to deletion, so each step relies on the file
 * the previous one left. The third writes entry text by hand and reads it through the registry.
 * `value_of` goes through the key interface, while `read_entry` looks at the raw file.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "native-app/host/preferences/platform/startup_registry.hpp"
#include "native-core/base/files/state_file.hpp"
#include "support/linux_steam.hpp"
#include "support/memory_startup_registry.hpp"
#include "support/temp_dir.hpp"

namespace {
namespace startup_registry_linux_test {

namespace fs = std::filesystem;
using platform::RegistryAnswer;
using platform::RegistryValueType;
using platform::StartupKey;
using test_support::MemoryStartupRegistry;

// The first byte carries the state, 2 for enabled and 3 for disabled, and the initializer leaves
// the other eleven at zero. A read is compared with the whole array, so the zeros count too.
constexpr std::uint8_t kEnabled[12] = {2};
constexpr std::uint8_t kDisabled[12] = {3};

std::string read_entry(const fs::path& path) {
    return base::read_state_file(path, 1 << 16).bytes;
}

// The whole value of one query, as the launch-at-login rules read it.
std::optional<std::vector<std::uint8_t>> value_of(platform::StartupRegistry& registry,
                                                  StartupKey key) {
    auto opened = registry.open_key(key, platform::KeyAccess::QueryValue);
    if (opened.answer != RegistryAnswer::Ok)
        return std::nullopt;
    // The empty buffer makes this a question about size; the second query below fills a buffer of
    // exactly that length.
    const auto size = opened.key->query_value("Walkora", {});
    // Missing and Failed both end up as nullopt here, so a test that must tell them apart calls
    // `query_value` itself.
    if (size.answer != RegistryAnswer::Ok)
        return std::nullopt;
    std::vector<std::uint8_t> bytes(size.size);
    const auto full = opened.key->query_value("Walkora", bytes);
    // EXPECT rather than ASSERT, because gtest's ASSERT macros need a function that returns void.
    EXPECT_EQ(full.answer, RegistryAnswer::Ok);
    return bytes;
}

TEST(DesktopStartupRegistry, ExecValueEscapesThePathAndReadsBack) {
    const struct {
        std::string command;
        std::string exec;
    } cases[] = {
        {R"("/usr/bin/walkora" --installed-identity --autostart)",
         R"("/usr/bin/walkora" --installed-identity --autostart)"},
        {R"("/opt/My App/walkora" --autostart)", R"("/opt/My App/walkora" --autostart)"},
        // Shell-special characters inside the quotes, then `\` doubled once
        // more as a desktop-entry string.
        {R"("/opt/a$b`c\d/walkora" --autostart)", R"("/opt/a\\$b\\`c\\\\d/walkora" --autostart)"},
        {R"("/opt/100%/walkora" --autostart)", R"("/opt/100%%/walkora" --autostart)"},
        {"\"/opt/tab\there/walkora\" --autostart", R"("/opt/tab\there/walkora" --autostart)"},
        // Not a command this program registers: written as it stands.
        {"walkora --autostart", "walkora --autostart"},
    };
    // A dollar sign becomes `\$` for the quotes and then `\\$` for the entry string; one backslash
    // becomes two and then four. A percent sign is doubled, and a real tab character turns into a
    // backslash and a `t`.
    for (const auto& c : cases) {
        EXPECT_EQ(platform::exec_value_for_command(c.command), c.exec) << c.command;
        // Reading back must restore the exact command, so an escape that merges or loses
        // characters fails here even if the forward text matches.
        EXPECT_EQ(platform::command_for_exec_value(c.exec), c.command) << c.exec;
    }
    // The installer's unquoted form and a value cut short stand for other
    // commands, never for the registered one.
    EXPECT_EQ(platform::command_for_exec_value("/usr/bin/walkora --autostart"),
              "/usr/bin/walkora --autostart");
    EXPECT_EQ(platform::command_for_exec_value(R"("/usr/bin/walkora)"), R"("/usr/bin/walkora)");
}

TEST(DesktopStartupRegistry, KeepsBothValuesInTheAutostartEntry) {
    test_support::TempDir home;
    // Has to be in place before `user_autostart_folder` is called, which is expected to resolve
    // under this directory.
    test_support::ScopedEnvironment environment({{"XDG_CONFIG_HOME", home.path().string()}});
    const auto folder = platform::user_autostart_folder();
    ASSERT_EQ(folder, home / "autostart");
    const auto registry = platform::desktop_startup_registry(*folder);
    const fs::path entry = *folder / "com.walkora.desktop.desktop";

    // No folder: both keys are missing; nothing is created by reading.
    EXPECT_EQ(registry->open_key(StartupKey::Run, platform::KeyAccess::QueryValue).answer,
              RegistryAnswer::Missing);
    EXPECT_FALSE(fs::exists(*folder));

    // The space relies on the quotes and the dollar sign needs escaping. The file therefore holds
    // two backslashes before `$1`, which the C++ literal below spells as four.
    const std::string command = R"("/opt/Walk $1/walkora" --installed-identity --autostart)";
    const auto bytes = MemoryStartupRegistry::utf16le(command);
    {
        auto run = registry->create_key(StartupKey::Run);
        ASSERT_TRUE(run);
        // Creating the key gives it no value yet; that comes with `set_value`.
        EXPECT_EQ(run->query_value("Walkora", {}).answer, RegistryAnswer::Missing);
        ASSERT_TRUE(run->set_value("Walkora", RegistryValueType::String, bytes));
    }
    // Compares the whole file, so a change in key order or line endings fails too. No approval
    // line is written yet, which is why the approval read below finds nothing.
    EXPECT_EQ(read_entry(entry),
              "[Desktop Entry]\nType=Application\nName=Walkora\nComment=Track game sessions and "
              "walking-pad steps\nExec=\"/opt/Walk \\\\$1/walkora\" --installed-identity "
              "--autostart\nIcon=com.walkora.desktop\nTerminal=false\nCategories=Utility;\n"
              "StartupNotify=false\n\n");
    EXPECT_EQ(value_of(*registry, StartupKey::Run), bytes);
    EXPECT_EQ(value_of(*registry, StartupKey::Approval), std::nullopt);

    {
        auto approval = registry->create_key(StartupKey::Approval);
        ASSERT_TRUE(approval->set_value("Walkora", RegistryValueType::Binary, kDisabled));
    }
    // Disabling writes two lines, and the search text spans both, so they must stay next to each
    // other in this order.
    EXPECT_NE(read_entry(entry).find("Hidden=true\nX-GNOME-Autostart-enabled=false\n"),
              std::string::npos);
    // What the desktop reads must be a valid entry, escaping and all.
    const std::string validate = "desktop-file-validate '" + entry.string() + "'";
    // The single quotes hold as long as the path contains none itself. A nonzero result also comes
    // from a shell that cannot find `desktop-file-validate`, so the test needs that tool
    // installed.
    EXPECT_EQ(std::system(validate.c_str()), 0);  // NOLINT(concurrency-mt-unsafe)
    EXPECT_EQ(value_of(*registry, StartupKey::Approval),
              std::vector<std::uint8_t>(std::begin(kDisabled), std::end(kDisabled)));
    {
        auto approval = registry->create_key(StartupKey::Approval);
        ASSERT_TRUE(approval->set_value("Walkora", RegistryValueType::Binary, kEnabled));
        // Only what the entry can hold is accepted.
        const std::uint8_t unknown[12] = {1};
        EXPECT_FALSE(approval->set_value("Walkora", RegistryValueType::Binary, unknown));
        auto run = registry->create_key(StartupKey::Run);
        EXPECT_FALSE(run->set_value("Walkora", RegistryValueType::ExpandString, bytes));
    }
    EXPECT_NE(read_entry(entry).find("X-GNOME-Autostart-enabled=true\n"), std::string::npos);
    // Enabling drops the Hidden line altogether instead of writing `Hidden=false`.
    EXPECT_EQ(read_entry(entry).find("Hidden"), std::string::npos);
    // Switching the approval twice and the two refused writes must all leave the command as it
    // was.
    EXPECT_EQ(value_of(*registry, StartupKey::Run), bytes);

    auto run = registry->open_key(StartupKey::Run, platform::KeyAccess::SetValue);
    ASSERT_EQ(run.answer, RegistryAnswer::Ok);
    // Deleting the command removes the whole file, and the approval goes with it.
    EXPECT_EQ(run.key->delete_value("Walkora"), RegistryAnswer::Ok);
    EXPECT_FALSE(fs::exists(entry));
    // The same handle now answers Missing, so it goes by the present file and not by what it saw
    // when opened.
    EXPECT_EQ(run.key->delete_value("Walkora"), RegistryAnswer::Missing);
    // The approval has nowhere to live without the entry.
    auto approval = registry->create_key(StartupKey::Approval);
    EXPECT_FALSE(approval->set_value("Walkora", RegistryValueType::Binary, kEnabled));
}

TEST(DesktopStartupRegistry, ReadsAnEntryTheUserEdited) {
    test_support::TempDir home;
    const auto registry = platform::desktop_startup_registry(home.path());
    const fs::path entry = home / "com.walkora.desktop.desktop";
    // Replaces the entry text and reads it through the one registry each time, so an answer
    // remembered from an earlier text would fail. Only the state byte is returned.
    const auto approval_of = [&](const std::string& text) {
        test_support::write_text(entry, text);
        const auto bytes = value_of(*registry, StartupKey::Approval);
        return bytes ? std::optional<int>((*bytes)[0]) : std::nullopt;
    };
    // The leading comment and the spaces around the equals sign are forms the registry does not
    // write itself but must still read.
    const std::string head = "# edited\n[Desktop Entry]\nExec = \"/usr/bin/walkora\" --autostart\n";
    EXPECT_EQ(approval_of(head), std::nullopt);
    EXPECT_EQ(approval_of(head + "Hidden=true\n"), 3);
    EXPECT_EQ(approval_of(head + "Hidden=false\n"), 2);
    EXPECT_EQ(approval_of(head + "X-GNOME-Autostart-enabled=false\n"), 3);
    // Either line alone can disable the entry: `Hidden=true` gives 3 even beside an enabled line
    // set to true.
    EXPECT_EQ(approval_of(head + "X-GNOME-Autostart-enabled=true\nHidden=true\n"), 3);
    // Keys of another group are not the entry's.
    EXPECT_EQ(approval_of(head + "[Desktop Action x]\nHidden=true\n"), std::nullopt);

    // Reads the file left by the last `approval_of` call; the extra group in it must not disturb
    // the command.
    EXPECT_EQ(value_of(*registry, StartupKey::Run),
              MemoryStartupRegistry::utf16le(R"("/usr/bin/walkora" --autostart)"));
    test_support::write_text(entry, "[Desktop Entry]\nName=Walkora\n");
    auto run = registry->open_key(StartupKey::Run, platform::KeyAccess::QueryValue);
    // Without an Exec line the key still opens, and only its value is missing.
    EXPECT_EQ(run.key->query_value("Walkora", {}).answer, RegistryAnswer::Missing);

    // Something that is not a file of ours is a failed read, not a missing one.
    fs::remove(entry);
    // The link's target is never created, so the entry exists as a name but leads to no file.
    fs::create_symlink(home / "elsewhere", entry);
    EXPECT_EQ(run.key->query_value("Walkora", {}).answer, RegistryAnswer::Failed);
}

}  // namespace startup_registry_linux_test
}  // namespace
