/*
 * Checks how a saved session is written to, read from and deleted from the operating system's
 * credential store, and which sentence the user gets when that fails. Most tests run the blocking
 * calls on an in-memory store that can be told to fail; one runs the same operations as jobs on a
 * runtime. The last tests use the real Secret Service, where the test program starts itself again
 * inside a private session bus. That second run is recognised by an environment variable, and its
 * exit code and output decide the result of the first.
 */
#include "native-core/auth/credentials/vault.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "native-core/auth/platform/credential_vault.hpp"
#include "native-core/platform/shared_library.hpp"
#include "support/memory_credential_vault.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace auth {
namespace {
namespace vault_test {

using test_support::MemoryCredentialVault;
using vault::VaultProfile;

// The tests below find the installed profile's entry under service0 and the local profile's under
// service2, both with the same user, so the service name alone keeps the two apart.
const std::string service0 = "com.walkora.desktop.auth";
const std::string service2 = "Walkora — Local sign-in";
const std::string user = "production-betterauth-session";

constexpr std::string_view unavailable = "The OS credential vault is unavailable.";

// Zero leaves the session as it is; another size is reached by lengthening the name, where each
// "n" adds one byte of JSON. The plain session encodes to 167 bytes, so 2500 adds 2333. A size
// below 167 would wrap around in the unsigned subtraction, so callers must ask for more.
SavedSession sample_session(std::size_t encoded_size = 0) {
    SavedSession session{SessionCredential{SessionCookie{"cookie-value", 1900000000}},
                         AccountUser{"u1", "Ana", "ana@example.com", std::string("p-1")},
                         "2030-01-01T00:00:00Z"};
    if (encoded_size != 0) {
        const std::size_t base = encode_saved_session(session)->size();
        session.user.name += std::string(encoded_size - base, 'n');
    }
    return session;
}

// Takes for granted that the session can be encoded; the one with broken UTF-8 further down must
// not be passed here.
std::string encoded(const SavedSession& session) {
    return *encode_saved_session(session);
}

// The session a successful read gave; a failed read fails the test.
std::optional<SavedSession> loaded(const base::Result<std::optional<SavedSession>>& read) {
    // A failed read must be reported here, because returning the empty value alone would look the
    // same as a vault without a session, and comparisons with none would pass.
    if (!read) {
        ADD_FAILURE() << "read failed: " << read.error();
        return std::nullopt;
    }
    return *read;
}

const std::optional<SavedSession> none;

// A new fixture is built for each test, so the store starts without entries and without failures
// switched on.
class VaultTest : public ::testing::Test {
  protected:
    MemoryCredentialVault store;

    // Goes straight to the store, past the checks in write_blocking, so that a test can plant text
    // the vault itself would not write.
    void put_secret(std::string secret, const std::string& service = service0) {
        store.put(service, user, {"label", std::move(secret)});
    }
    base::Result<std::optional<SavedSession>> read(VaultProfile profile = VaultProfile::installed) {
        return vault::read_blocking(store, profile);
    }
};

TEST_F(VaultTest, WritesUnderTheProfilesNamesAndReadsBack) {
    ASSERT_TRUE(vault::write_blocking(store, sample_session(), VaultProfile::installed));
    ASSERT_TRUE(vault::write_blocking(store, sample_session(), VaultProfile::local));
    const auto item0 = store.item(service0, user);
    ASSERT_TRUE(item0.has_value());
    EXPECT_EQ(item0->label, "Walkora \xE2\x80\x94 Sign-in");
    // The secret is exactly the encoded JSON, with nothing added around it.
    EXPECT_EQ(item0->secret, encoded(sample_session()));
    EXPECT_EQ(store.item(service2, user)->label, "Walkora \xE2\x80\x94 Local sign-in");
    EXPECT_EQ(loaded(read()), sample_session());
}

TEST_F(VaultTest, ProfilesDoNotShareEntries) {
    ASSERT_TRUE(vault::write_blocking(store, sample_session(), VaultProfile::installed));
    // Only the installed profile was written, so a session showing up here would mean that two
    // profiles share a name.
    EXPECT_EQ(loaded(read(VaultProfile::preview)), none);
    EXPECT_EQ(loaded(read(VaultProfile::local)), none);
}

TEST_F(VaultTest, MissingEntryIsNoSessionAndDeletesSucceed) {
    // A missing entry is a successful read without a session, not an error.
    EXPECT_EQ(loaded(read()), none);
    // Deleting what is not there succeeds, so signing out can be repeated without harm.
    EXPECT_TRUE(vault::delete_blocking(store, VaultProfile::installed));
    ASSERT_TRUE(vault::write_blocking(store, sample_session(), VaultProfile::installed));
    EXPECT_TRUE(vault::delete_blocking(store, VaultProfile::installed));
    EXPECT_EQ(store.item_count(), 0u);
}

TEST_F(VaultTest, SecretSizeLimitOnRead) {
    // The limit counts encoded bytes and includes 2500. The 2501-byte text is still valid JSON, so
    // its refusal comes from the size alone, and it gets a different sentence from an unreadable
    // one.
    put_secret(encoded(sample_session(2500)));
    EXPECT_EQ(loaded(read()), sample_session(2500));
    put_secret(encoded(sample_session(2501)));
    EXPECT_EQ(read().error(), "The OS vault contains an oversized session. Sign out to remove it.");
}

TEST_F(VaultTest, SecretSizeLimitOnWrite) {
    ASSERT_TRUE(vault::write_blocking(store, sample_session(2500), VaultProfile::installed));
    EXPECT_EQ(store.item(service0, user)->secret.size(), 2500u);
    // The count must not rise during the refused write: the size is checked before the store is
    // opened, which also leaves the earlier 2500-byte session in place.
    const int opens = store.open_count();
    EXPECT_EQ(vault::write_blocking(store, sample_session(2501), VaultProfile::installed).error(),
              "The session exceeds the OS vault storage limit.");
    EXPECT_EQ(store.open_count(), opens);
    EXPECT_EQ(store.item(service0, user)->secret.size(), 2500u);
}

TEST_F(VaultTest, UnreadableSecrets) {
    const std::string good = encoded(sample_session());
    // Whitespace after the JSON is accepted, but another character is not.
    put_secret(good + "\r\n\t ");
    EXPECT_EQ(loaded(read()), sample_session());
    // An entry with an empty secret is an error, unlike a missing entry. The others are a trailing
    // byte, plain text, JSON of the wrong shape, and bytes that are not UTF-8.
    for (const std::string& bad : {good + "x", std::string("not json"), std::string(""),
                                   std::string("{\"cookie\":1}"), std::string("\xff\xfe")}) {
        put_secret(bad);
        EXPECT_EQ(read().error(),
                  "The OS vault contains an unreadable session. Sign out to remove it.")
            << bad;
    }
}

TEST_F(VaultTest, StoreFailuresGiveTheirSentences) {
    put_secret(encoded(sample_session()));
    // The switches stay on as the test goes on, yet each operation reports its own sentence, so a
    // user can tell whether reading, saving or signing out went wrong.
    store.fail_reads(true);
    EXPECT_EQ(read().error(), "Cannot read the OS credential vault. Unlock it and retry.");
    store.fail_stores(true);
    EXPECT_EQ(vault::write_blocking(store, sample_session(), VaultProfile::installed).error(),
              "Cannot save to the OS credential vault. No plaintext fallback is used.");
    store.fail_removals(true);
    EXPECT_EQ(vault::delete_blocking(store, VaultProfile::installed).error(),
              "Cannot remove the OS vault session. Unlock the vault and retry sign-out before "
              "closing the app.");
}

TEST_F(VaultTest, UnavailableStoreOrUnknownProfile) {
    // A number cast to a profile that has no names. The store still works at this point, so the
    // refusal comes from the profile alone.
    const auto unknown = static_cast<VaultProfile>(3);
    EXPECT_EQ(read(unknown).error(), unavailable);
    store.set_unavailable(true);
    EXPECT_EQ(read().error(), unavailable);
    EXPECT_EQ(vault::write_blocking(store, sample_session(), VaultProfile::installed).error(),
              unavailable);
    EXPECT_EQ(vault::delete_blocking(store, VaultProfile::installed).error(), unavailable);
}

// The Secret Service itself: without libsecret, or without a session bus
// (none named and none in the runtime folder), nothing is asked of the
// desktop, no bus is started, and the vault says it is unavailable.
TEST(SecretServiceVault, WithoutItsLibraryOrASessionBusItIsUnavailable) {
    // An empty folder, so that looking for a bus in the runtime folder finds nothing.
    test_support::TempDir runtime;
    struct Case {
        const char* what;
        bool refuse_library;
        const char* bus_address;  // null: none named
    };
    // The first case names a bus address, so that the missing library is what stops it; the second
    // allows the library but leaves no bus to be found.
    const Case cases[] = {
        {"no libsecret", true, "unix:path=/nonexistent/walkora-test-bus"},
        {"no session bus", false, nullptr},
    };
    ::setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
    // The library refusal and the environment variables outlast a turn of the loop, so each turn
    // sets both again, and the refusal is lifted afterwards for the tests that follow.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ::platform::refuse_shared_library_for_tests("libsecret-1.so.0", c.refuse_library);
        if (c.bus_address != nullptr)
            ::setenv("DBUS_SESSION_BUS_ADDRESS", c.bus_address, 1);
        else
            ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
        const auto store = platform::secret_service_vault();
        // The platform's store answers with a null entry rather than an error; the vault turns
        // that into the sentence checked next.
        EXPECT_EQ(store->open_entry({"service", "user", "label"}), nullptr);
        EXPECT_EQ(vault::read_blocking(*store, VaultProfile::installed).error(), unavailable);
    }
    ::platform::refuse_shared_library_for_tests("libsecret-1.so.0", false);
}

TEST_F(VaultTest, UnencodableSessionIsRefused) {
    SavedSession session = sample_session();
    // The first byte of a two-byte UTF-8 character without its second, which JSON text cannot
    // hold.
    session.user.name = "\xc3";
    EXPECT_EQ(vault::write_blocking(store, session, VaultProfile::installed).error(),
              "Could not encode the vault session.");
    // Encoding comes before opening, so a session that cannot be written never reaches the store.
    EXPECT_EQ(store.open_count(), 0);
}

TEST(VaultOperations, RunOnTheBlockingPoolAndReportABrokenJob) {
    rt::TestRuntime runtime;
    // Held by a shared pointer, unlike in the fixture, because these operations take the store
    // that way to use it in a job.
    auto store = std::make_shared<MemoryCredentialVault>();
    EXPECT_TRUE(runtime.block_on(
        vault::save_session(runtime, store, sample_session(), VaultProfile::installed)));
    EXPECT_EQ(
        loaded(runtime.block_on(vault::load_session(runtime, store, VaultProfile::installed))),
        sample_session());
    EXPECT_TRUE(runtime.block_on(vault::delete_session(runtime, store, VaultProfile::installed)));
    EXPECT_EQ(store->item_count(), 0u);

    // A body's own failure passes through unchanged; a broken job has its own.
    store->set_unavailable(true);
    // The job itself ran to its end here; its result was the error, and that sentence must not be
    // replaced by the general one.
    EXPECT_EQ(
        runtime.block_on(vault::load_session(runtime, store, VaultProfile::installed)).error(),
        unavailable);
    // Now opening throws. The exception must come back as an error from block_on and not escape
    // into the caller. The store is still marked unavailable as well, but the throw decides the
    // sentence.
    store->throw_on_open(true);
    constexpr std::string_view task_failed = "The OS vault task failed.";
    EXPECT_EQ(
        runtime.block_on(vault::load_session(runtime, store, VaultProfile::installed)).error(),
        task_failed);
    EXPECT_EQ(runtime
                  .block_on(vault::save_session(runtime, store, sample_session(),
                                                VaultProfile::installed))
                  .error(),
              task_failed);
    EXPECT_EQ(
        runtime.block_on(vault::delete_session(runtime, store, VaultProfile::installed)).error(),
        task_failed);
}

// The Secret Service form, against a real gnome-keyring daemon on a private
// session bus. The outer test starts the bus and the daemon and runs this
// same binary inside it with the marker variable set.
constexpr const char* inside_session_marker = "WALKORA_TEST_INSIDE_SECRET_SERVICE";
// Returned by the script when the daemon does not start. It must differ from the 0 and 1 that a
// test run returns, so that a machine without a working daemon leads to a skip and not to a
// failure.
constexpr int daemon_failed_code = 77;

TEST(SecretServiceVault, UnavailableWithoutASessionBus) {
    // Inside the private session there is a bus, and this test would replace its address for the
    // whole process.
    if (std::getenv(inside_session_marker) != nullptr)
        GTEST_SKIP() << "runs outside the session";
    // The folder is new and empty, so the address below names a socket that does not exist, and
    // connecting fails.
    test_support::TempDir dir;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (dir / "no-bus").string()).c_str(), 1);
    const auto vault = platform::secret_service_vault();
    EXPECT_EQ(vault::read_blocking(*vault, VaultProfile::installed).error(), unavailable);
    EXPECT_EQ(vault::write_blocking(*vault, sample_session(), VaultProfile::installed).error(),
              unavailable);
}

// The steps build on one another and need a keyring that starts empty. A failed ASSERT leaves this
// function at once, so later steps do not run on a state they did not expect.
void exercise_secret_service() {
    const auto store = platform::secret_service_vault();
    ASSERT_EQ(loaded(vault::read_blocking(*store, VaultProfile::installed)), none);
    ASSERT_TRUE(vault::write_blocking(*store, sample_session(), VaultProfile::installed));
    EXPECT_EQ(loaded(vault::read_blocking(*store, VaultProfile::installed)), sample_session());
    EXPECT_EQ(loaded(vault::read_blocking(*store, VaultProfile::local)), none);

    // What the desktop's own tools see of the item.
    const auto listing = test_support::run_process(
        {"secret-tool", "search", "--all", "service", service0, "user", user});
    EXPECT_NE(listing.output.find("label = Walkora \xE2\x80\x94 Sign-in"), std::string::npos)
        << listing.output;

    // Replacing keeps one item.
    SavedSession changed = sample_session(2500);
    ASSERT_TRUE(vault::write_blocking(*store, changed, VaultProfile::installed));
    EXPECT_EQ(loaded(vault::read_blocking(*store, VaultProfile::installed)), changed);

    auto entry = vault::open_entry(*store, VaultProfile::installed);
    ASSERT_TRUE(entry.has_value());
    // Writing through the entry avoids the size check in write_blocking. The text is just spaces
    // and would not parse, so the oversized sentence shows that the length is tested before the
    // content.
    ASSERT_TRUE((*entry)->store_secret(std::string(2501, ' ')));
    EXPECT_EQ(vault::read_blocking(*store, VaultProfile::installed).error(),
              "The OS vault contains an oversized session. Sign out to remove it.");

    // An oversized item can still be deleted, which is what its error sentence tells the user to
    // do. The second deletion finds nothing and succeeds too.
    EXPECT_TRUE(vault::delete_blocking(*store, VaultProfile::installed));
    EXPECT_EQ(loaded(vault::read_blocking(*store, VaultProfile::installed)), none);
    EXPECT_TRUE(vault::delete_blocking(*store, VaultProfile::installed));
}

TEST(SecretServiceVault, StoresReadsAndDeletesThroughTheSecretService) {
    // The second run enters here. Without this return it would go on to start another bus and
    // another copy of itself.
    if (std::getenv(inside_session_marker) != nullptr) {
        exercise_secret_service();
        return;
    }
    for (const char* program : {"dbus-run-session", "gnome-keyring-daemon", "secret-tool"})
        if (!test_support::on_path(program))
            GTEST_SKIP() << program << " is not installed; scripts/install-deps provides it";

    // Serves as the home folder of the second run, so that the keyring's files end up in it and
    // not in the user's own home.
    test_support::TempDir home;
    std::filesystem::create_directories(home / "runtime");
    // The runtime folder is for its owner alone, as programs that put their sockets there expect.
    std::filesystem::permissions(home / "runtime", std::filesystem::perms::owner_all);
    // A throwaway keyring password, made now and never written down. The
    // daemon forks before it owns its bus name, so the script waits for the
    // name (without it the bus would start a second daemon on the first
    // call) and stops the owner by its pid at the end.
    const std::string script = R"(
        password=$(head -c 24 /dev/urandom | od -An -tx1 | tr -d ' \n')
        if ! printf %s "$password" | gnome-keyring-daemon --unlock --components=secrets >/dev/null; then
            echo "gnome-keyring-daemon could not start"
            exit )" + std::to_string(daemon_failed_code) +
                               R"(
        fi
        unset password
        owner() {
            dbus-send --session --print-reply=literal --dest=org.freedesktop.DBus /org/freedesktop/DBus \
                org.freedesktop.DBus.GetConnectionUnixProcessID string:org.freedesktop.secrets 2>/dev/null |
                awk '{print $2}'
        }
        tries=0
        pid=$(owner)
        while [ -z "$pid" ] && [ $tries -lt 200 ]; do sleep 0.05; tries=$((tries + 1)); pid=$(owner); done
        if [ -z "$pid" ]; then
            echo "the Secret Service never appeared on the session bus"
            exit )" + std::to_string(daemon_failed_code) +
                               R"(
        fi
        "$0" --gtest_filter=SecretServiceVault.StoresReadsAndDeletesThroughTheSecretService
        status=$?
        kill "$pid"
        exit $status
    )";
    // The last argument becomes "$0" in the script, which is how the script finds this test
    // program. It waits up to 200 times 0.05 s, about 10 seconds, for the daemon's bus name. It
    // keeps the test's exit status before stopping the daemon, because otherwise the status of
    // kill would be returned. The variables without a value are those that could lead to the
    // user's own settings, bus or display.
    const auto run = test_support::run_process({"dbus-run-session", "--", "sh", "-c", script,
                                                std::filesystem::read_symlink("/proc/self/exe")},
                                               {{inside_session_marker, "1"},
                                                {"HOME", home.path().string()},
                                                {"XDG_RUNTIME_DIR", (home / "runtime").string()},
                                                {"XDG_DATA_HOME", std::nullopt},
                                                {"XDG_CONFIG_HOME", std::nullopt},
                                                {"DBUS_SESSION_BUS_ADDRESS", std::nullopt},
                                                {"DISPLAY", std::nullopt}});
    // Has to come before the check for 0, or a daemon that cannot start would count as a failed
    // test.
    if (run.exit_code == daemon_failed_code)
        GTEST_SKIP() << "the Secret Service daemon cannot start here: " << run.output;
    EXPECT_EQ(run.exit_code, 0) << run.output;
    // A filter that matched nothing would pass vacuously.
    EXPECT_NE(run.output.find("[       OK ] SecretServiceVault.StoresReadsAndDeletes"),
              std::string::npos)
        << run.output;
}

}  // namespace vault_test
}  // namespace
}  // namespace auth
