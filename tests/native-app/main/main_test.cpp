// Command line, environment, data folder and smoke storage of every flavour.
#include "native-app/main/main.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace {
namespace main_test {

using main::BuildKind;

// The token part ends in '-', '_' and '=', so the rows that accept this callback also prove that
// these characters are allowed in a token.
const std::string kCallback = std::string(lib::kCallbackPrefix) + "abc-_=";
// Compared as a whole with the parser's error, so a new option or a change of wording has to be
// made in both places.
const std::string kUnknown =
    "Supported options: --autostart, --smoke, --online, the installed artifact marker, or one "
    "sign-in callback.";
const std::string kInvalidCallback = "Invalid sign-in callback.";

// The options a successful parse must produce.
struct Parsed {
    // Holds only whether a callback is expected; its text is checked against the row's last
    // argument in the loop. The rows use designated initializers, which must follow the
    // declaration order of these fields, so moving a field breaks them.
    bool callback = false;
    bool autostart = false;
    bool smoke = false;
    // Installed rows that succeed expect true here even without --online, while preview rows
    // expect it only when the flag is given.
    bool online = false;
    bool installed = false;
    bool after_update_rollback = false;
};

// One row of the table below. Rows are filled by position, and `error` is read only when `parsed`
// is absent, so successful rows leave it empty.
struct ParseCase {
    const char* name;
    BuildKind kind;
    // Raw argument bytes without the program name; some rows hold bytes that are not valid UTF-8.
    std::vector<std::string> args;
    std::optional<Parsed> parsed;  // absent: `error` is expected
    std::string error;
};

// Runs each row through parse_launch_options and compares either the error text or the resulting
// flags. Many rows break two rules at once, so the expected message also fixes the order in which
// the parser applies its checks.
TEST(ParseLaunchOptions, EveryFlavourAndEdgeCase) {
    constexpr auto I = BuildKind::Installed;
    constexpr auto L = BuildKind::LocalOAuth;
    constexpr auto P = BuildKind::OfflinePreview;
    // The order fixed here: the local build refuses first, then arguments are read left to right,
    // and combinations are judged last. Thus --smoke --online --bogus reports the unknown option,
    // and --online --smoke in an installed build reports the conflict before the storage rule. A
    // second callback is refused before it is validated, but a preview validates a callback before
    // refusing it. The bare scheme already counts as a callback, though not when the argument is
    // invalid UTF-8. Tokens may have 1024 bytes, not 1025.
    const ParseCase cases[] = {
        // Defaults.
        {"installed, no arguments", I, {}, Parsed{.online = true, .installed = true}, ""},
        {"preview, no arguments", P, {}, Parsed{}, ""},
        {"local build refuses everything",
         L,
         {},
         std::nullopt,
         "This build does not contain the local OAuth capability."},
        {"local build refuses before looking at arguments",
         L,
         {"\xff", "--bogus"},
         std::nullopt,
         "This build does not contain the local OAuth capability."},
        // Flags.
        {"autostart",
         I,
         {"--autostart"},
         Parsed{.autostart = true, .online = true, .installed = true},
         ""},
        {"repeated flags",
         P,
         {"--autostart", "--autostart", "--online", "--online"},
         Parsed{.autostart = true, .online = true},
         ""},
        {"online is a no-op when installed",
         I,
         {"--online"},
         Parsed{.online = true, .installed = true},
         ""},
        {"preview online", P, {"--online"}, Parsed{.online = true}, ""},
        {"preview smoke", P, {"--smoke"}, Parsed{.smoke = true}, ""},
        {"preview smoke at login",
         P,
         {"--smoke", "--autostart"},
         Parsed{.autostart = true, .smoke = true},
         ""},
        {"start-at-login entry",
         I,
         {"--installed-identity", "--autostart"},
         Parsed{.autostart = true, .online = true, .installed = true},
         ""},
        {"after rollback",
         I,
         {"--after-update-rollback"},
         Parsed{.online = true, .installed = true, .after_update_rollback = true},
         ""},
        // Unknown options.
        {"another letter case", I, {"--Autostart"}, std::nullopt, kUnknown},
        {"value attached", I, {"--autostart=1"}, std::nullopt, kUnknown},
        {"single dash", P, {"-smoke"}, std::nullopt, kUnknown},
        {"empty argument", I, {""}, std::nullopt, kUnknown},
        {"rollback in preview", P, {"--after-update-rollback"}, std::nullopt, kUnknown},
        {"installed marker in preview",
         P,
         {"--installed-identity"},
         std::nullopt,
         "Installed identity is selected only by its separately packaged artifact."},
        {"non-UTF-8 argument", I, {"--autostart\xff"}, std::nullopt, kUnknown},
        {"non-UTF-8 callback candidate", I, {"com.walkora.desktop:\xff"}, std::nullopt, kUnknown},
        {"first bad argument stops the parse",
         I,
         {"--bogus", "--smoke", "--online"},
         std::nullopt,
         kUnknown},
        {"bad argument before the smoke check",
         P,
         {"--smoke", "--online", "--bogus"},
         std::nullopt,
         kUnknown},
        {"scheme in upper case is no callback",
         I,
         {"COM.WALKORA.DESKTOP://auth/callback#token=a"},
         std::nullopt,
         kUnknown},
        // Smoke combinations.
        {"smoke with online, preview",
         P,
         {"--smoke", "--online"},
         std::nullopt,
         "Smoke verification is always offline; remove --online."},
        {"smoke with online, installed: smoke/online first",
         I,
         {"--online", "--smoke"},
         std::nullopt,
         "Smoke verification is always offline; remove --online."},
        {"smoke, installed",
         I,
         {"--smoke"},
         std::nullopt,
         "Installed identity cannot use disposable smoke storage."},
        // Callbacks.
        {"one callback",
         I,
         {kCallback},
         Parsed{.callback = true, .online = true, .installed = true},
         ""},
        {"callback clears autostart",
         I,
         {"--autostart", kCallback},
         Parsed{.callback = true, .online = true, .installed = true},
         ""},
        {"two callbacks",
         I,
         {kCallback, kCallback},
         std::nullopt,
         "Only one sign-in callback may be supplied."},
        {"second callback invalid, not validated",
         I,
         {kCallback, "com.walkora.desktop:bad"},
         std::nullopt,
         "Only one sign-in callback may be supplied."},
        {"scheme with nothing after it",
         I,
         {"com.walkora.desktop:"},
         std::nullopt,
         kInvalidCallback},
        {"1025-byte token",
         I,
         {std::string(lib::kCallbackPrefix) + std::string(1025, 'a')},
         std::nullopt,
         kInvalidCallback},
        {"1024-byte token",
         I,
         {std::string(lib::kCallbackPrefix) + std::string(1024, 'a')},
         Parsed{.callback = true, .online = true, .installed = true},
         ""},
        {"invalid callback in preview reports validation",
         P,
         {"com.walkora.desktop://x"},
         std::nullopt,
         kInvalidCallback},
        {"valid callback in preview is refused after validation",
         P,
         {kCallback},
         std::nullopt,
         "This artifact cannot receive browser sign-in callbacks."},
    };
    for (const auto& c : cases) {
        // Adds the row's name to any failure reported in this pass, since the assertion lines are
        // the same for all rows.
        SCOPED_TRACE(c.name);
        const auto result = main::parse_launch_options(c.kind, c.args);
        if (!c.parsed) {
            // An ASSERT failure leaves the whole test, so the rows after a wrongly accepted one
            // are not run. It has to stop here because error() is meaningful only on a failed
            // result.
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error(), c.error);
            continue;
        }
        // Must be fatal, because the checks below dereference the result. The streamed error() is
        // evaluated only when the assertion fails, when there is an error to read.
        ASSERT_TRUE(result.has_value()) << result.error();
        EXPECT_EQ(result->callback.has_value(), c.parsed->callback);
        EXPECT_EQ(result->autostart, c.parsed->autostart);
        EXPECT_EQ(result->smoke, c.parsed->smoke);
        EXPECT_EQ(result->online, c.parsed->online);
        EXPECT_EQ(result->installed, c.parsed->installed);
        EXPECT_EQ(result->after_update_rollback, c.parsed->after_update_rollback);
        // Holds for every successful row, as the local build has only refusals in the table.
        EXPECT_FALSE(result->local_oauth);
        if (c.parsed->callback) {
            // Relies on successful callback rows putting the callback last, as in {"--autostart",
            // kCallback}. A row with a flag after the callback would need another way to find the
            // expected text.
            EXPECT_EQ(result->callback->as_text(), c.args.back());
        }
    }
}

// Pins the constants of the three flavours, then the way flavour_of picks one from the launch
// options. Changing an identifier or folder name here would also change where a build looks for
// its data.
TEST(BuildFlavours, ValuesOfEachFlavour) {
    const auto& installed = main::flavour_values(BuildKind::Installed);
    EXPECT_EQ(installed.application_id, "com.walkora.desktop");
    EXPECT_EQ(installed.display_name, "Walkora");
    EXPECT_EQ(installed.data_folder_name, "com.walkora.desktop");
    // The three flavours use the different values 3, 2 and 1, so no two of them share an instance
    // kind.
    EXPECT_EQ(installed.instance_kind, 3);
    EXPECT_EQ(installed.callbacks_allowed, 1);
    EXPECT_EQ(installed.account_mode, 0);
    EXPECT_TRUE(installed.lifecycle_telemetry);

    const auto& local = main::flavour_values(BuildKind::LocalOAuth);
    EXPECT_EQ(local.application_id, "com.walkora.desktop.native-local");
    EXPECT_EQ(local.display_name, "Walkora (Local)");
    // Same folder as the preview build although the application ids differ, so these two flavours
    // share one data folder name while the installed build keeps its own.
    EXPECT_EQ(local.data_folder_name, "com.walkora.desktop.native-preview");
    EXPECT_EQ(local.instance_kind, 2);
    EXPECT_EQ(local.callbacks_allowed, 1);
    EXPECT_EQ(local.account_mode, 2);
    EXPECT_FALSE(local.lifecycle_telemetry);

    const auto& preview = main::flavour_values(BuildKind::OfflinePreview);
    EXPECT_EQ(preview.application_id, "com.walkora.desktop.native-preview");
    EXPECT_EQ(preview.display_name, "Walkora (Preview)");
    EXPECT_EQ(preview.data_folder_name, "com.walkora.desktop.native-preview");
    EXPECT_EQ(preview.instance_kind, 1);
    EXPECT_EQ(preview.callbacks_allowed, 0);
    EXPECT_EQ(preview.account_mode, 2);
    EXPECT_FALSE(preview.lifecycle_telemetry);

    // The flags are added to one object without being reset. With none set the result is the
    // preview, local_oauth alone selects the local build, and with both set `installed` wins.
    main::LaunchOptions options;
    EXPECT_EQ(main::flavour_of(options), BuildKind::OfflinePreview);
    options.local_oauth = true;
    EXPECT_EQ(main::flavour_of(options), BuildKind::LocalOAuth);
    options.installed = true;
    EXPECT_EQ(main::flavour_of(options), BuildKind::Installed);
}

// Checks how the launch options turn into the four start numbers. The last one is 0 for the
// installed build and 2 for the others, matching account_mode in the flavour values.
TEST(BuildFlavours, CoreStartFlags) {
    main::LaunchOptions installed;
    installed.installed = true;
    installed.online = true;
    // The extra parentheses keep the preprocessor from splitting the braced list at its commas
    // into more macro arguments.
    EXPECT_EQ(main::core_start_flags(installed), (services::CoreStartFlags{1, 1, 1, 0}));

    main::LaunchOptions preview;
    EXPECT_EQ(main::core_start_flags(preview), (services::CoreStartFlags{0, 0, 0, 2}));
    // Only the first number may follow this flag: it goes from 0 to 1 while the other three stay
    // as they were.
    preview.online = true;
    EXPECT_EQ(main::core_start_flags(preview), (services::CoreStartFlags{1, 0, 0, 2}));

    main::LaunchOptions local;
    local.local_oauth = true;  // online and callbacks follow the local-OAuth flag
    // `online` was left false, yet the first number is 1, unlike in the preview, where it needs
    // the flag.
    EXPECT_EQ(main::core_start_flags(local), (services::CoreStartFlags{1, 1, 0, 2}));
}

// One row of the environment table. An absent optional stands for a variable that is not set,
// which is not the same as one that is set to something unusable.
struct EnvCase {
    const char* name;
    BuildKind kind;
    std::optional<std::string> dev_control;
    std::optional<std::string> dev_directory;
    // Three outcomes in one field: absent means refusal, false means success without development
    // control, and true means the control protocol was accepted.
    std::optional<bool> dev_control_accepted;  // absent: `error` is expected
    std::string error;
};

// Feeds hand-made environments to check_development_variables, so the variables of the machine
// running the test play no part.
TEST(LaunchEnvironment, DevelopmentVariablesOfEachFlavour) {
    constexpr auto I = BuildKind::Installed;
    constexpr auto P = BuildKind::OfflinePreview;
    const std::string needs_preview =
        "Development control requires the isolated offline preview artifact.";
    const std::string unsupported = "Unsupported native development control protocol.";
    const std::string storage =
        "Disposable development storage requires offline development control.";
    // The protocol name is checked before the flavour: an installed build given stdio-v2 hears
    // that the protocol is unsupported, and only stdio-v1 leads to the message about the preview
    // artifact. The folder variable comes last, so with both set the control error is reported.
    // Each row that sets a development folder is refused, in either flavour.
    const EnvCase cases[] = {
        {"installed, nothing set", I, std::nullopt, std::nullopt, false, ""},
        {"installed, stdio-v1", I, "stdio-v1", std::nullopt, std::nullopt, needs_preview},
        {"installed, other protocol", I, "stdio-v2", std::nullopt, std::nullopt, unsupported},
        {"installed, set but empty", I, "", std::nullopt, std::nullopt, unsupported},
        {"installed, protocol in another case", I, "STDIO-V1", std::nullopt, std::nullopt,
         unsupported},
        {"installed, development folder", I, std::nullopt, "/tmp/dev", std::nullopt, storage},
        {"installed, development folder set but empty", I, std::nullopt, "", std::nullopt, storage},
        {"installed, both: control reported first", I, "stdio-v1", "/tmp/dev", std::nullopt,
         needs_preview},
        {"preview, nothing set", P, std::nullopt, std::nullopt, false, ""},
        {"preview, stdio-v1 accepted", P, "stdio-v1", std::nullopt, true, ""},
        {"preview, other protocol", P, "tcp-v1", std::nullopt, std::nullopt, unsupported},
        {"preview, development folder", P, std::nullopt, "/tmp/dev", std::nullopt, storage},
        {"preview, development folder with control", P, "stdio-v1", "/tmp/dev", std::nullopt,
         storage},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        main::LaunchOptions options;
        // Enough to select the flavour, because the rows use only the installed build and the
        // preview, and the preview is what default options give.
        options.installed = c.kind == I;
        main::LaunchEnvironment env;
        env.dev_control = c.dev_control;
        env.dev_directory = c.dev_directory;
        const auto result = main::check_development_variables(options, env);
        // Tests whether a value is present, not the value itself. A row that expects false is a
        // success and belongs in the other branch.
        if (!c.dev_control_accepted) {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error(), c.error);
        } else {
            ASSERT_TRUE(result.has_value()) << result.error();
            EXPECT_EQ(*result, *c.dev_control_accepted);
        }
    }
}

// The data home is used only when it is an absolute path; otherwise the result is built from HOME
// plus .local/share, and HOME must be absolute too. For example, data home "data" with home
// "/home/u" gives a folder under /home/u/.local/share, and without a home it is refused.
TEST(AppDataDirectory, XdgDataHomeThenHome) {
    const std::string unavailable = "The OS application-data directory is unavailable.";
    const struct {
        const char* name;
        bool installed;
        std::optional<std::string> xdg;
        std::optional<std::string> home;
        std::string expected;  // empty: refused
    } cases[] = {
        {"absolute data home", true, "/data", "/home/u", "/data/com.walkora.desktop"},
        {"preview folder", false, "/data", std::nullopt,
         "/data/com.walkora.desktop.native-preview"},
        {"relative data home falls back to home", true, "data", "/home/u",
         "/home/u/.local/share/com.walkora.desktop"},
        {"empty data home falls back to home", false, "", "/home/u",
         "/home/u/.local/share/com.walkora.desktop.native-preview"},
        {"home only", true, std::nullopt, "/home/u", "/home/u/.local/share/com.walkora.desktop"},
        {"neither", true, std::nullopt, std::nullopt, ""},
        {"relative data home, no home", true, "data", std::nullopt, ""},
        {"relative home", true, std::nullopt, "home/u", ""},
        {"empty home", true, std::nullopt, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        main::LaunchEnvironment env;
        env.xdg_data_home = c.xdg;
        env.home = c.home;
        // The paths in the table are not created by the test; only the text of the result is
        // compared.
        const auto result = main::app_data_directory(c.installed, env);
        if (c.expected.empty()) {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error(), unavailable);
        } else {
            ASSERT_TRUE(result.has_value()) << result.error();
            EXPECT_EQ(result->string(), c.expected);
        }
    }
}

// A temporary folder that plays the OS temporary folder, with helpers to lay
// out smoke folders inside it.
class SmokeStorage : public ::testing::Test {
  protected:
    // Makes the private folder the one that the check treats as OS temporary storage. GoogleTest
    // builds a new fixture for each test, so a test may replace this value without affecting the
    // others.
    SmokeStorage() { env_.tmpdir = temp_.path().string(); }

    // Creates all levels of `relative` but writes the marker only into the deepest one. Passing
    // std::nullopt leaves the marker out, so a test can put a FIFO, a link or a folder in its
    // place.
    std::filesystem::path make_folder(const std::string& relative,
                                      std::optional<std::string> marker = "offline-fixture-v1") {
        const auto folder = temp_ / relative;
        std::filesystem::create_directories(folder);
        // The stream is a temporary destroyed at the end of its statement, so the marker is
        // flushed and closed before the folder is returned. Binary mode keeps the bytes of the
        // line-break rows exact.
        if (marker)
            std::ofstream(folder / ".walkora-native-smoke", std::ios::binary) << *marker;
        return folder;
    }

    // Uses env_ as it is at the time of the call, so a test that changes the temporary folder must
    // do so first.
    base::Result<std::filesystem::path> check(const std::filesystem::path& path) {
        return main::check_smoke_directory(path, env_);
    }

    test_support::TempDir temp_;
    main::LaunchEnvironment env_;
};

// Shared by refusals for place, name and marker, so a row expecting it cannot tell which rule
// applied. Such rows should break just one rule, or they may pass for the wrong reason.
const std::string kNotFromRunner =
    "Smoke storage must be created by the external offline smoke runner.";
// For paths that exist but whose own entry is a file or a symbolic link rather than a directory.
const std::string kNotReal = "Smoke storage must be a real disposable directory.";

TEST_F(SmokeStorage, AcceptsTheRunnersFolder) {
    const auto folder = make_folder("walkora-native-preview-smoke-1a2b");
    auto result = check(folder);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(*result, folder);

    // The bare prefix is a valid name; a trailing separator names the same folder.
    const auto bare = make_folder("walkora-native-preview-smoke-");
    // Passing the separator and expecting `bare` shows that it is dropped from the result:
    // std::filesystem::path treats "x/" and "x" as unequal.
    result = check(bare.string() + "/");
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(*result, bare);
}

TEST_F(SmokeStorage, TemporaryFolderIsComparedInCanonicalForm) {
    // TMPDIR reached through a link, and the folder named through that link,
    // both resolve to the real temporary folder.
    std::filesystem::create_directory_symlink(temp_.path(), temp_ / "alias");
    // Replaces the real path set by the fixture, so that both the environment and the argument go
    // through the link.
    env_.tmpdir = (temp_ / "alias").string();
    make_folder("walkora-native-preview-smoke-y");
    const auto result = check(temp_ / "alias" / "walkora-native-preview-smoke-y");
    ASSERT_TRUE(result) << result.error();
    // Expects the path without "alias", which shows that the resolved path is returned and not the
    // one passed in.
    EXPECT_EQ(*result, temp_ / "walkora-native-preview-smoke-y");
}

TEST_F(SmokeStorage, RefusesEverythingElse) {
    // A fully valid folder. The links below point to it or into it, so those rows are refused for
    // being links and not for a bad target.
    const auto good = make_folder("walkora-native-preview-smoke-good");
    make_folder("walkora-native-preview-smoke-inner/deeper");
    std::filesystem::create_directory_symlink(good, temp_ / "walkora-native-preview-smoke-link");
    // The target good/.. resolves to the temporary folder, so "up" is a second way to reach the
    // same parent.
    std::filesystem::create_directory_symlink(good / "..", temp_ / "up");
    // Has a valid folder name and even the marker text as its content, leaving its type as the
    // only reason to refuse it.
    std::ofstream(temp_ / "walkora-native-preview-smoke-file") << "offline-fixture-v1";
    const auto fifo_folder = make_folder("walkora-native-preview-smoke-fifo", std::nullopt);
    // Opening a FIFO for reading normally blocks until a writer appears. No writer exists here, so
    // this row would hang if the check simply opened the marker and waited.
    ASSERT_EQ(::mkfifo((fifo_folder / ".walkora-native-smoke").c_str(), 0600), 0);
    const auto link_marker = make_folder("walkora-native-preview-smoke-linkmarker", std::nullopt);
    // Links to a marker with the right content, so a check that followed the link would wrongly
    // accept the folder.
    std::filesystem::create_symlink(good / ".walkora-native-smoke",
                                    link_marker / ".walkora-native-smoke");
    const auto dir_marker = make_folder("walkora-native-preview-smoke-dirmarker", std::nullopt);
    std::filesystem::create_directory(dir_marker / ".walkora-native-smoke");

    // The make_folder calls run while the array is being built, so all folders exist before the
    // first check. A missing path gets the hint on how to run the smoke checks, a wrong kind of
    // entry gets kNotReal, and the rest get kNotFromRunner. The marker must match byte for byte:
    // the valid text has 18 bytes, and the rows with 17, 19 or a trailing line break are refused.
    const struct {
        const char* name;
        std::filesystem::path path;
        std::string error;
    } cases[] = {
        {"absent", temp_ / "walkora-native-preview-smoke-none",
         "Run smoke checks with `node scripts/native-smoke.mjs`."},
        {"empty path", "", "Run smoke checks with `node scripts/native-smoke.mjs`."},
        {"a file", temp_ / "walkora-native-preview-smoke-file", kNotReal},
        {"a symbolic link", temp_ / "walkora-native-preview-smoke-link", kNotReal},
        {"a symbolic link with a trailing separator",
         (temp_ / "walkora-native-preview-smoke-link").string() + "/", kNotReal},
        {"a link followed by '..'", temp_ / "walkora-native-preview-smoke-link/..",
         kNotFromRunner},  // resolved by name to the temporary folder itself
        {"nested one level down", make_folder("sub/walkora-native-preview-smoke-nested"),
         kNotFromRunner},
        {"through a link to the parent", temp_ / "up" / "walkora-native-preview-smoke-good",
         ""},  // accepted: only the folder's own entry must not be a link
        {"wrong name", make_folder("walkora-native-smoke-1"), kNotFromRunner},
        {"name in another case", make_folder("Walkora-Native-Preview-Smoke-1"), kNotFromRunner},
        {"non-UTF-8 name", make_folder("walkora-native-preview-smoke-\xff"), kNotFromRunner},
        {"no marker", make_folder("walkora-native-preview-smoke-m0", std::nullopt), kNotFromRunner},
        {"marker with a line break",
         make_folder("walkora-native-preview-smoke-m1", "offline-fixture-v1\n"), kNotFromRunner},
        {"marker with CR LF",
         make_folder("walkora-native-preview-smoke-m2", "offline-fixture-v1\r\n"), kNotFromRunner},
        {"marker too long", make_folder("walkora-native-preview-smoke-m3", "offline-fixture-v10"),
         kNotFromRunner},
        {"marker too short", make_folder("walkora-native-preview-smoke-m4", "offline-fixture-v"),
         kNotFromRunner},
        {"empty marker", make_folder("walkora-native-preview-smoke-m5", ""), kNotFromRunner},
        {"marker not UTF-8", make_folder("walkora-native-preview-smoke-m6", "\xff"),
         kNotFromRunner},
        {"marker is a FIFO", fifo_folder, kNotFromRunner},
        {"marker is a folder", dir_marker, kNotFromRunner},
        {"marker is a link to a valid marker", link_marker, kNotFromRunner},
        {"the temporary folder itself", temp_.path(), kNotFromRunner},
        {"the root", "/", kNotFromRunner},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = check(c.path);
        // An empty error marks a row that must be accepted; only the row that goes through the
        // link to the parent uses this.
        if (c.error.empty()) {
            EXPECT_TRUE(result) << result.error();
        } else {
            // Stops the test if a bad folder is accepted, since reading error() on a successful
            // result would be wrong.
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error(), c.error);
        }
    }
}

// The folder has a valid name and marker, so the only fault is the temporary folder that does not
// exist. This has its own message, separate from the refusals of the folder itself.
TEST_F(SmokeStorage, MissingTemporaryFolder) {
    const auto folder = make_folder("walkora-native-preview-smoke-t");
    env_.tmpdir = (temp_ / "missing").string();
    const auto result = check(folder);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "OS temporary storage is unavailable.");
}

// Without counters the verdict is a failure whatever the first argument is. With false, {2, 1}
// passes and lowering either number fails; with true, {1, 0} is enough, but {0, 0} is not.
TEST(SmokeVerdict, NeedsTheWindowCycle) {
    using C = main::WindowCounters;
    EXPECT_FALSE(main::smoke_verdict(false, std::nullopt));
    EXPECT_FALSE(main::smoke_verdict(true, std::nullopt));
    EXPECT_TRUE(main::smoke_verdict(false, C{2, 1}));
    EXPECT_FALSE(main::smoke_verdict(false, C{1, 1}));
    EXPECT_FALSE(main::smoke_verdict(false, C{2, 0}));
    EXPECT_TRUE(main::smoke_verdict(true, C{1, 0}));
    EXPECT_FALSE(main::smoke_verdict(true, C{0, 0}));
}

// Checks the order of choice in take_launch_callback: a callback first, then autostart, then a
// plain open. Each kind is also tied to its number, 2, 1 and 0, so reordering the kinds would show
// up here.
TEST(LaunchRequest, FollowsTheCommandLine) {
    auto callback = lib::validate_sign_in_callback(std::string(lib::kCallbackPrefix) + "tok");
    ASSERT_TRUE(callback);

    main::LaunchOptions with_callback;
    // Set by hand together with autostart, a pair the parser does not produce because a callback
    // clears autostart there. The request must still choose the callback on its own.
    with_callback.callback = *callback;
    with_callback.autostart = true;  // a callback wins even over a launch at login
    auto request = main::take_launch_callback(with_callback);
    EXPECT_EQ(request.kind(), lib::LaunchRequest::Kind::Callback);
    EXPECT_EQ(request.number(), 2);
    // Fatal because the next line dereferences the pointer, which is null for requests without a
    // callback.
    ASSERT_NE(request.sign_in_callback(), nullptr);
    EXPECT_EQ(request.sign_in_callback()->as_text(), std::string(lib::kCallbackPrefix) + "tok");

    main::LaunchOptions at_login;
    at_login.autostart = true;
    request = main::take_launch_callback(at_login);
    EXPECT_EQ(request.kind(), lib::LaunchRequest::Kind::Probe);
    EXPECT_EQ(request.number(), 1);
    EXPECT_EQ(request.sign_in_callback(), nullptr);

    // Default options have neither a callback nor autostart, which leaves the plain open request.
    request = main::take_launch_callback(main::LaunchOptions{});
    EXPECT_EQ(request.kind(), lib::LaunchRequest::Kind::Open);
    EXPECT_EQ(request.number(), 0);
    EXPECT_EQ(request.sign_in_callback(), nullptr);
}

}  // namespace main_test
}  // namespace
