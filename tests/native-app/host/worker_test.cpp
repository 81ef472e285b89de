// The host worker on a live offline host: the preference rows at start-up,
// Shutdown overtaking queued commands, the shown window, artwork batches;
// and the account-restoration watchdog on virtual time.
#include "native-app/host/worker.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host_fixture.hpp"
#include "native-core/local_store/local_store.hpp"
#include "support/database_probe.hpp"

namespace {
namespace worker_test {

using namespace std::chrono_literals;
using host::HostMessage;
using host::HostViewState;
using host_fixture::HostFixture;
namespace keys = local_store::setting_keys;

// Rows written before the host starts; a key with no value is stored as a
// text, which cannot be read as a flag.
using Rows = std::vector<std::pair<std::string_view, std::optional<bool>>>;

// Gives the fixture a step to run before the host starts. It owns the rows, as it is called after
// this function has returned.
host_fixture::BeforeHost store_rows(Rows rows) {
    return [rows = std::move(rows)](const services::Handle& core,
                                    const std::filesystem::path& folder) {
        auto store = services::shared_handle(core);
        // A failed ASSERT returns from this lambda only, so the test itself would go on to its own
        // checks.
        ASSERT_TRUE(store);
        for (const auto& [key, value] : rows) {
            if (value) {
                ASSERT_TRUE((*store)->write_setting(key, *value));
                continue;
            }
            // The settings call above writes flags only, so the unreadable text goes in through a
            // direct connection to the same file. It is a plain INSERT and relies on the key
            // having no row yet.
            auto raw = test_support::raw_connection(folder / local_store::kLocalFileName);
            test_support::exec(raw, "INSERT INTO settings (key, value) VALUES ('" +
                                        std::string(key) + "', 'unreadable')");
        }
    };
}

TEST(WorkerStartup, PreferenceRowsBecomeThemeLanguageAndIntroduction) {
    struct Case {
        const char* name;
        Rows rows;
        host::Theme theme;
        resources::Language language;
        bool onboarding_complete;
        // No value means that start-up adds no notice, and the offline one is expected in its
        // place.
        std::optional<std::string> notice;
    };
    const std::string unreadable = "Desktop preferences could not be read.";
    // The theme row has three outcomes: missing is System, false is Dark, true is Light.
    // Portuguese wins when both languages are set. An unreadable Vietnamese row discards the
    // readable ones too, so a light theme and Portuguese become System and English with a notice.
    // An unreadable introduction row affects only itself, and the dark theme beside it is kept.
    const std::vector<Case> cases = {
        {"no rows", {}, host::Theme::System, resources::Language::English, false, std::nullopt},
        {"theme row 0 is dark",
         {{keys::kThemeLight, false}},
         host::Theme::Dark,
         resources::Language::English,
         false,
         std::nullopt},
        {"theme row 1 is light",
         {{keys::kThemeLight, true}},
         host::Theme::Light,
         resources::Language::English,
         false,
         std::nullopt},
        {"both languages: Portuguese",
         {{keys::kLanguagePt, true}, {keys::kLanguageVi, true}},
         host::Theme::System,
         resources::Language::Portuguese,
         false,
         std::nullopt},
        {"Vietnamese",
         {{keys::kLanguagePt, false}, {keys::kLanguageVi, true}},
         host::Theme::System,
         resources::Language::Vietnamese,
         false,
         std::nullopt},
        {"introduction done",
         {{keys::kOnboardingComplete, true}},
         host::Theme::System,
         resources::Language::English,
         true,
         std::nullopt},
        {"Vietnamese row unreadable",
         {{keys::kThemeLight, true}, {keys::kLanguagePt, true}, {keys::kLanguageVi, std::nullopt}},
         host::Theme::System,
         resources::Language::English,
         false,
         unreadable},
        {"introduction row unreadable: shown again, no notice",
         {{keys::kOnboardingComplete, std::nullopt}, {keys::kThemeLight, false}},
         host::Theme::Dark,
         resources::Language::English,
         false,
         std::nullopt},
    };
    for (const Case& c : cases) {
        HostFixture f(false, {}, store_rows(c.rows));
        f.runtime.run_until_idle();
        const HostViewState state = f.stored();
        EXPECT_EQ(state.preferences.theme, c.theme) << c.name;
        EXPECT_EQ(state.preferences.language, c.language) << c.name;
        // The answer is known in every case after start-up, also when the row could not be read,
        // which counts as not completed.
        EXPECT_EQ(state.preferences.onboarding,
                  host::OnboardingState(host::OnboardingKnown{c.onboarding_complete}))
            << c.name;
        // Without a sentence of its own the offline preview's stays.
        EXPECT_EQ(state.notice, c.notice.value_or(base::Text(host::kOfflineNotice))) << c.name;
        // The rest of start-up ran: the offline connection check.
        EXPECT_EQ(state.connection, host::ConnectionState::OfflinePreview) << c.name;
    }
}

TEST(WorkerQueues, ShutdownOvertakesTwentyFourQueuedMessagesAndEndsTheWorker) {
    HostFixture f;
    const host::ArtworkKey crest = host::RankCrestArtwork{"GOLD"};
    // Stamped with the current generations, so the worker would accept the batch if it came to it.
    // Artwork that stays empty therefore means the batch was never handled, not that it was
    // outdated.
    const auto batch = [&] {
        return HostMessage::ArtworkBatch{{{crest, host::SharedImage("png")}},
                                         f.cells().artwork_generation.load(),
                                         f.cells().account_generation.load()};
    };
    // StartupPreferences and 23 batches fill the command queue before the
    // worker first runs.
    for (int i = 0; i < 23; ++i) ASSERT_TRUE(f.host->enqueue(batch()));
    // StartupPreferences and 23 batches make 24, so this one finds the queue full and is refused.
    EXPECT_FALSE(f.host->enqueue(batch()));
    // Sent while the command queue is full, so it can only get through on a way of its own, and
    // the worker finds it before any command.
    f.host->shutdown();
    f.runtime.run_until_idle();

    const HostViewState state = f.stored();
    EXPECT_TRUE(state.standings_artwork->empty());
    // Still pending: even StartupPreferences, first in the command queue, was overtaken.
    EXPECT_EQ(state.preferences.onboarding, host::OnboardingState(host::OnboardingPending{}));
    EXPECT_TRUE(f.core.core->shutting_down.load());
    f.wakes();
    // The queue is no longer full of waiting work here; the enqueue fails because the worker has
    // ended, and it is this failure that leaves the notice checked next.
    EXPECT_FALSE(f.host->enqueue(batch()));
    EXPECT_EQ(f.stored().notice, "The native host has stopped.");
}

TEST(WorkerMessages, AShownWindowRefreshesOnlyWhileActive) {
    HostFixture f;
    f.runtime.run_until_idle();
    // A text that no refresh would produce, so its survival shows that none ran. The wakes are
    // then taken to discard the one from this publish.
    host::publish(f.cells(), [](HostViewState& s) { s.connection_text = "stale"; });
    f.wakes();

    ASSERT_TRUE(f.host->enqueue(HostMessage::WindowShown{}));
    f.runtime.run_until_idle();
    // The message was accepted and handled, but an inactive window gets neither new state nor a
    // wake.
    EXPECT_EQ(f.stored().connection_text, "stale");
    EXPECT_EQ(f.wakes(), 0);

    f.host->set_window_active(true);
    ASSERT_TRUE(f.host->enqueue(HostMessage::WindowShown{}));
    f.runtime.run_until_idle();
    EXPECT_EQ(f.stored().connection_text, "Offline preview · server access disabled");
}

TEST(WorkerMessages, AnArtworkBatchOfAnEarlierLoaderOrAccountIsDropped) {
    HostFixture f;
    f.runtime.run_until_idle();
    host::HostCells& cells = f.cells();
    // Set after start-up has finished, with two different numbers, so that mixing up the artwork
    // and account generations would show.
    cells.artwork_generation.store(3);
    cells.account_generation.store(5);
    const host::ArtworkKey crest = host::RankCrestArtwork{"GOLD"};
    const auto batch = [&](std::uint64_t artwork, std::uint64_t account, std::string bytes) {
        return HostMessage::ArtworkBatch{
            {{crest, host::SharedImage(std::move(bytes))}}, artwork, account};
    };
    // Each of these two is wrong in one number only, 2 for 3 and then 4 for 5, which shows that
    // both are checked.
    ASSERT_TRUE(f.host->enqueue(batch(2, 5, "earlier loader")));
    ASSERT_TRUE(f.host->enqueue(batch(3, 4, "earlier account")));
    f.runtime.run_until_idle();
    // Checked before the current batch is sent. Afterwards the same key would hold the new bytes
    // and hide an outdated batch that had been let in.
    EXPECT_TRUE(f.stored().standings_artwork->empty());
    ASSERT_TRUE(f.host->enqueue(batch(3, 5, "current")));
    f.runtime.run_until_idle();
    EXPECT_EQ(f.stored().standings_artwork->at(crest).bytes(), "current");
}

// A sign-out from the window with no game running: the relay's reload for
// the account change runs while the request is still pending, and the reply's
// mapping then clears the recognised games of the old account. They are
// listed again before the worker waits for its next message.
TEST(WorkerMessages, ASignOutListsTheRecognisedGamesAgainOnceTheReplyIsMapped) {
    HostFixture f;
    f.runtime.run_until_idle();
    auth::AccountState signed_in;
    signed_in.status = auth::AccountStatus::Authenticated;
    signed_in.account = auth::AccountUser{"acct-1", "Player", "player@example.com", std::nullopt};
    f.core.become(signed_in);
    ASSERT_TRUE(f.host->enqueue(HostMessage::AccountChanged{}));
    f.runtime.run_until_idle();
    // The profile has to be there first, or its absence at the end would prove nothing.
    ASSERT_TRUE(f.stored().account.profile);

    // The window registered the sign-out; the account service is signed out
    // at once and the relay's reload runs before the reply.
    host::HostCells& cells = f.cells();
    // fetch_add returns the value before the addition, so the added 1 makes the request number
    // equal to the new account generation.
    const std::uint64_t request = cells.account_generation.fetch_add(1) + 1;
    cells.pending_account_request.store(request);
    f.core.become(auth::signed_out_state());
    ASSERT_TRUE(f.host->enqueue(HostMessage::AccountChanged{}));
    ASSERT_TRUE(f.host->enqueue(HostMessage::PresentationChanged{}));
    f.runtime.run_until_idle();
    // The list is loaded while the request is still pending, so the reply has something to clear
    // and the last check is about the second listing.
    ASSERT_TRUE(std::holds_alternative<host::RecognitionLoaded>(f.stored().recognition));

    // The marker is back at 0 before the reply is queued, so the worker maps it with no request
    // pending.
    cells.pending_account_request.store(0);
    ASSERT_TRUE(
        f.host->enqueue(HostMessage::AccountRequestFinished{auth::signed_out_state(), request}));
    f.runtime.run_until_idle();
    const HostViewState state = f.stored();
    EXPECT_FALSE(state.account.profile);
    // No further PresentationChanged was sent, so the second listing has to come from handling the
    // reply itself.
    EXPECT_TRUE(std::holds_alternative<host::RecognitionLoaded>(state.recognition));
}

// ---------------------------------------------------------------- the watchdog

// The priority messages a worker took, with the virtual time of each.
struct Taken {
    // The two vectors run in parallel: at[i] is the time of messages[i], counted from the worker's
    // start.
    std::vector<HostMessage> messages;
    std::vector<rt::Duration> at;
};

// Takes its parameters by value because a coroutine keeps only its own copies; references could
// outlive the caller's frame between two messages.
rt::Task<> recording_worker(host::WorkerContext context, std::shared_ptr<Taken> taken,
                            rt::Handle runtime, base::MonoTime start) {
    for (;;) {
        auto message = co_await context.priority.recv();
        // Ends on Shutdown as the real worker does, or when the queue closes. Neither is recorded,
        // so a stop does not count as a watchdog message.
        if (!message || std::holds_alternative<HostMessage::Shutdown>(message->value))
            co_return;
        taken->at.push_back(runtime.now() - start);
        taken->messages.push_back(std::move(*message));
    }
}

TEST(WorkerWatchdog, FollowsARestoringAccountAndSendsAtMostOneMessage) {
    struct Case {
        const char* name;
        // Statuses the account reads give, one per read; the last repeats.
        std::deque<base::Result<std::string>> statuses;
        // Raises the pending-request marker before this read, if any.
        std::optional<std::size_t> request_at_read;
        // What arrives: none, AccountChanged, or a notice with its text.
        std::optional<std::string> notice;
        bool account_changed;
        rt::Duration when;
    };
    const std::string slow =
        "Account restoration is taking longer than expected. Reopen the window to retry.";
    // The expected times follow from one read every 250 ms starting at 0: the third read is at 500
    // ms and the fourth at 750 ms. A status that stays restoring brings the slow notice at 30 s,
    // and a failed first read brings its own error at 0 s.
    const std::vector<Case> cases = {
        {"stays restoring", {std::string("restoring")}, std::nullopt, slow, false, 30s},
        {"signed out after three reads",
         {std::string("restoring"), std::string("restoring"), std::string("restoring"),
          std::string("signed_out")},
         std::nullopt,
         std::nullopt,
         true,
         750ms},
        {"signed in at the third read",
         {std::string("restoring"), std::string("restoring"), std::string("authenticated")},
         std::nullopt,
         std::nullopt,
         true,
         500ms},
        {"a sign-in started meanwhile", {std::string("restoring")}, 5, std::nullopt, false, {}},
        {"the read fails",
         {base::Result<std::string>(base::fail("Account state unavailable."))},
         std::nullopt,
         "Account state unavailable.",
         false,
         0s},
    };
    for (const Case& c : cases) {
        auto taken = std::make_shared<Taken>();
        auto statuses = std::make_shared<std::deque<base::Result<std::string>>>(c.statuses);
        auto reads = std::make_shared<std::size_t>(0);
        // The account source is built before the host exists, so it reaches the cells through this
        // slot, filled in later. The pointer is weak because the cells hold the source, and a
        // strong one would keep them alive in a circle.
        auto cells_slot = std::make_shared<std::weak_ptr<host::HostCells>>();

        host::HostParts parts;
        host::AccountSource accounts;
        accounts.generation = [] { return base::Result<std::uint64_t>(std::uint64_t{1}); };
        accounts.snapshot = [=,
                             request_at = c.request_at_read]() -> base::Result<auth::AccountState> {
            // The count is of reads already done, so 5 means just before the sixth read. The
            // marker then shows a request in progress and the watchdog has to stay silent.
            if (request_at && *reads == *request_at)
                if (auto cells = cells_slot->lock())
                    cells->pending_account_request.store(9);
            ++*reads;
            auto next = statuses->front();
            // The last status stays in the queue and is given for all later reads.
            if (statuses->size() > 1)
                statuses->pop_front();
            if (!next)
                return base::fail(next.error());
            auth::AccountState state;
            state.status = auth::parse_account_status(*next).value();
            return state;
        };
        parts.accounts = accounts;
        parts.worker = [taken](host::WorkerContext context) {
            // Read before the context is moved from: the order in which call arguments are
            // evaluated is not fixed, so the handle could not be taken from the context inside the
            // call.
            const rt::Handle runtime = context.host->runtime;
            const base::MonoTime start = runtime.now();
            return recording_worker(std::move(context), taken, runtime, start);
        };
        HostFixture f(false, std::move(parts));
        *cells_slot = f.host->cells();
        // Twice the 30 s limit, so a second message after the first would be recorded and fail the
        // size check.
        f.runtime.advance(60s);

        // With neither kind of message expected the worker must have received nothing, and the
        // time in that row is not used.
        if (!c.notice && !c.account_changed) {
            EXPECT_TRUE(taken->messages.empty()) << c.name;
            continue;
        }
        ASSERT_EQ(taken->messages.size(), 1u) << c.name;
        EXPECT_EQ(taken->at[0], c.when) << c.name;
        const auto& value = taken->messages[0].value;
        if (c.account_changed) {
            EXPECT_TRUE(std::holds_alternative<HostMessage::AccountChanged>(value)) << c.name;
        } else {
            const auto* notice = std::get_if<HostMessage::AccountRestorationSlow>(&value);
            ASSERT_TRUE(notice) << c.name;
            EXPECT_EQ(notice->notice, *c.notice) << c.name;
            // The generation is 0 although the account source answers 1, so the number in the
            // notice is not the one the source gives.
            EXPECT_EQ(notice->account_generation, 0u) << c.name;
        }
    }
}

}  // namespace worker_test
}  // namespace
