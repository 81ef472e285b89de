/*
 * Checks what happens when a user corrects how an app was recognised: the choice is stored for the
 * account, and the running instances in the published list get a new label. relabel_discovered is
 * tested on plain lists, while run_correction runs against a started core in a temporary folder.
 * Those tests sign in, publish a list tagged with that account, run the correction with a callback
 * that describes the process, and read back the stored corrections and the list. Because the list
 * keeps the account it was published under, changing the account between these steps changes the
 * outcome.
 */
#include "native-app/host/overview/correction.hpp"

#include <gtest/gtest.h>

#include "native-core/classification/queues.hpp"
#include "native-core/classification/state.hpp"
#include "support/recording_browser.hpp"
#include "support/temp_dir.hpp"

namespace {
namespace correction_test {

using classification::Category;
using classification::DiscoveredApp;
using classification::Evidence;

// Builds an entry that nothing has classified yet. Its label marks it as untouched in the checks,
// and giving a launcher kind also sets the flag for launcher evidence.
DiscoveredApp app(std::string name, std::uint32_t pid, std::uint64_t start,
                  std::optional<std::string> launcher_kind = std::nullopt) {
    DiscoveredApp entry;
    entry.process_name = std::move(name);
    entry.pid = pid;
    entry.start_time = start;
    entry.label = "not identified";
    entry.launcher_evidence = launcher_kind.has_value();
    entry.launcher_kind = std::move(launcher_kind);
    return entry;
}

// Pairs category and label in list order, so one comparison covers the whole list, including the
// entries that must stay as they are.
std::vector<std::pair<Category, std::string>> labels(const std::vector<DiscoveredApp>& apps) {
    std::vector<std::pair<Category, std::string>> out;
    for (const auto& entry : apps) out.emplace_back(entry.category, entry.label);
    return out;
}

TEST(CorrectionRelabel, RelabelsEveryInstanceButAReusedProcessId) {
    // The key takes the start time before the process id, whereas app takes the id first. This key
    // therefore means process 10 started at 100.
    const host::ApplicationKey key{"Game.exe", 100, 10};
    const application_metadata::Metadata metadata{.executable = "Game.exe", .product = "Game"};
    // Makes a fresh list for each part, because relabelling changes the entries in place.
    const auto list = [] {
        return std::vector<DiscoveredApp>{
            app("Game.exe", 10, 100),            // the corrected process
            app("Game.exe", 11, 200),            // a second instance
            app("Game.exe", 10, 300),            // another process that reuses the id
            app("Other.exe", 12, 100),           // another application
            app("Game.exe", 13, 400, "Pad Go"),  // an instance the launcher named
        };
    };
    const std::pair<Category, std::string> untouched{Category::unknown, "not identified"};

    auto excluded = list();
    // An entry matches by process name, but one with the key's process id must also have its start
    // time. Process 10 started at 300 is skipped for that reason, while 11 and 13 are relabelled
    // although their start times differ from the key's. The result is true because something
    // changed.
    ASSERT_TRUE(host::relabel_discovered(excluded, key, Evidence{Category::other, "your exclusion"},
                                         metadata));
    const std::pair<Category, std::string> exclusion{Category::other, "your exclusion"};
    EXPECT_EQ(labels(excluded),
              (std::vector{exclusion, exclusion, untouched, untouched, exclusion}));
    // Relabelling again changes nothing.
    EXPECT_FALSE(host::relabel_discovered(excluded, key,
                                          Evidence{Category::other, "your exclusion"}, metadata));

    // Undone: the launcher's own evidence comes back for its instance.
    auto undone = list();
    // Evidence of an unknown category does not cover what the launcher knew. Process 13 goes back
    // to a game labelled "Pad Go", and the other two matching instances take the pending label.
    ASSERT_TRUE(
        host::relabel_discovered(undone, key, Evidence{Category::unknown, "pending"}, metadata));
    const std::pair<Category, std::string> pending{Category::unknown, "pending"};
    EXPECT_EQ(labels(undone),
              (std::vector{pending, pending, untouched, untouched,
                           std::pair<Category, std::string>{Category::game, "Pad Go"}}));
}

// A started core with real game recognition in a temporary folder, an
// account task that takes nothing, and an account the test sets.
class CorrectionRun : public ::testing::Test {
  protected:
    // Starts the core with its outside dependencies replaced, then signs in, so that each test
    // begins as account-1.
    CorrectionRun() {
        services::CoreDependencies made;
        made.browser = std::make_shared<test_support::RecordingBrowser>();
        // Takes requests and drops them until the channel closes, then ends. No request is ever
        // answered from here, which leaves sign_in to finish them by hand.
        made.account_task = [](auth::AccountTaskStart start) -> rt::Task<> {
            for (;;) {
                auto message = co_await start.requests.recv();
                if (!message)
                    co_return;
            }
        };
        made.foreground = [] { return 0u; };
        made.open_recognition = services::open_game_recognition;
        // No background loops are started, so none of them can change the published list between a
        // test's steps.
        made.spawn_loops = [](const services::Handle&, services::LoopReceivers) {};
        auto started = services::start_core(dir.path(), runtime, {1, 1, 0, 2}, std::move(made));
        runtime.run_until_idle();
        EXPECT_TRUE(started) << (started ? "" : started.error());
        core = std::move(*started);
        sign_in("account-1");
    }
    // The core is shut down first and the runtime then runs until idle, so remaining tasks can
    // finish while the members they use still exist.
    ~CorrectionRun() override {
        services::shutdown(core);
        runtime.run_until_idle();
    }

    // Without an id the account is signed out. The call works at any point in a test, including
    // from inside a describe callback.
    void sign_in(std::optional<std::string> id) {
        auth::AccountState state;
        state.status = id ? auth::AccountStatus::Authenticated : auth::AccountStatus::SignedOut;
        if (id)
            state.account = auth::AccountUser{*id, "Walker", "walker@example.com", {}};
        // A request may already be pending, and it is then finished under the current generation.
        // Otherwise a new request is begun, and it must be finished with the generation that
        // begin_request returned.
        if (core->account.has_pending_request()) {
            ASSERT_TRUE(core->account.finish_request(core->account.generation(), state));
            return;
        }
        auto generation = core->account.begin_request(auth::request::VerifyAccount{});
        ASSERT_TRUE(generation) << generation.error();
        ASSERT_TRUE(core->account.finish_request(*generation, state));
    }
    classification::Recognition& recognition() { return *core->recognition->state(); }
    // Publishes the list of running applications for the signed-in account.
    void publish(std::vector<DiscoveredApp> apps) {
        // The list is stamped with the identity of this moment. A test that wants a list of
        // another account must publish first and sign in afterwards.
        const auto identity = *core->account.current_identity();
        classification::DiscoveredApps list;
        list.apps = std::move(apps);
        list.account = {identity.account_id, identity.generation, identity.authenticated};
        *recognition().published->slot().lock() = std::move(list);
    }
    // Returns a copy made while the slot is locked, so later relabelling does not change it. A
    // list must have been published before, since the slot's value is dereferenced unchecked.
    std::vector<DiscoveredApp> published() {
        return (*recognition().published->slot().lock())->apps;
    }
    // An empty result means the correction was stored and the list relabelled. Otherwise the text
    // says what went wrong, which does not always mean that nothing was stored.
    std::optional<base::Text> run(std::uint8_t choice, host::DescribeProcess describe) {
        return runtime.block_on(host::run_correction(core, choice, key, std::move(describe)));
    }
    // Answers with the same description whatever process is asked for, so the test decides what
    // the correction learns about it.
    host::DescribeProcess finds(application_metadata::Metadata metadata) {
        return [metadata](const application_metadata::ProcessKey&) { return metadata; };
    }

    // Members are destroyed in reverse order: the core handle goes first, then its folder, and the
    // runtime last.
    rt::TestRuntime runtime;
    test_support::TempDir dir;
    services::Handle core;
    const host::ApplicationKey key{"Walk.exe", 100, 10};
    const application_metadata::Metadata game{
        .executable = "Walk.exe", .product = "Walk Quest", .publisher = "Pad Games"};
};

TEST_F(CorrectionRun, StoresTheChoiceAndRelabelsTheRunningInstances) {
    // The second entry has the key's process id but started at 900, so it is a different process
    // and must keep its label.
    publish({app("Walk.exe", 10, 100), app("Walk.exe", 10, 900), app("Walk.exe", 11, 200)});
    EXPECT_EQ(run(host::kCorrectGame, finds(game)), std::nullopt);
    EXPECT_EQ(recognition().classifier->classifier.corrections.size(), 1u);
    const auto apps = published();
    EXPECT_EQ(apps[0].category, Category::game);
    EXPECT_EQ(apps[0].label, "your confirmation");
    EXPECT_EQ(apps[1].label, "not identified");  // the reused process id
    EXPECT_EQ(apps[2].label, "your confirmation");

    // Undone: stored without a category, and relabelled the same way.
    EXPECT_EQ(run(host::kCorrectUndo, finds(game)), std::nullopt);
    // An undo takes the stored entry away again, so the number of corrections drops from one to
    // none.
    EXPECT_TRUE(recognition().classifier->classifier.corrections.empty());
    // Only the disappearance of the confirmation is checked, since the label that follows comes
    // from the classifier and the description.
    EXPECT_NE(published()[0].label, "your confirmation");
}

TEST_F(CorrectionRun, ListOfAnotherAccountIsLeftAlone) {
    publish({app("Walk.exe", 10, 100)});
    // The published list still carries account-1, while the correction runs and is stored as
    // account-2.
    sign_in("account-2");
    // Stored, but the tracker cannot take a list of another account.
    EXPECT_EQ(run(host::kCorrectNotGame, finds(game)),
              std::optional<base::Text>(host::kRefreshRecognition));
    EXPECT_EQ(recognition().classifier->classifier.corrections.size(), 1u);
    EXPECT_EQ(published()[0].label, "not identified");
}

TEST_F(CorrectionRun, RefusesWhatCannotBeStoredForThisAccount) {
    const auto helper = [] {
        application_metadata::Metadata metadata{.executable = "UnityCrashHandler64.exe",
                                                .product = "Unity Crash Handler",
                                                .publisher = "Unity"};
        return metadata;
    }();
    // Each case fails for one reason of its own, and the returned sentence must name that reason.
    const struct {
        const char* name;
        std::uint8_t choice;
        host::DescribeProcess describe;
        base::Sentence expected;
    } cases[] = {
        {"a helper as a game", host::kCorrectGame, finds(helper), host::kHelperNotGame},
        {"the process is gone", host::kCorrectNotGame,
         [](const auto&) { return std::optional<application_metadata::Metadata>(); },
         host::kProcessChanged},
        {"the description failed", host::kCorrectNotGame,
         [](const auto&) -> std::optional<application_metadata::Metadata> {
             // An exception from the callback must come back as a sentence and not escape from
             // run_correction.
             throw std::runtime_error("process list");
         },
         host::kObservationUnavailable},
        {"no identity", host::kCorrectNotGame,
         finds(application_metadata::Metadata{.executable = "Walk.exe"}), host::kNoStableIdentity},
        {"the account changes meanwhile", host::kCorrectNotGame,
         [this](const auto&) {
             // The switch happens while the process is being described, after the correction has
             // begun and before anything is stored. The choice must not end up with the account
             // that came later.
             sign_in("account-2");
             return std::optional(game);
         },
         host::kCorrectionRetry},
    };
    for (const auto& c : cases) {
        // Every case starts from account-1, whatever account the case before it left signed in.
        sign_in("account-1");
        EXPECT_EQ(run(c.choice, c.describe), std::optional<base::Text>(c.expected)) << c.name;
    }
    sign_in(std::nullopt);
    EXPECT_EQ(run(host::kCorrectGame, finds(game)),
              std::optional<base::Text>(host::kCorrectionSignIn));
    EXPECT_TRUE(recognition().classifier->classifier.corrections.empty());
}

}  // namespace correction_test
}  // namespace
