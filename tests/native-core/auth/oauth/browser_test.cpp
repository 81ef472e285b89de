/*
 * Checks how a sign-in address gets to the browser, from the handler program up to the launcher
 * that runs on a pool. The handler tests start a real shell script, which writes what it saw into
 * a temporary folder; the tests read those files after the open call returns. The upper levels get
 * in-process openers instead, so no program is started there. Environment and descriptor changes
 * are process-wide, so the tests that make them undo them before they end.
 */
#include "native-core/auth/oauth/browser.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>

#include "support/temp_dir.hpp"

namespace {
namespace browser_test {

using namespace std::chrono_literals;

// A missing file gives an empty string instead of an exception, so a handler that never ran shows
// up as a failed comparison.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A stand-in for xdg-open that writes down what it was given and how it
// was started, then exits with the code in its name's folder.
class FakeHandler {
  public:
    explicit FakeHandler(int exit_code, bool wait_for_release = false) {
        std::ofstream script(path());
        // The argument count comes first and then one argument per line, so a single argument "u"
        // is stored as "1\nu\n". $$ is the shell's own process id, which makes the /proc lookups
        // show the descriptors the script was started with. "-unset" without a colon replaces only
        // an unset variable; one that is set but empty would be written as empty.
        script << "#!/bin/sh\n"
               << "dir='" << dir_.path().string() << "'\n"
               << "printf '%s\\n' \"$#\" \"$@\" > \"$dir/args\"\n"
               << "readlink /proc/$$/fd/0 > \"$dir/stdin\"\n"
               << "if [ -e /proc/$$/fd/200 ]; then echo leaked > \"$dir/fd200\"; fi\n"
               << "printf '%s' \"${DBUS_SESSION_BUS_ADDRESS-unset}\" > \"$dir/bus\"\n";
        // The loop also ends when the folder is gone, so a script that is never released does not
        // keep running after its test.
        if (wait_for_release)
            script << "while [ -d \"$dir\" ] && [ ! -e \"$dir/release\" ]; do sleep 0.05; done\n";
        script << "exit " << exit_code << "\n";
        // Closing flushes the text and must come before the script is run: Linux refuses to
        // execute a file that is still open for writing.
        script.close();
        std::filesystem::permissions(path(), std::filesystem::perms::owner_all);
    }
    std::filesystem::path path() const { return dir_ / "handler"; }
    std::filesystem::path operator/(std::string_view name) const { return dir_ / name; }
    void release() const { std::ofstream(dir_ / "release") << "go"; }

  private:
    test_support::TempDir dir_;
};

// The default wait leaves the script time to finish, so that its exit code decides the result and
// its files are complete when read. A test that wants the wait to run out passes a shorter one.
bool open_with(const FakeHandler& handler, std::string_view url,
               std::chrono::milliseconds wait = 3000ms) {
    return auth::platform::xdg_open({handler.path().string(), wait})->open(url);
}

TEST(XdgOpen, PassesTheUrlAsOneArgumentWithNothingInherited) {
    FakeHandler handler(0);
    // A descriptor without close-on-exec, as a careless library might leave.
    const int leaky = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(leaky, 0);
    // dup2 leaves close-on-exec off on the new descriptor, so 200 reaches the script unless the
    // launching code closes it.
    ASSERT_EQ(::dup2(leaky, 200), 200);
    // The semicolon, substitutions, quotes and blanks would split the text or run commands if it
    // passed through a shell.
    const std::string url = "https://walkora.invalid/desktop/auth?a=1&b=$(touch x);`id` 'q'";
    // The result is kept and checked later, so that both descriptors are closed first.
    const bool opened = open_with(handler, url);
    ::close(200);
    ::close(leaky);
    EXPECT_TRUE(opened);
    EXPECT_EQ(read_file(handler / "args"), "1\n" + url + "\n");
    EXPECT_EQ(read_file(handler / "stdin"), "/dev/null\n");
    EXPECT_FALSE(std::filesystem::exists(handler / "fd200"));
    EXPECT_FALSE(std::filesystem::exists(handler / "x"));
}

// The address that keeps a missing session bus unstarted is this process's
// own: the browser it starts looks for the session's bus itself.
TEST(XdgOpen, TheHandlerNeverInheritsTheNoBusAddress) {
    const char* before = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    // A copy is needed, because setenv below may invalidate the pointer that getenv returned.
    const std::optional<std::string> saved =
        before ? std::optional<std::string>(before) : std::nullopt;
    // Only the "disabled:" value is withheld from the handler; a real bus address must arrive
    // unchanged.
    const struct {
        const char* ours;
        const char* seen;
    } cases[] = {{"disabled:", "unset"},
                 {"unix:path=/run/user/1000/bus", "unix:path=/run/user/1000/bus"}};
    for (const auto& c : cases) {
        ::setenv("DBUS_SESSION_BUS_ADDRESS", c.ours, 1);
        // A new handler for each case keeps the file of the previous case from being read by
        // mistake.
        FakeHandler handler(0);
        EXPECT_TRUE(open_with(handler, "https://walkora.invalid/desktop/auth"));
        EXPECT_EQ(read_file(handler / "bus"), c.seen) << c.ours;
    }
    if (saved)
        ::setenv("DBUS_SESSION_BUS_ADDRESS", saved->c_str(), 1);
    else
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

TEST(XdgOpen, FailingOrMissingHandlerIsAFailure) {
    FakeHandler refusing(4);
    EXPECT_FALSE(open_with(refusing, "https://walkora.invalid/"));
    // The file proves that the script did run, so the failure above comes from exit code 4 and not
    // from a failed start.
    EXPECT_TRUE(std::filesystem::exists(refusing / "args"));
    test_support::TempDir empty;
    EXPECT_FALSE(
        auth::platform::xdg_open({(empty / "missing").string()})->open("https://a.invalid/"));
}

TEST(XdgOpen, OnlyWebAddressesAreHandedOver) {
    FakeHandler handler(0);
    // "--help" would reach the handler as an option, and plain http is refused just like a local
    // file.
    for (const char* url : {"--help", "file:///etc/passwd", "http://walkora.invalid/", ""})
        EXPECT_FALSE(open_with(handler, url)) << url;
    EXPECT_FALSE(std::filesystem::exists(handler / "args"));
}

TEST(XdgOpen, HandlerStillRunningAfterTheWaitHasTakenTheUrl) {
    // Exit code 9 would count as a failure if it were seen. The script is still polling when the
    // 100 ms run out, so the open call reports success without it.
    FakeHandler handler(9, /*wait_for_release=*/true);
    EXPECT_TRUE(open_with(handler, "https://walkora.invalid/", 100ms));
    handler.release();
}

// Keeps a copy of each address, as the view need not outlive the call, and replies with whatever
// the test has set.
class RecordingOpener final : public auth::platform::UrlOpener {
  public:
    bool answer = true;
    std::vector<std::string> opened;
    bool open(std::string_view url) override {
        opened.emplace_back(url);
        return answer;
    }
};

TEST(OpenBlocking, ChecksThatTheAttemptIsStillWantedFirst) {
    RecordingOpener opener;
    bool returned = false;
    const auto on_return = [&](auth::BrowserOutcome) { returned = true; };

    // A refused attempt must stop before the opener is reached, which the empty list below
    // confirms.
    EXPECT_EQ(browser::open_blocking(
                  "https://a.invalid/", [] { return false; }, on_return, opener)
                  .error(),
              "Sign-in request canceled.");
    EXPECT_TRUE(opener.opened.empty());

    EXPECT_TRUE(browser::open_blocking(
        "https://a.invalid/", [] { return true; }, on_return, opener));
    EXPECT_EQ(opener.opened, std::vector<std::string>{"https://a.invalid/"});

    opener.answer = false;
    EXPECT_EQ(browser::open_blocking(
                  "https://a.invalid/", [] { return true; }, on_return, opener)
                  .error(),
              "Could not open the system browser. Cancel and retry.");
    // None of the three outcomes above may report a browser return; failures come back through the
    // result alone.
    EXPECT_FALSE(returned);
}

class ThrowingOpener final : public auth::platform::UrlOpener {
  public:
    bool open(std::string_view) override { throw std::runtime_error("handler broke down"); }
};

TEST(SystemBrowserLauncher, OpensOnThePoolAndNeverEndsAnything) {
    rt::TestRuntime runtime;
    auto opener = std::make_shared<RecordingOpener>();
    auth::SystemBrowserLauncher launcher(runtime, opener);
    bool pending = true;
    bool returned = false;
    // Builds a fresh launch for each call, but captures the flags by reference, so changing
    // pending between calls changes what the launcher is told.
    const auto launch = [&] {
        return auth::BrowserLaunch{"https://a.invalid/", "com.walkora.desktop",
                                   [&] { return pending; },
                                   [&](auth::BrowserOutcome) { returned = true; }};
    };
    EXPECT_TRUE(runtime.block_on(launcher.open(launch())));
    EXPECT_EQ(opener->opened, std::vector<std::string>{"https://a.invalid/"});
    pending = false;
    EXPECT_EQ(runtime.block_on(launcher.open(launch())).error(), "Sign-in request canceled.");
    // Still one address: the canceled launch did not reach the opener.
    EXPECT_EQ(opener->opened.size(), 1u);
    launcher.end_attempt(7);
    EXPECT_FALSE(returned);

    // An exception from the opener must become an error result and not escape through the runtime.
    // Its sentence is shorter than the one for an opener that returns false.
    auth::SystemBrowserLauncher broken(runtime, std::make_shared<ThrowingOpener>());
    pending = true;
    EXPECT_EQ(runtime.block_on(broken.open(launch())).error(),
              "Could not open the system browser.");
}

}  // namespace browser_test
}  // namespace
