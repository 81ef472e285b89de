// The installer hand-off against a real started installer stand-in, and
// the installation check's shell script.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

#include "native-app/platform/installer_launcher.hpp"
#include "native-app/update_install/handoff_fixture.hpp"
#include "native-app/update_install/install_job.hpp"
#include "native-app/update_install/update_install.hpp"
#include "native-app/updates/telemetry.hpp"
#include "native-app/updates/updater.hpp"
#include "native-core/base/bytes.hpp"
#include "support/memory_registry.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace handoff_fixture;
namespace fs = std::filesystem;
class HandoffTest : public HandoffFixture {};

TEST_F(HandoffTest, InstallerGetsTheFiveArgumentsAndThenThePermission) {
    auto handoff = update_install::launch_staged_installer(staged_, env_);
    ASSERT_TRUE(handoff) << handoff.error();
    EXPECT_TRUE(handoff->pending());
    // The pid and the id are copied out now because the record is moved into authorize_handoff
    // below, and both are still needed after that.
    const pid_t pid = handoff->installer_pid();
    const std::string id = handoff->id();
    EXPECT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
    const auto folder = handoff->folder();
    EXPECT_EQ(fs::status(folder).permissions(), fs::perms::owner_all);
    // The watch has to be opened while the hand-off is pending. Once it has ended, the folder is
    // gone and the path can no longer be opened, while a descriptor already held still shows the
    // file's size.
    const auto cancellation = watch(*handoff, "Cancellation");

    ASSERT_TRUE(update_install::authorize_handoff(std::move(*handoff)));
    // The hand-off has ended: its folder is gone, the installer's
    // descriptors still see the signals.
    EXPECT_TRUE(fs::is_empty(runtime_));
    wait_for_end(pid);
    reap(pid);
    const std::vector<std::string> expected{
        "/S",        "/UPDATE",   "/COMPANION_PID=" + std::to_string(::getpid()), "/HANDOFF=" + id,
        "/RELAUNCH", "permission"};
    EXPECT_EQ(log_lines(), expected);
    EXPECT_FALSE(is_set(cancellation));
}

// No call cancels here: the end of the inner block destroys the pending record, and that alone has
// to set the cancellation and remove the folder.
TEST_F(HandoffTest, DroppingAPendingHandoffCancelsAndNeverPermits) {
    pid_t pid = -1;
    // Declared outside the block so that the descriptor outlives the record and can still be
    // examined after the drop.
    base::UniqueFd permission;
    {
        auto handoff = update_install::launch_staged_installer(staged_, env_);
        ASSERT_TRUE(handoff) << handoff.error();
        pid = handoff->installer_pid();
        permission = watch(*handoff, "Permission");
    }  // a refusal of the gate drops the record here
    EXPECT_TRUE(fs::is_empty(runtime_));
    wait_for_end(pid);
    reap(pid);
    EXPECT_EQ(log_lines().back(), "cancellation");
    EXPECT_FALSE(is_set(permission));
}

// The two modes reach the same refusal by different ways. "never" keeps running without setting
// ready until it is canceled, so the deadline lapses; "exit" has already ended with code 3 and can
// no longer set ready.
TEST_F(HandoffTest, InstallerThatNeverGetsReadyIsCanceled) {
    for (const char* behaviour : {"never", "exit"}) {
        SCOPED_TRACE(behaviour);
        mode(behaviour);
        fs::remove(log_);
        // Replaces the fixture's bound of 60 seconds, which the "never" case would otherwise wait
        // out in full.
        env_.ready_deadline = std::chrono::milliseconds(300);
        auto handoff = update_install::launch_staged_installer(staged_, env_);
        ASSERT_FALSE(handoff);
        EXPECT_EQ(handoff.error(), "The installer did not acknowledge the update handoff.");
        EXPECT_TRUE(fs::is_empty(runtime_)) << "a failed hand-off leaves no folder behind";
    }
}

TEST_F(HandoffTest, InstallerThatEndsAfterReadyCannotBePermitted) {
    mode("ready-exit");
    auto handoff = update_install::launch_staged_installer(staged_, env_);
    ASSERT_TRUE(handoff) << handoff.error();
    const auto cancellation = watch(*handoff, "Cancellation");
    const auto permission = watch(*handoff, "Permission");
    // Makes sure that the process has ended before the permission is asked for; without this wait
    // the two would race. The wait leaves the child uncollected, so its pid cannot pass to another
    // process in the meantime.
    wait_for_end(handoff->installer_pid());
    auto permitted = update_install::authorize_handoff(std::move(*handoff));
    ASSERT_FALSE(permitted);
    EXPECT_EQ(permitted.error(), "The installer stopped before the handoff.");
    EXPECT_TRUE(is_set(cancellation));
    EXPECT_FALSE(is_set(permission));
    EXPECT_TRUE(fs::is_empty(runtime_));
}

// The length and digest in staged_ were recorded by SetUp and stay as they are, while each case
// alters only the file at the staged path.
TEST_F(HandoffTest, StagedFileChangedAfterDownloadIsNeverStarted) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> change;
        std::string sentence;
    };
    // Read before the first case runs, because the cases overwrite, replace or remove this very
    // file.
    const std::string original = read_text(staged_.path);
    const std::vector<Case> cases{
        {"replaced with the same length",
         [&](const fs::path& path) {
             std::string bytes = original;
             // XOR with a non-zero mask changes any byte value, so the content differs for certain
             // while the length stays the same. Only the digest can reveal this case.
             bytes[bytes.size() / 2] ^= 0x5a;
             write_text(path, bytes);
         },
         "The staged installer changed after download."},
        {"extended", [&](const fs::path& path) { write_text(path, original + "x"); },
         "The staged installer length is invalid."},
        {"replaced by a link",
         [&](const fs::path& path) {
             // The link's target holds exactly the original bytes, so a check that followed the
             // link would find the right length and digest. The refusal must come from the link
             // itself.
             write_text(temp_ / "elsewhere", original);
             fs::remove(path);
             fs::create_symlink(temp_ / "elsewhere", path);
         },
         "The staged installer length is invalid."},
        {"removed", [](const fs::path& path) { fs::remove(path); },
         "The staged installer is unavailable."},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        // An earlier case may have left a link here. Removing it first deletes the link itself;
        // writing straight away would go through it into its target.
        fs::remove(staged_.path);
        write_text(staged_.path, original);
        item.change(staged_.path);
        auto handoff = update_install::launch_staged_installer(staged_, env_);
        ASSERT_FALSE(handoff);
        EXPECT_EQ(handoff.error(), item.sentence);
    }
    EXPECT_TRUE(fs::is_empty(runtime_)) << "no signal may exist before the file is verified";
    EXPECT_FALSE(fs::exists(log_));
}

TEST(InstallerBytes, CountAndDigestAreCheckedWhileReading) {
    test_support::TempDir temp;
    const std::string signed_bytes = "installer bytes";
    updates::StagedUpdate staged;
    staged.artifact_length = signed_bytes.size();
    staged.artifact_sha256 = base::sha256(signed_bytes);
    // The recorded length is 15. With "!" added the file has 16 bytes and is reported as grown;
    // without its first letter it has 14 and counts as changed. The last case has 15 again and
    // differs only in the first letter, so the digest decides.
    const std::vector<std::pair<std::string, std::string>> cases{
        {signed_bytes, ""},
        {signed_bytes + "!", "The staged installer grew after verification."},
        {signed_bytes.substr(1), "The staged installer changed after download."},
        {"Installer bytes", "The staged installer changed after download."},
    };
    for (const auto& [bytes, sentence] : cases) {
        SCOPED_TRACE(bytes);
        write_text(temp / "file", bytes);
        base::UniqueFd file(::open((temp / "file").c_str(), O_RDONLY | O_CLOEXEC));
        // O_TRUNC empties the copy left by the case before, so bytes of a longer earlier copy
        // cannot remain behind the new ones.
        base::UniqueFd copy(
            ::open((temp / "copy").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        auto verified = update_install::verify_installer_bytes(file.get(), staged, copy.get());
        if (sentence.empty()) {
            EXPECT_TRUE(verified) << verified.error();
            EXPECT_EQ(read_text(temp / "copy"), signed_bytes);
        } else {
            ASSERT_FALSE(verified);
            EXPECT_EQ(verified.error(), sentence);
        }
    }
}

// A signal's file must be newly created. One that was there already, whether a plain file or a
// link, belongs to something else and must not be taken over.
TEST(HandoffEvents, AnExistingNameIsRefused) {
    test_support::TempDir temp;
    base::UniqueFd folder(::open(temp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    write_text(temp / "Walkora.Update.x.Ready", "");
    ::symlink("/nonexistent", (temp / "Walkora.Update.x.Permission").c_str());
    for (const char* name : {"Walkora.Update.x.Ready", "Walkora.Update.x.Permission"}) {
        auto event = update_install::create_handoff_event(folder.get(), name);
        ASSERT_FALSE(event);
        EXPECT_EQ(event.error(), "The update handoff already exists.");
    }
    // The link's target does not exist, so a creation that followed the link would have made this
    // file.
    EXPECT_FALSE(fs::exists("/nonexistent"));
    // A free name in the same folder still works, which shows that the refusals above came from
    // the names and not from the folder.
    EXPECT_TRUE(
        update_install::create_handoff_event(folder.get(), "Walkora.Update.x.Cancellation"));
}

TEST_F(HandoffTest, ElevationPromptLeftOpenIsNotedAndItsEndLogged) {
    updates::detail::reset_telemetry_folder_for_test();
    const fs::path data = temp_ / "data";
    fs::create_directories(data);
    // launch_staged_installer is not given this folder. It writes to the one claimed here, so the
    // claim has to come before the launch.
    updates::claim_update_telemetry(data);
    // env_ keeps only a pointer to this launcher, so it must outlive both launches below.
    PromptLauncher launcher;
    env_.launcher = &launcher;
    env_.prompt_watchdog = std::chrono::milliseconds(50);
    // start() blocks until speak() is called, so this callback is what lets the first launch go
    // on. It has to run while start() is still waiting, which is why the count is exactly one when
    // the launch returns.
    env_.on_slow_prompt = [&] {
        ++slow_prompts_;
        launcher.speak();
    };
    {
        auto handoff = update_install::launch_staged_installer(staged_, env_);
        ASSERT_TRUE(handoff) << handoff.error();
        EXPECT_EQ(slow_prompts_, 1);
    }
    EXPECT_EQ(read_text(data / updates::kTelemetryFileName),
              "{\"operation\":\"update.prompt\",\"outcome\":\"success\"}\n");

    launcher.fail = true;
    slow_prompts_ = 0;
    // The failing launcher returns at once, long before 30 seconds have passed, so the count stays
    // at zero.
    env_.prompt_watchdog = std::chrono::seconds(30);
    auto declined = update_install::launch_staged_installer(staged_, env_);
    ASSERT_FALSE(declined);
    EXPECT_EQ(declined.error(), "The system canceled or could not start the verified installer.");
    EXPECT_EQ(slow_prompts_, 0);
    EXPECT_TRUE(fs::is_empty(runtime_));
}

// ---- the installation check -------------------------------------------------------------

TEST_F(HandoffTest, InstallationCheckAcceptsOnlyTheRegisteredInstallation) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        // nullopt means that no start-up version is given, and then leftover recovery files refuse
        // the check. A given version must equal the registered DisplayVersion, which is 0.1.11
        // here: "0.1.11" passes even beside a leftover copy, "0.1.12" does not.
        std::optional<std::string_view> startup_version;
        bool passes;
    };
    const std::vector<Case> cases{
        {"registered, no leftovers", [] {}, std::nullopt, true},
        {"startup version matches", [] {}, "0.1.11", true},
        {"startup version differs", [] {}, "0.1.12", false},
        {"leftover update copy", [&] { write_text(app_ / "Walkora.update.exe", "x"); },
         std::nullopt, false},
        {"leftover copy ignored once started",
         [&] { write_text(app_ / "Walkora.update.exe", "x"); }, "0.1.11", true},
        {"dangling recovery link",
         [&] { fs::create_symlink(temp_ / "gone", app_ / "vcruntime140_1.dll.failed"); },
         std::nullopt, false},
        {"another program runs", [&] { env_.running_executable = temp_ / "elsewhere" / "walkora"; },
         std::nullopt, false},
        {"locations differ",
         [&] { set(update_install::kUninstallKey, "InstallLocation", (temp_ / "other").string()); },
         std::nullopt, false},
        {"uninstaller unquoted",
         [&] {
             set(update_install::kUninstallKey, "UninstallString",
                 (app_ / "Uninstall.exe").string());
         },
         std::nullopt, false},
        {"relative location",
         [&] {
             set(update_install::kAppKey, "InstallLocation", "app");
             set(update_install::kUninstallKey, "InstallLocation", "app");
         },
         std::nullopt, false},
        {"no registry values", [&] { registry_ = {}; }, std::nullopt, false},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        // Every case starts from the passing state, so the reset has to come before arrange(). It
        // also fills the registry again after a case that emptied it.
        register_installation(app_.string());
        env_.running_executable = app_ / "walkora";
        // Removing a name that is absent is no error, and a dangling link is removed itself. A new
        // case that leaves a file under a name outside this list needs its own clean-up.
        for (const auto& name : update_install::recovery_file_names()) fs::remove(app_ / name);
        item.arrange();
        auto checked = update_install::check_installation(staged_.path, item.startup_version, env_);
        if (item.passes) {
            EXPECT_TRUE(checked) << checked.error();
        } else {
            ASSERT_FALSE(checked);
            EXPECT_EQ(checked.error(), "The update could not be verified for this installation.");
        }
    }
}

TEST_F(HandoffTest, InstallationCheckNeverRunsTheValuesAsShellText) {
    // The folder name carries a command substitution in both notations and a double quote that
    // would end a quoted string. Each would create a different file, so a failure tells which one
    // was run.
    const fs::path odd = temp_ / "a $(touch injected) `touch injected2` \"; touch injected3; \"";
    fs::create_directories(odd);
    write_text(odd / "walkora", "program");
    register_installation(odd.string());
    env_.running_executable = odd / "walkora";
    ::setenv("WALKORA_STARTUP_VERSION", "$(touch injected4)", 1);
    ::chdir(temp_.path().c_str());
    // The check gets no start-up version although the environment holds one. Had it used the
    // inherited text, that would differ from 0.1.11 and the check would fail.
    auto checked = update_install::check_installation(staged_.path, std::nullopt, env_);
    EXPECT_TRUE(checked) << checked.error();
    // The touch commands use relative names, so their files would appear in temp_, the working
    // directory set above.
    for (const char* name : {"injected", "injected2", "injected3", "injected4"})
        EXPECT_FALSE(fs::exists(temp_ / name)) << name;
    ::unsetenv("WALKORA_STARTUP_VERSION");
}

// The launch answers with the installation check's own sentence, and neither a log nor a signal
// folder exists afterwards: the check comes before both.
TEST_F(HandoffTest, LeftoverRecoveryCopyStopsTheLaunchBeforeTheInstallerStarts) {
    write_text(app_ / "Walkora.update.exe", "old");
    auto handoff = update_install::launch_staged_installer(staged_, env_);
    ASSERT_FALSE(handoff);
    EXPECT_EQ(handoff.error(), "The update could not be verified for this installation.");
    EXPECT_FALSE(fs::exists(log_));
    EXPECT_TRUE(fs::is_empty(runtime_));
}

// ---- the start-up acknowledgment ------------------------------------------------------

TEST_F(HandoffTest, AcknowledgmentDeletesCopiesThenTheMarkerOnlyWhenAllChecksPass) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::string sentence;  // empty: success
        // The names expected in the application folder afterwards, apart from the program
        // "walkora". For a refusal this includes the marker and every copy, as nothing may be
        // deleted unless all checks pass.
        std::vector<std::string> remaining;
    };
    const auto marker = app_ / "Walkora.pending-version";
    const std::vector<Case> cases{
        {"no marker", [] {}, "", {}},
        {"matching marker, every copy",
         [&] {
             write_text(marker, "0.1.11");
             for (const auto& name : update_install::previous_copy_names())
                 write_text(app_ / name, "old");
             // This name is not among the previous copies, so a successful acknowledgment must
             // leave it in place.
             write_text(app_ / "Walkora.failed.exe", "kept");
         },
         "",
         {"Walkora.failed.exe"}},
        {"only the previous program",
         [&] {
             write_text(marker, "0.1.11");
             write_text(app_ / "Walkora.previous.exe", "old");
         },
         "",
         {}},
        {"marker with a line end",
         [&] {
             // The marker is compared exactly: the added line end makes seven bytes of the six in
             // "0.1.11", and it is refused.
             write_text(marker, "0.1.11\n");
             write_text(app_ / "Walkora.previous.exe", "old");
         },
         "The pending update does not match the running version.",
         {"Walkora.pending-version", "Walkora.previous.exe"}},
        {"marker of another version",
         [&] { write_text(marker, "0.1.10"); },
         "The pending update does not match the running version.",
         {"Walkora.pending-version"}},
        {"marker is a link",
         [&] {
             // The target holds the matching version, so only the marker being a link can cause
             // the refusal.
             write_text(temp_ / "version", "0.1.11");
             fs::create_symlink(temp_ / "version", marker);
         },
         "The pending update does not match the running version.",
         {"Walkora.pending-version"}},
        {"registry still shows the old version",
         [&] {
             write_text(marker, "0.1.11");
             write_text(app_ / "Walkora.previous.exe", "old");
             set(update_install::kUninstallKey, "DisplayVersion", "0.1.10");
         },
         "The update could not be verified for this installation.",
         {"Walkora.pending-version", "Walkora.previous.exe"}},
        {"a recovery copy is a folder",
         [&] {
             // A folder cannot be removed as a copy. Walkora.previous.exe must survive as well, so
             // all copies have to be examined before the first one is deleted.
             write_text(marker, "0.1.11");
             write_text(app_ / "Walkora.previous.exe", "old");
             fs::create_directory(app_ / "vcruntime140.dll.previous");
         },
         "Previous program files cannot be safely removed.",
         {"Walkora.pending-version", "Walkora.previous.exe", "vcruntime140.dll.previous"}},
        {"a development build",
         [&] {
             // There is no marker here, which alone would mean success as in the first case. The
             // refusal shows that the program's name is checked even when no update is pending.
             write_text(app_ / "walkora-preview", "program");
             env_.running_executable = app_ / "walkora-preview";
         },
         "The update acknowledgment requires the installed executable.",
         {"walkora-preview"}},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        // Refused cases leave their files behind, so the folder is built anew. Registering again
        // below also restores the DisplayVersion that one case changes.
        fs::remove_all(app_);
        fs::create_directories(app_);
        write_text(app_ / "walkora", "program");
        register_installation(app_.string());
        env_.running_executable = app_ / "walkora";
        item.arrange();
        auto acknowledged = update_install::acknowledge_update(env_);
        if (item.sentence.empty()) {
            EXPECT_TRUE(acknowledged) << acknowledged.error();
        } else {
            ASSERT_FALSE(acknowledged);
            EXPECT_EQ(acknowledged.error(), item.sentence);
        }
        std::vector<std::string> remaining;
        for (const auto& entry : fs::directory_iterator(app_))
            if (entry.path().filename() != "walkora")
                remaining.push_back(entry.path().filename().string());
        // A directory is listed in no fixed order. The sort goes by byte value, with capitals
        // before small letters, so "Walkora.previous.exe" comes before "vcruntime140.dll.previous"
        // in the expected lists.
        std::sort(remaining.begin(), remaining.end());
        EXPECT_EQ(remaining, item.remaining);
    }
}

// Runs the job twice on the same folders. The first run is refused for its marker and must keep
// the claimed telemetry, so that the second, with only the marker corrected, still finds it.
TEST_F(HandoffTest, StartUpJobForwardsClaimedTelemetryOnlyAfterAnAcknowledgment) {
    const fs::path data = temp_ / "data";
    fs::create_directories(data);
    write_text(
        data / "update-telemetry.claimed.1.jsonl",
        "{\"operation\":\"update.install\",\"outcome\":\"success\",\"target\":\"0.1.11\"}\n");
    write_text(app_ / "Walkora.pending-version", "0.1.10");
    testing::internal::CaptureStderr();
    EXPECT_FALSE(update_install::acknowledge_update_task(data, env_));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "The previous application was retained for update recovery.\n");
    EXPECT_TRUE(fs::exists(data / "update-telemetry.claimed.1.jsonl"));

    write_text(app_ / "Walkora.pending-version", "0.1.11");
    testing::internal::CaptureStderr();
    EXPECT_TRUE(update_install::acknowledge_update_task(data, env_));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_FALSE(fs::exists(data / "update-telemetry.claimed.1.jsonl"));
    EXPECT_FALSE(fs::exists(app_ / "Walkora.pending-version"));
}

}  // namespace
