/*
 * Checks launch at login on three levels: the Run and Approval values in an in-memory registry,
 * the startup record that joins them with a stored "initialized" setting, and a round trip through
 * a real autostart entry in a temporary folder. A registration reads as enabled when the Run value
 * equals the expected command and an Approval value, if present, allows it. The setting records
 * that the first-run default is spent, so later starts leave the user's choice alone. The
 * in-memory registry can fail at single steps, and its counts of open keys and writes show what an
 * operation left open or never touched.
 */
#include "native-app/host/preferences/launch_at_login.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "native-core/local_store/local_store.hpp"
#include "support/linux_steam.hpp"
#include "support/memory_startup_registry.hpp"
#include "support/temp_dir.hpp"

namespace {
namespace launch_at_login_test {

using platform::RegistryValueType;
using platform::StartupKey;
using test_support::MemoryStartupRegistry;
namespace lal = launch_at_login;

// The quotes and both flags belong to the registered text, and a Run value has to match all of it
// to count as this program's own.
const std::string kCommand = R"("/opt/walkora/walkora" --installed-identity --autostart)";

// The first byte carries the state and the rest stays zero. Twelve bytes is the length the reader
// accepts; other sizes are for the cases that must be refused. The guard keeps size 0 from writing
// into an empty vector.
std::vector<std::uint8_t> approval(std::uint8_t first, std::size_t size = 12) {
    std::vector<std::uint8_t> bytes(size, 0);
    if (size > 0)
        bytes[0] = first;
    return bytes;
}

// Folds the three kinds of result into one string, so that a table can expect either a state or an
// error sentence in the same column.
std::string outcome(const base::Result<bool>& result) {
    return result ? (*result ? "enabled" : "disabled") : result.error();
}

TEST(LaunchAtLoginRegistration, ReadsTheRunAndApprovalValues) {
    // Plants a valid Run value, so that the cases using it differ from an enabled registration
    // only in what they add afterwards.
    const auto registered = [](MemoryStartupRegistry& hive) {
        hive.put_string(StartupKey::Run, kCommand);
    };
    // The cases separate two errors: a key that exists but cannot be opened gives
    // kSettingUnreadable, while a value that cannot be read or has the wrong form gives
    // kRegistrationUnreadable. A missing key or value is no error and reads as disabled.
    const struct {
        const char* name;
        std::function<void(MemoryStartupRegistry&)> plant;
        std::string expected;
    } cases[] = {
        {"no Run key", [](auto&) {}, "disabled"},
        {"Run key without the value", [](auto& hive) { hive.keys.insert(StartupKey::Run); },
         "disabled"},
        {"Run key unreadable", [](auto& hive) { hive.fail_open.insert(StartupKey::Run); },
         std::string(lal::kSettingUnreadable)},
        {"value unreadable",
         [&](auto& hive) {
             registered(hive);
             // Opening the key still works and only the value query fails, which is why the error
             // differs from that of the unreadable key.
             hive.fail_query.insert(StartupKey::Run);
         },
         std::string(lal::kRegistrationUnreadable)},
        {"odd byte length",
         [](auto& hive) {
             auto bytes = MemoryStartupRegistry::utf16le(kCommand);
             // One extra byte leaves a length that cannot be split into two-byte UTF-16 units.
             bytes.push_back(0);
             hive.put(StartupKey::Run, RegistryValueType::String, bytes);
         },
         std::string(lal::kRegistrationUnreadable)},
        {"expandable string type",
         [](auto& hive) {
             // The third argument is the number of terminating NULs. It is the ordinary 1 here, so
             // only the value type causes the refusal; the later cases with 4 and 0 show that the
             // count itself does not matter.
             hive.put_string(StartupKey::Run, kCommand, 1, RegistryValueType::ExpandString);
         },
         std::string(lal::kRegistrationUnreadable)},
        {"over 16384 bytes",
         [](auto& hive) { hive.put_string(StartupKey::Run, kCommand + std::string(8200, ' ')); },
         std::string(lal::kRegistrationUnreadable)},
        {"grows between the two reads",
         [&](auto& hive) {
             registered(hive);
             // Runs after the size was asked for and before the data is read. The value grows by
             // the 7 characters of " --more", 14 bytes, so it no longer fits the size just
             // reported and must not be read as a shortened command.
             hive.after_size_query = [&hive] {
                 hive.put_string(StartupKey::Run, kCommand + " --more");
             };
         },
         std::string(lal::kRegistrationUnreadable)},
        {"unpaired surrogate",
         [](auto& hive) {
             // Read as little-endian units these bytes are 0x0022, 0xD800 and 0x0000: a quote,
             // then a high surrogate followed by a NUL where its low half would have to be.
             hive.put(StartupKey::Run, RegistryValueType::String, {'"', 0, 0x00, 0xD8, 0, 0});
         },
         std::string(lal::kRegistrationUnreadable)},
        {"trailing NULs", [](auto& hive) { hive.put_string(StartupKey::Run, kCommand, 4); },
         "enabled"},
        {"no terminating NUL", [](auto& hive) { hive.put_string(StartupKey::Run, kCommand, 0); },
         "enabled"},
        {"another path",
         [](auto& hive) {
             hive.put_string(StartupKey::Run,
                             R"("/usr/bin/walkora" --installed-identity --autostart)");
         },
         "disabled"},
        {"the path without quotes",
         [](auto& hive) {
             // The same program and flags, but the comparison is on the text, so a missing pair of
             // quotes makes it someone else's entry.
             hive.put_string(StartupKey::Run,
                             "/opt/walkora/walkora --installed-identity --autostart");
         },
         "disabled"},
        {"approval key without the value",
         [&](auto& hive) {
             registered(hive);
             // Without an Approval value nothing has switched the entry off, so the Run value
             // alone decides.
             hive.keys.insert(StartupKey::Approval);
         },
         "enabled"},
        {"approval key unreadable",
         [&](auto& hive) {
             registered(hive);
             hive.fail_open.insert(StartupKey::Approval);
         },
         std::string(lal::kSettingUnreadable)},
        {"approval stored as a string",
         [&](auto& hive) {
             registered(hive);
             // These bytes mean enabled when stored as Binary; only the String type makes them
             // unreadable.
             hive.put(StartupKey::Approval, RegistryValueType::String, approval(2));
         },
         std::string(lal::kRegistrationUnreadable)},
    };
    for (const auto& c : cases) {
        MemoryStartupRegistry hive;
        c.plant(hive);
        EXPECT_EQ(outcome(lal::read_registration(hive, kCommand)), c.expected) << c.name;
        // Holds for the failing cases too: a key that was opened has to be closed on every way out
        // of the read.
        EXPECT_EQ(hive.open_keys, 0) << c.name;
    }
}

TEST(LaunchAtLoginRegistration, DecodesTheApprovalBytes) {
    const std::string unsupported(lal::kApprovalUnsupported);
    // First bytes 2 and 6 read as enabled, 3 and 7 as disabled. 0 and 1 are refused as unsupported
    // and not taken for either state, and so is a 2 in a value of 11 or 13 bytes, or a value with
    // no bytes.
    const struct {
        std::vector<std::uint8_t> bytes;
        std::string expected;
    } cases[] = {
        {approval(2), "enabled"},       {approval(6), "enabled"},       {approval(3), "disabled"},
        {approval(7), "disabled"},      {approval(1), unsupported},     {approval(0), unsupported},
        {approval(2, 11), unsupported}, {approval(2, 13), unsupported}, {{}, unsupported},
    };
    for (const auto& c : cases) {
        MemoryStartupRegistry hive;
        hive.put_string(StartupKey::Run, kCommand);
        hive.put(StartupKey::Approval, RegistryValueType::Binary, c.bytes);
        EXPECT_EQ(outcome(lal::read_registration(hive, kCommand)), c.expected)
            << int(c.bytes.empty() ? -1 : c.bytes[0]) << "/" << c.bytes.size();
    }
    // A disabled approval with another command still reads as not ours.
    MemoryStartupRegistry hive;
    hive.put_string(StartupKey::Run, "other");
    // Beside our own command approval(1) gives the unsupported error, as in the table above. Here
    // the command differs, and that decides first.
    hive.put(StartupKey::Approval, RegistryValueType::Binary, approval(1));
    EXPECT_EQ(outcome(lal::read_registration(hive, kCommand)), "disabled");
}

TEST(LaunchAtLoginRegistration, WritesAndDeletes) {
    MemoryStartupRegistry hive;
    // Another command and a switched-off approval, so that enabling has to replace both values and
    // not just add a missing one.
    hive.put_string(StartupKey::Run, "/old/walkora");
    hive.put(StartupKey::Approval, RegistryValueType::Binary, approval(3));
    ASSERT_TRUE(lal::write_registration(hive, kCommand, true));
    EXPECT_EQ(*hive.find(StartupKey::Run),
              (MemoryStartupRegistry::Value{RegistryValueType::String,
                                            MemoryStartupRegistry::utf16le(kCommand)}));
    EXPECT_EQ(*hive.find(StartupKey::Approval),
              (MemoryStartupRegistry::Value{RegistryValueType::Binary, approval(2)}));

    // Switching off deletes the Run value only. Enabling again writes approval(2) anyway, so what
    // is left behind in Approval does not stand in the way.
    ASSERT_TRUE(lal::write_registration(hive, kCommand, false));
    EXPECT_EQ(hive.find(StartupKey::Run), nullptr);
    EXPECT_NE(hive.find(StartupKey::Approval), nullptr);  // left as it is
    // Nothing to delete is no failure, with or without the key.
    EXPECT_TRUE(lal::write_registration(hive, kCommand, false));
    MemoryStartupRegistry empty;
    EXPECT_TRUE(lal::write_registration(empty, kCommand, false));
    EXPECT_EQ(empty.open_keys, 0);

    // The Run value stays written when the approval cannot be.
    MemoryStartupRegistry no_approval;
    no_approval.fail_set.insert(StartupKey::Approval);
    // Run is written before Approval and is not taken back, so a caller that gets this error can
    // still find the command registered.
    EXPECT_EQ(lal::write_registration(no_approval, kCommand, true).error(),
              lal::kSettingNotChanged);
    EXPECT_NE(no_approval.find(StartupKey::Run), nullptr);
    EXPECT_EQ(no_approval.open_keys, 0);

    MemoryStartupRegistry locked;
    locked.fail_create.insert(StartupKey::Run);
    EXPECT_EQ(lal::write_registration(locked, kCommand, true).error(), lal::kSettingNotChanged);
    // Planted directly, past the failing create, so that there is a value whose deletion can fail.
    locked.put_string(StartupKey::Run, kCommand);
    locked.fail_delete.insert(StartupKey::Run);
    EXPECT_EQ(lal::write_registration(locked, kCommand, false).error(), lal::kSettingNotChanged);
}

TEST(LaunchAtLoginRegistration, BuildsTheCommandFromTheExecutablePath) {
    // The path is put between quotes, so a blank in it is fine, while a quote inside would end it
    // early. A NUL and the byte 0xFF, which never occurs in UTF-8, are refused as well. The
    // explicit length 8 keeps the NUL and the b behind it; without it the string would end at
    // "/opt/a". The bare name fails for another reason: it is not absolute.
    const struct {
        std::string path;
        std::string expected;
    } cases[] = {
        {"/opt/Walk ora/walkora", R"("/opt/Walk ora/walkora" --installed-identity --autostart)"},
        {"/opt/a\"b/walkora", std::string(lal::kPathNotRegistrable)},
        {std::string("/opt/a\0b", 8), std::string(lal::kPathNotRegistrable)},
        {"/opt/\xff/walkora", std::string(lal::kPathNotRegistrable)},
        {"walkora", std::string(lal::kPathNotAbsolute)},
    };
    for (const auto& c : cases) {
        const auto command = lal::startup_command(c.path);
        EXPECT_EQ(command ? *command : command.error(), c.expected) << c.path;
    }
    const auto own = lal::locate_executable();
    ASSERT_TRUE(own) << own.error();
    // locate_executable returns the finished command for the running test program. Its folder
    // depends on the build, so only the ending can be checked.
    EXPECT_TRUE(own->ends_with("\" --installed-identity --autostart")) << *own;
}

// A context over a real settings table and an in-memory registry.
class LaunchAtLoginContext : public ::testing::Test {
  protected:
    // Every record made here shares the same registry, and the same store unless another is passed
    // in. A second call therefore acts like the next start of the program on the same machine.
    lal::StartupRecord context(std::shared_ptr<local_store::LocalStore> with = nullptr) {
        return lal::make_context(kCommand, with ? with : store, hive);
    }
    std::optional<bool> initialized_row() {
        return *store->read_setting(local_store::setting_keys::kStartupInitialized);
    }

    // Declared before the stores so that it is created first and destroyed last: the folder has to
    // outlast an open database inside it.
    test_support::TempDir dir;
    std::shared_ptr<local_store::LocalStore> store =
        local_store::open_local_store(dir.path(), 1'700'000'000'000);
    std::shared_ptr<MemoryStartupRegistry> hive = std::make_shared<MemoryStartupRegistry>();
    // Built with an error sentence in place of an opened database; its reads and saves fail.
    std::shared_ptr<local_store::LocalStore> broken_store =
        std::make_shared<local_store::LocalStore>(dir.path(), "Local data is unavailable.");
};

TEST_F(LaunchAtLoginContext, FirstRunRegistersOnceAndNeverAgain) {
    const auto first = context();
    // The last argument asks for registration by default, which takes effect only while the
    // initialized setting has not been stored.
    ASSERT_TRUE(lal::sync_on_startup(first, {}, true));
    EXPECT_EQ(initialized_row(), true);
    EXPECT_EQ(outcome(lal::read_state(first)), "enabled");
    // One write for the Run value and one for the approval.
    EXPECT_EQ(hive->writes, 2);

    // The user turns it off; the next start leaves it off.
    EXPECT_EQ(outcome(lal::set_from_command(first, false)), "disabled");
    // A new record is made because make_context reads the setting while building it; this one
    // starts out with the default already spent.
    const auto second = context();
    const int writes = hive->writes;
    ASSERT_TRUE(lal::sync_on_startup(second, {}, true));
    EXPECT_EQ(hive->writes, writes);
    EXPECT_EQ(outcome(lal::read_state(second)), "disabled");
}

TEST_F(LaunchAtLoginContext, FirstRunKeepsAnExistingRegistrationAndIsDecidedEvenWhenItFails) {
    // The entry is there before the first run, so the default has nothing to write and must not
    // rewrite the values.
    hive->put_string(StartupKey::Run, kCommand);
    ASSERT_TRUE(lal::sync_on_startup(context(), {}, true));
    EXPECT_EQ(hive->writes, 0);

    // A fresh store: the registration cannot be read, yet the default is
    // spent.
    test_support::TempDir other;
    auto fresh = local_store::open_local_store(other.path(), 1'700'000'000'000);
    auto failing = std::make_shared<MemoryStartupRegistry>();
    failing->fail_open.insert(StartupKey::Run);
    const auto run = lal::make_context(kCommand, fresh, failing);
    EXPECT_EQ(lal::sync_on_startup(run, {}, true).error(), lal::kSettingUnreadable);
    EXPECT_EQ(*fresh->read_setting(local_store::setting_keys::kStartupInitialized), true);
    // The Run key still cannot be opened, yet this call succeeds: with the default spent, the
    // start no longer looks at the registration.
    EXPECT_TRUE(lal::sync_on_startup(run, {}, true));

    // Without register-by-default only the setting is written.
    test_support::TempDir third;
    auto quiet_store = local_store::open_local_store(third.path(), 1'700'000'000'000);
    auto quiet_hive = std::make_shared<MemoryStartupRegistry>();
    ASSERT_TRUE(
        lal::sync_on_startup(lal::make_context(kCommand, quiet_store, quiet_hive), {}, false));
    EXPECT_EQ(quiet_hive->writes, 0);
    EXPECT_EQ(*quiet_store->read_setting(local_store::setting_keys::kStartupInitialized), true);
}

TEST_F(LaunchAtLoginContext, SettingsFailuresStopEveryOperation) {
    // The start-up read failed: every operation reports it, nothing is written.
    const auto unreadable = context(broken_store);
    EXPECT_EQ(outcome(lal::read_state(unreadable)), "Local data is unavailable.");
    EXPECT_EQ(outcome(lal::set_from_command(unreadable, true)), "Local data is unavailable.");
    EXPECT_EQ(lal::sync_on_startup(unreadable, {}, true).error(), "Local data is unavailable.");
    EXPECT_EQ(hive->writes, 0);

    // Read fine, but the first change cannot record the decision.
    auto ready = context();
    // Swapped after the record has read its setting, so reading has succeeded and only saving can
    // fail. The decision is saved before the registry is touched, so a failed save leaves the
    // registration as it was and the write count at 0.
    ready->settings.lock()->store = broken_store;
    EXPECT_EQ(outcome(lal::set_from_command(ready, true)), lal::kInitializedNotSaved);
    EXPECT_EQ(lal::sync_on_startup(ready, {}, true).error(), lal::kInitializedNotSaved);
    EXPECT_EQ(hive->writes, 0);

    auto poisoned = context();
    poisoned->settings.poison_for_test();
    EXPECT_EQ(outcome(lal::read_state(poisoned)), lal::kUnavailable);
    // A record that was never filled gives the same answer as one whose settings lock is poisoned.
    EXPECT_EQ(outcome(lal::set_from_command(lal::StartupRecord(), true)), lal::kUnavailable);
}

TEST_F(LaunchAtLoginContext, SwitchChangesAreReadBack) {
    const auto switch_ = context();
    // The result is the state read after the write, not an echo of the argument.
    EXPECT_EQ(outcome(lal::set_from_command(switch_, true)), "enabled");
    EXPECT_EQ(initialized_row(), true);  // a choice spends the first-run default
    EXPECT_EQ(outcome(lal::set_from_command(switch_, false)), "disabled");

    // The desktop keeps the entry switched off although the write went through.
    hive->after_size_query = [hive = hive.get()] {
        // Runs during the read-back, after enabling has written approval(2), so the read finds 3
        // and the switch reports that the change did not take hold. The raw pointer captured above
        // keeps the registry from owning itself through its own callback.
        hive->put(StartupKey::Approval, RegistryValueType::Binary, approval(3));
    };
    EXPECT_EQ(outcome(lal::set_from_command(switch_, true)), lal::kNotApplied);

    hive->fail_set.insert(StartupKey::Run);
    // Here the write itself fails, and that error is reported in place of a read-back.
    EXPECT_EQ(outcome(lal::set_from_command(switch_, true)), lal::kSettingNotChanged);
}

// The whole path through the user's autostart entry, in a temporary
// configuration folder.
TEST(LaunchAtLoginDesktop, RoundTripThroughTheAutostartEntry) {
    test_support::TempDir home;
    // Has to be in force before the record is made and used, so that the entry lands in the
    // temporary folder and not in the real user's configuration.
    test_support::ScopedEnvironment environment({{"XDG_CONFIG_HOME", home.path().string()}});
    auto store = local_store::open_local_store(home / "data", 1'700'000'000'000);
    // Builds the record with the platform's own registry and the running program's command, where
    // the tests above pass both in through make_context.
    auto read = lal::read_startup_initialized(store);
    ASSERT_TRUE(read) << read.error();
    const lal::StartupRecord context = *read;

    ASSERT_TRUE(lal::sync_on_startup(context, {}, true));
    const auto entry = home / "autostart" / "com.walkora.desktop.desktop";
    ASSERT_TRUE(std::filesystem::exists(entry));
    EXPECT_EQ(outcome(lal::read_state(context)), "enabled");
    EXPECT_EQ(outcome(lal::set_from_command(context, false)), "disabled");
    // Switching off removes the whole file; it does not leave an entry marked as disabled.
    EXPECT_FALSE(std::filesystem::exists(entry));
    EXPECT_EQ(outcome(lal::set_from_command(context, true)), "enabled");

    // Switched off in the desktop's own settings.
    test_support::write_text(
        entry, "[Desktop Entry]\nExec=" + platform::exec_value_for_command(context->command) +
                   "\nX-GNOME-Autostart-enabled=false\n");
    // The Exec line still holds the record's command, so only the X-GNOME-Autostart-enabled line
    // can turn the answer to disabled.
    EXPECT_EQ(outcome(lal::read_state(context)), "disabled");
    // Enabling has to undo that line as well, or the read-back would still find the entry switched
    // off.
    EXPECT_EQ(outcome(lal::set_from_command(context, true)), "enabled");
}

}  // namespace launch_at_login_test
}  // namespace
