/*
 * Checks the updater's state machine: how policy, status, generation, offer and staged installer
 * change together and which changes reach the status receiver. Startup cases prepare a data folder
 * first and then start an updater over it; the others start one and often force a state with
 * stage, which writes under the lock without publishing. Each started check moves the generation
 * on, and work that carries an older generation can no longer change the status. Install tickets
 * add a second guard, since holding one keeps others from being issued.
 */
#include "native-app/updates/updater.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <latch>
#include <set>
#include <thread>
#include <vector>

#include "native-app/updates/trust.hpp"
#include "native-app/updates/updater_fixture.hpp"
#include "native-core/base/version.hpp"

namespace {
namespace updater_test {

namespace fs = std::filesystem;
using update_fixture::kNowMs;
using update_fixture::stage;
using update_fixture::UpdaterFixture;
using update_fixture::write_file;
using updates::UpdatePolicy;
using updates::UpdateStatus;

// Gives the names as a set, since directory_iterator has no fixed order. Names that begin with a
// dot are included, so leftover temporary or partial files show up in a comparison.
std::set<std::string> names_in(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename());
    return names;
}

// A missing policy file means Automatic, but one that exists and can't be used means Never with a
// failure status. Damage to the file therefore turns updates off and doesn't bring back the
// default.
TEST(InitUpdater, PolicyFileAndStagingFolderGiveTheStartingStatus) {
    const auto invalid = UpdateStatus::failed("The update policy file is invalid.");
    const std::string manual = R"({"policy":"manual"})";
    struct Case {
        const char* name;
        // Receives the data folder before the updater starts, because the policy file and staging
        // folder are read at startup.
        std::function<void(const fs::path&)> prepare;
        UpdatePolicy policy;
        UpdateStatus status;
    };
    const auto file = [](std::string content) {
        return
            [content](const fs::path& data) { write_file(data / "update-policy.json", content); };
    };
    // The valid text is 19 bytes, so 109 spaces make 128 and 110 make 129. The first is read and
    // the second refused, although both are valid JSON; this fixes the limit at 128 bytes
    // inclusive.
    const std::vector<Case> cases = {
        {"no file", [](const fs::path&) {}, UpdatePolicy::Automatic, UpdateStatus::idle()},
        {"manual", file(manual), UpdatePolicy::Manual, UpdateStatus::idle()},
        {"ask first", file(R"({"policy":"ask_first"})"), UpdatePolicy::AskFirst,
         UpdateStatus::idle()},
        {"automatic", file(R"( {"policy":"automatic"} )"), UpdatePolicy::Automatic,
         UpdateStatus::idle()},
        {"never", file(R"({"policy":"never"})"), UpdatePolicy::Never, UpdateStatus::idle()},
        {"array form", file(R"(["ask_first"])"), UpdatePolicy::AskFirst, UpdateStatus::idle()},
        {"named form", file(R"({"never":null})"), UpdatePolicy::Never, UpdateStatus::idle()},
        {"128 bytes", file(manual + std::string(128 - manual.size(), ' ')), UpdatePolicy::Manual,
         UpdateStatus::idle()},
        {"129 bytes", file(manual + std::string(129 - manual.size(), ' ')), UpdatePolicy::Never,
         invalid},
        {"an extra member", file(R"({"policy":"manual","since":1})"), UpdatePolicy::Never, invalid},
        {"a repeated member", file(R"({"policy":"manual","policy":"never"})"), UpdatePolicy::Never,
         invalid},
        {"a capital letter", file(R"({"policy":"Automatic"})"), UpdatePolicy::Never, invalid},
        {"named form with a string", file(R"({"never":"never"})"), UpdatePolicy::Never, invalid},
        {"text after the object", file(manual + "x"), UpdatePolicy::Never, invalid},
        {"empty", file(""), UpdatePolicy::Never, invalid},
        {"a directory",
         [](const fs::path& data) { fs::create_directory(data / "update-policy.json"); },
         UpdatePolicy::Never, invalid},
        {"a symbolic link",
         [manual](const fs::path& data) {
             // The target is a valid "manual" file, so following the link would give Manual. Never
             // shows that the link itself is refused.
             write_file(data / "elsewhere.json", manual);
             fs::create_symlink(data / "elsewhere.json", data / "update-policy.json");
         },
         UpdatePolicy::Never, invalid},
        {"a FIFO",
         [](const fs::path& data) {
             // Opening a FIFO for reading normally waits for a writer, so a reader that doesn't
             // guard against this would hang here and not merely fail. The ASSERT leaves only this
             // lambda, not the test.
             ASSERT_EQ(::mkfifo((data / "update-policy.json").c_str(), 0600), 0);
         },
         UpdatePolicy::Never, invalid},
        {"a staging folder that is a file",
         [](const fs::path& data) { write_file(data / "updates", "x"); }, UpdatePolicy::Never,
         UpdateStatus::failed("The update staging directory is invalid.")},
    };
    for (const auto& c : cases) {
        UpdaterFixture f;
        fs::create_directories(f.data());
        c.prepare(f.data());
        auto [updater, receiver] = f.start();
        EXPECT_EQ(updater->policy(), c.policy) << c.name;
        EXPECT_EQ(updater->status(), c.status) << c.name;
        // Of the starting statuses, only a failure is published with the announce flag set.
        const bool failed = c.status.kind == UpdateStatus::Kind::Failed;
        EXPECT_EQ(receiver.peek(), (updates::StatusPublication{c.status, failed})) << c.name;
        EXPECT_TRUE(updater->has_configuration()) << c.name;
        // A failed cleanup discards the client; a bad policy file does not.
        EXPECT_EQ(updater->client() != nullptr,
                  c.name != std::string("a staging folder that is a file"))
            << c.name;
    }
}

// With a key that can't be used, startup stops before touching the data folder: no configuration,
// no client, and a Disabled status that even a user's request doesn't change.
TEST(InitUpdater, AnUnusableKeyDisablesTheUpdater) {
    // The value is valid base64 of 32 bytes, so a check of encoding and length would let it
    // through. It must still be refused.
    const std::string neutral_point =
        base::base64_encode(base::Bytes{1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                        0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    // Comes from a temporary fixture with its own signer. It needn't match the signers below,
    // since no release is verified in this test.
    const std::string good = UpdaterFixture().signer.key_base64();
    std::string trailing_bits = good;
    // 43 base64 characters carry 258 bits for a 256-bit key, so the last one has two spare bits,
    // which are zero in the canonical form. B is 1 and C is 2, so either sets a spare bit while
    // the 32 decoded bytes stay the same. A lenient decoder would accept this text.
    trailing_bits[42] = trailing_bits[42] == 'B' ? 'C' : 'B';  // 44 characters, one pad
    // Covers no text, too few bytes (3 and 31), a missing pad, spare bits that are set, a refused
    // point, and a leading space.
    for (const std::string& key :
         {std::string(), std::string("AAAA"), base::base64_encode(base::Bytes(31, 9)),
          good.substr(0, 43), trailing_bits, neutral_point, " " + good}) {
        UpdaterFixture f;
        fs::create_directories(f.data() / "updates");
        // Neither the cleanup nor the policy file is looked at.
        write_file(f.data() / "updates" / ".5-1-2-3.partial", "x");
        write_file(f.data() / "update-policy.json", "broken");
        auto settings = f.settings();
        settings.verification_key_base64 = key;
        // Calls init_updater_with directly because start would build settings with the fixture's
        // good key.
        auto [updater, receiver] = updates::init_updater_with(f.data(), settings);
        EXPECT_FALSE(updater->has_configuration()) << key;
        EXPECT_EQ(updater->client(), nullptr) << key;
        // Reading the broken policy file would have given Never and a failure, so Manual shows it
        // was skipped.
        EXPECT_EQ(updater->policy(), UpdatePolicy::Manual) << key;
        EXPECT_EQ(updater->status(), UpdateStatus::disabled()) << key;
        EXPECT_EQ(receiver.peek(), (updates::StatusPublication{UpdateStatus::disabled(), false}));
        EXPECT_TRUE(fs::exists(f.data() / "updates" / ".5-1-2-3.partial")) << key;
        // No check runs, not even one the user asks for.
        EXPECT_FALSE(updater->begin_check(true).started);
        EXPECT_EQ(updater->status(), UpdateStatus::disabled());
        // The refused check must not publish, not even the same Disabled status again.
        EXPECT_FALSE(receiver.has_changed());
    }
}

TEST(InitUpdater, ConfigurationOfAUsableKey) {
    UpdaterFixture f;
    fs::create_directories(f.data() / "updates");
    write_file(f.data() / "updates" / ".5-1-2-3.partial", "x");
    auto [updater, receiver] = f.start();
    ASSERT_TRUE(updater->has_configuration());
    const auto& config = *updater->config();
    // The address is the feed origin, then the channel, then a fixed path for the platform and the
    // manifest.
    EXPECT_EQ(config.feed_url, "http://127.0.0.1:9/beta/windows/x64/manifest.json");
    EXPECT_EQ(config.channel, "beta");
    EXPECT_EQ(config.verification_key, f.signer.key());
    // 128 × 1024 × 1024 bytes, that is 128 MiB.
    EXPECT_EQ(config.artifact_size_limit, 134'217'728u);
    EXPECT_TRUE(config.plain_http_allowed);
    EXPECT_EQ(config.user_agent, "Walkora-Desktop/" + std::string(base::kAppVersion));
    EXPECT_TRUE(updates::parse_semver(base::kAppVersion));
    EXPECT_NE(updater->client(), nullptr);
    // The full cleanup ran.
    EXPECT_FALSE(fs::exists(f.data() / "updates" / ".5-1-2-3.partial"));

    // This build's own settings: https to the configured host.
    const auto built = updates::build_settings();
    // The fixture allows plain http for its local origin; this guards against that setting
    // reaching the real configuration.
    EXPECT_FALSE(built.plain_http_allowed);
    EXPECT_TRUE(built.feed_origin.starts_with("https://"));
}

// A refused check must leave no trace: generation, status and publications all stay as they were.
TEST(Updater, BeginCheckFollowsThePolicy) {
    struct Case {
        UpdatePolicy policy;
        bool user_asked;
        bool starts;
    };
    // Who asked matters only under Manual, where a check needs the user. AskFirst checks by
    // itself, and Never refuses even the user.
    const Case cases[] = {
        {UpdatePolicy::Manual, false, false},   {UpdatePolicy::Manual, true, true},
        {UpdatePolicy::AskFirst, false, true},  {UpdatePolicy::AskFirst, true, true},
        {UpdatePolicy::Automatic, false, true}, {UpdatePolicy::Never, true, false},
        {UpdatePolicy::Never, false, false},
    };
    for (const auto& c : cases) {
        UpdaterFixture f;
        auto [updater, receiver] = f.start();
        stage(*updater, c.policy, UpdateStatus::up_to_date(), false);
        // Subscribed before the check begins, so that the first step from 0 to 1 is seen.
        auto generations = updater->subscribe_generation();
        const auto start = updater->begin_check(c.user_asked);
        EXPECT_EQ(start.started, c.starts);
        if (c.starts) {
            EXPECT_EQ(start.generation, 1u);
            EXPECT_EQ(generations.read(), 1u);
            EXPECT_EQ(receiver.peek(),
                      (updates::StatusPublication{UpdateStatus::checking(), false}));
            // A second start supersedes the first.
            EXPECT_EQ(updater->begin_check(true).generation, 2u);
            // Generation 2 is current by now, so a result for generation 1 is turned away and the
            // status stays Checking.
            EXPECT_EQ(updater->set_status_for_generation(1, UpdateStatus::up_to_date(), true),
                      updates::GenerationStore::Superseded);
            EXPECT_EQ(updater->status(), UpdateStatus::checking());
        } else {
            // 0 is the generation returned when nothing started. The first real check gets 1, so
            // the two can't be confused.
            EXPECT_EQ(start.generation, 0u);
            EXPECT_EQ(updater->generation(), 0u);
            EXPECT_EQ(updater->status(), UpdateStatus::up_to_date());
            EXPECT_FALSE(receiver.has_changed());
        }
    }

    UpdaterFixture f;
    auto [updater, receiver] = f.start();
    // Automatic with a user's request would normally start a check, so it is the Restarting status
    // that blocks this one.
    stage(*updater, UpdatePolicy::Automatic, UpdateStatus::restarting("0.2.0"));
    EXPECT_FALSE(updater->begin_check(true).started);
    EXPECT_EQ(updater->status(), UpdateStatus::restarting("0.2.0"));
}

// A recheck needs an offer whose time has run out and a policy that allows the check. Both
// conditions are tried one at a time, then together.
TEST(Updater, RecheckStartsOnlyForAnExpiredOffer) {
    UpdaterFixture f;
    auto [updater, receiver] = f.start();
    const auto start = updater->begin_check(true);
    const auto release = f.release(update_fixture::good_manifest());  // expires in an hour
    ASSERT_EQ(updates::accept_trusted_sequence(*updater, start.generation, release,
                                               UpdateStatus::available("0.2.0"), false, {}),
              updates::CommitResult::Committed);
    {
        auto held = updater->lock_state();
        EXPECT_EQ(updates::offer_expired(*held, kNowMs), updates::OfferExpiry::NotExpired);
        // 3,600,000 ms is the one hour the offer lasts. Expiry is inclusive: the offer is already
        // expired at exactly that moment.
        EXPECT_EQ(updates::offer_expired(*held, kNowMs + 3'600'000), updates::OfferExpiry::Expired);
    }
    // The clock still stands at kNowMs, so even the user's request doesn't start a recheck.
    EXPECT_FALSE(updater->recheck_expired_offer(true).started);
    f.clock.set_wall_ms(kNowMs + 3'600'000);
    // Under "manual" only the user's request rechecks.
    stage(*updater, UpdatePolicy::Manual, UpdateStatus::available("0.2.0"), false);
    // stage doesn't touch the offer, so it is still there and expired. The policy is the only
    // thing left to refuse this call.
    EXPECT_FALSE(updater->recheck_expired_offer(false).started);
    const auto again = updater->recheck_expired_offer(true);
    EXPECT_TRUE(again.started);
    // The first check was 1, and the two refused rechecks didn't use up a number.
    EXPECT_EQ(again.generation, 2u);
    EXPECT_EQ(updater->status(), UpdateStatus::checking());
    {
        // Starting the recheck dropped the expired offer. The answer is NoOffer even for a time at
        // which the old offer was still good.
        auto held = updater->lock_state();
        EXPECT_EQ(updates::offer_expired(*held, kNowMs), updates::OfferExpiry::NoOffer);
    }
}

// A ticket needs an installer that is staged and unexpired, a status of Downloaded or Waiting, and
// a policy that allows the caller. Most refused rows break one of these, so a failing row points
// at its rule.
TEST(Updater, InstallTicketsFollowPolicyStatusAndExpiry) {
    using Kind = UpdateStatus::Kind;
    struct Case {
        const char* name;
        UpdatePolicy policy;
        Kind status;
        bool staged;
        std::uint64_t expires_at_ms;
        // True for an install the app starts when idle, false for one the user asks for. Under
        // AskFirst the first is refused and the second allowed.
        bool automatic;
        bool ticket;
    };
    // One millisecond ahead of the fixture's clock is the shortest time that still counts. The
    // "expiring now" row uses kNowMs itself and is refused.
    const std::uint64_t later = kNowMs + 1;
    const Case cases[] = {
        {"idle install under automatic", UpdatePolicy::Automatic, Kind::Downloaded, true, later,
         true, true},
        {"waiting", UpdatePolicy::Automatic, Kind::Waiting, true, later, true, true},
        {"idle install under ask first", UpdatePolicy::AskFirst, Kind::Downloaded, true, later,
         true, false},
        {"user's install under ask first", UpdatePolicy::AskFirst, Kind::Downloaded, true, later,
         false, true},
        {"user's install under manual", UpdatePolicy::Manual, Kind::Waiting, true, later, false,
         true},
        {"never", UpdatePolicy::Never, Kind::Downloaded, true, later, false, false},
        {"available", UpdatePolicy::Automatic, Kind::Available, true, later, false, false},
        {"nothing staged", UpdatePolicy::Automatic, Kind::Downloaded, false, later, false, false},
        {"expiring now", UpdatePolicy::Automatic, Kind::Downloaded, true, kNowMs, false, false},
    };
    for (const auto& c : cases) {
        UpdaterFixture f;
        auto [updater, receiver] = f.start();
        // Built by hand because the kind comes from the table; the version is the one stage gives
        // the installer.
        UpdateStatus status;
        status.kind = c.status;
        status.version = "0.2.0";
        stage(*updater, c.policy, status, c.staged, c.expires_at_ms);
        const auto ticket = updater->take_installable_update(c.automatic);
        EXPECT_EQ(ticket.has_value(), c.ticket) << c.name;
        if (ticket) {
            EXPECT_EQ(ticket->staged().expires_at_ms, c.expires_at_ms);
            EXPECT_EQ(ticket->automatic(), c.automatic);
            EXPECT_EQ(updater->status(), status) << "a ticket leaves the status alone";
        }
    }
}

// Eight threads ask at the same moment, and exactly one may get a ticket. Repeating this 20 times
// gives a race more chances to appear, and shows that a released ticket lets the next round
// succeed.
TEST(Updater, RacingCallersGetOneTicket) {
    UpdaterFixture f;
    auto [updater, receiver] = f.start();
    stage(*updater, UpdatePolicy::Automatic, UpdateStatus::downloaded("0.2.0"));
    EXPECT_TRUE(updater->auto_install_pending());

    for (int round = 0; round < 20; ++round) {
        constexpr int kCallers = 8;
        // Holds each thread until all eight have arrived, so their calls overlap and aren't spread
        // out by thread start-up.
        std::latch go(kCallers);
        std::atomic<int> issued{0};
        // Keeps the winning ticket alive past its thread. If it were dropped inside the thread,
        // the installing flag would clear and a later caller could rightly get a second ticket.
        // The vector has its full size from the start and each thread writes its own element, so
        // it needs no lock.
        std::vector<std::optional<updates::InstallTicket>> tickets(kCallers);
        std::vector<std::thread> callers;
        for (int i = 0; i < kCallers; ++i) {
            callers.emplace_back([&, i] {
                go.arrive_and_wait();
                // Even callers act as the idle install and odd ones as the user. Automatic allows
                // both, so the two kinds compete for the same ticket.
                tickets[static_cast<std::size_t>(i)] = updater->take_installable_update(i % 2 == 0);
                if (tickets[static_cast<std::size_t>(i)])
                    ++issued;
            });
        }
        for (auto& t : callers) t.join();
        ASSERT_EQ(issued.load(), 1) << "round " << round;
        // While the ticket is held, nothing is reported as pending and even a user's request gets
        // no second one.
        EXPECT_FALSE(updater->auto_install_pending());
        EXPECT_FALSE(updater->take_installable_update(false));
        tickets.clear();  // releasing the ticket clears the installing flag
        EXPECT_TRUE(updater->auto_install_pending());
    }
}

TEST(Updater, TicketOutcomesCommitOnlyForTheirGeneration) {
    UpdaterFixture f;
    auto [updater, receiver] = f.start();
    stage(*updater, UpdatePolicy::Automatic, UpdateStatus::downloaded("0.2.0"));
    {
        auto ticket = updater->take_installable_update(true);
        ASSERT_TRUE(ticket);
        // A failed install is announced. The ticket stays usable afterwards, because failing
        // doesn't change the generation it belongs to.
        ticket->fail("The installer could not be started.");
        EXPECT_EQ(receiver.read(),
                  (updates::StatusPublication{
                      UpdateStatus::failed("The installer could not be started."), true}));
        // Going back to Waiting is published without an announcement, and it replaces the failure
        // just set.
        ticket->return_to_waiting();
        EXPECT_EQ(receiver.read(),
                  (updates::StatusPublication{UpdateStatus::waiting("0.2.0"), false}));
    }
    // The first ticket ended with the block above; otherwise this request would be refused. The
    // status is Waiting, from which an install may start.
    auto ticket = updater->take_installable_update(false);
    ASSERT_TRUE(ticket);
    // A new check may begin while a ticket is out. It moves the generation on, so the ticket's
    // late failure is dropped and can't overwrite Checking.
    ASSERT_TRUE(updater->begin_check(true).started);
    ticket->fail("late");
    EXPECT_EQ(updater->status(), UpdateStatus::checking());
}

// Waiting means the install will follow by itself, which only Automatic promises. Under AskFirst
// the call changes nothing and publishes nothing.
TEST(Updater, MarkWaitingOnlyUnderAutomatic) {
    for (const auto policy : {UpdatePolicy::Automatic, UpdatePolicy::AskFirst}) {
        UpdaterFixture f;
        auto [updater, receiver] = f.start();
        stage(*updater, policy, UpdateStatus::downloaded("0.2.0"));
        updater->mark_waiting();
        if (policy == UpdatePolicy::Automatic) {
            EXPECT_EQ(receiver.read(),
                      (updates::StatusPublication{UpdateStatus::waiting("0.2.0"), false}));
        } else {
            EXPECT_EQ(updater->status(), UpdateStatus::downloaded("0.2.0"));
            EXPECT_FALSE(receiver.has_changed());
        }
    }
}

// If a status were stored under the lock but published after it, two writers could publish in the
// opposite order and leave watchers with an old status. Many writers at once would bring that out.
TEST(Updater, StatusWatchNeverFallsBehindTheStoredStatus) {
    UpdaterFixture f;
    auto [updater, receiver] = f.start();
    constexpr int kWriters = 6;
    constexpr int kWrites = 400;
    for (int round = 0; round < 5; ++round) {
        std::latch go(kWriters);
        std::vector<std::thread> writers;
        for (int w = 0; w < kWriters; ++w) {
            writers.emplace_back([&, w] {
                go.arrive_and_wait();
                for (int i = 0; i < kWrites; ++i) {
                    // Every third write begins a check and the rest set a failure with a number of
                    // its own: writer 2 at step 5 writes 2 × 400 + 5 = 805. Different texts keep
                    // an outdated publication from matching the stored status by chance.
                    if (i % 3 == 0)
                        updater->begin_check(true);
                    else
                        updater->set_status(UpdateStatus::failed(std::to_string(w * kWrites + i)),
                                            false);
                }
            });
        }
        // All writers must be done before the comparison, or the status could change between the
        // two reads.
        for (auto& t : writers) t.join();
        // Publications happen under the state lock, so the last one is the
        // stored status.
        EXPECT_EQ(receiver.read().status, updater->status());
    }
}

// Follows a policy change through its effects: the file is saved, running work is canceled, and
// the status falls back to what the remaining offer or installer supports.
TEST(Updater, PolicyChange) {
    UpdaterFixture f;
    auto [updater, receiver] = f.start();
    const auto release = f.release(update_fixture::good_manifest());
    {
        // Sets up a download at 40 percent directly in the state, without running one. This
        // publishes nothing, so the first read below sees the policy change.
        auto held = updater->lock_state();
        held->offer = release;
        held->status = UpdateStatus::downloading("0.2.0", 40);
    }
    auto generations = updater->subscribe_generation();
    updater->set_policy(UpdatePolicy::AskFirst);
    EXPECT_EQ(update_fixture::read_file(f.data() / "update-policy.json"),
              R"({"policy":"ask_first"})");
    // No temporary file may stay beside the saved policy.
    EXPECT_EQ(names_in(f.data()), (std::set<std::string>{"update-policy.json"}));
    EXPECT_EQ(updater->policy(), UpdatePolicy::AskFirst);
    EXPECT_EQ(generations.read(), 1u);  // the download is canceled
    // The canceled download falls back to Available because its offer is still held.
    EXPECT_EQ(receiver.read(),
              (updates::StatusPublication{UpdateStatus::available("0.2.0"), true}));

    // Checking with an installer staged returns to Downloaded.
    stage(*updater, UpdatePolicy::AskFirst, UpdateStatus::checking());
    updater->set_policy(UpdatePolicy::Automatic);
    EXPECT_EQ(updater->status(), UpdateStatus::downloaded("0.2.0"));

    // "never" drops the offer and partial downloads; a staged installer and
    // its status stay.
    fs::create_directories(f.data() / "updates" / "installer-5-1-2-3");
    // One finished installer and one partial download, so the cleanup has something to keep and
    // something to remove.
    write_file(f.data() / "updates" / "installer-5-1-2-3" / "Walkora Update.exe", "x");
    write_file(f.data() / "updates" / ".6-1-2-4.partial", "x");
    updater->set_policy(UpdatePolicy::Never);
    EXPECT_EQ(updater->status(), UpdateStatus::downloaded("0.2.0"));
    EXPECT_FALSE(updater->lock_state()->offer);
    // Only the partial file goes. Removing the installer folder would leave the Downloaded status
    // pointing at nothing.
    EXPECT_EQ(names_in(f.data() / "updates"), std::set<std::string>{"installer-5-1-2-3"});
    EXPECT_EQ(update_fixture::read_file(f.data() / "update-policy.json"), R"({"policy":"never"})");

    // Without anything staged, "never" leaves the updater idle.
    stage(*updater, UpdatePolicy::AskFirst, UpdateStatus::up_to_date(), false);
    updater->set_policy(UpdatePolicy::Never);
    // UpToDate doesn't survive the switch to Never; with no installer to report, the status
    // becomes Idle and is announced.
    EXPECT_EQ(receiver.read(), (updates::StatusPublication{UpdateStatus::idle(), true}));
}

// When saving fails, neither the requested policy nor the old one is kept in use. Never applies
// until a policy can be saved.
TEST(Updater, PolicyThatCannotBeSavedBecomesNever) {
    UpdaterFixture f;
    auto [updater, receiver] = f.start();
    // A directory under the policy file's name makes the save fail.
    fs::create_directory(f.data() / "update-policy.json");
    updater->set_policy(UpdatePolicy::Automatic);
    EXPECT_EQ(updater->policy(), UpdatePolicy::Never);
    EXPECT_EQ(receiver.read(),
              (updates::StatusPublication{
                  UpdateStatus::failed("The update policy could not be saved."), true}));
    EXPECT_FALSE(updates::save_policy(f.data(), UpdatePolicy::Manual));

    // The data folder is made when it is missing.
    const auto fresh = f.dir.path() / "fresh" / "data";
    // Neither "fresh" nor "data" exists yet, so the whole path has to be created.
    ASSERT_TRUE(updates::save_policy(fresh, UpdatePolicy::Manual));
    EXPECT_EQ(update_fixture::read_file(fresh / "update-policy.json"), R"({"policy":"manual"})");
}

// Once the state is poisoned, reads give fixed answers and changes do nothing.
TEST(Updater, APoisonedStateIsUnavailable) {
    UpdaterFixture f;
    auto [updater, receiver] = f.start();
    // Automatic with a downloaded, unexpired installer would normally allow a check, a ticket and
    // a pending install. Each refusal below is therefore due to the poisoning.
    stage(*updater, UpdatePolicy::Automatic, UpdateStatus::downloaded("0.2.0"));
    updater->poison_for_test();
    EXPECT_EQ(updater->policy(), UpdatePolicy::Never);
    EXPECT_EQ(updater->status(), UpdateStatus::failed("Updater state is unavailable."));
    EXPECT_FALSE(updater->begin_check(true).started);
    EXPECT_FALSE(updater->take_installable_update(false));
    EXPECT_FALSE(updater->auto_install_pending());
    updater->set_status(UpdateStatus::idle(), true);
    updater->set_policy(UpdatePolicy::Manual);
    // No check has begun, so 0 is the current generation and the call isn't superseded. It reports
    // the unusable lock as a separate result.
    EXPECT_EQ(updater->set_status_for_generation(0, UpdateStatus::idle(), true),
              updates::GenerationStore::LockUnavailable);
    EXPECT_FALSE(receiver.has_changed());
    // The policy change stops before the disk, so no file is written for a policy that was never
    // applied.
    EXPECT_FALSE(fs::exists(f.data() / "update-policy.json"));
}

TEST(UpdateStatusText, OneTextPerStatus) {
    // Disabled, Idle and Checking have no text at all, which is different from an empty one. The
    // bytes after the restarting text are a UTF-8 ellipsis.
    const std::pair<UpdateStatus, std::optional<std::string>> cases[] = {
        {UpdateStatus::disabled(), std::nullopt},
        {UpdateStatus::idle(), std::nullopt},
        {UpdateStatus::checking(), std::nullopt},
        {UpdateStatus::available("0.2.0"),
         "Walkora 0.2.0 is available. Choose Check for Updates again to download it."},
        {UpdateStatus::downloading("0.2.0", 7), "Downloading Walkora 0.2.0 (7%)."},
        {UpdateStatus::downloaded("0.2.0"),
         "Walkora 0.2.0 is downloaded. It will install automatically when tracking is idle if "
         "automatic updates are enabled."},
        {UpdateStatus::waiting("0.2.0"),
         "Walkora 0.2.0 is ready. Installation will wait until the tracked game ends."},
        {UpdateStatus::restarting("0.2.0"), "Restarting Walkora 0.2.0\xE2\x80\xA6"},
        {UpdateStatus::up_to_date(), "Walkora is up to date."},
        {UpdateStatus::failed("The release feed signature is invalid."),
         "Update check failed: The release feed signature is invalid."},
    };
    for (const auto& [status, text] : cases) EXPECT_EQ(updates::status_message(status), text);

    // Each policy must come back from its own text, since that text is what the policy file
    // stores.
    for (const auto policy : {UpdatePolicy::Manual, UpdatePolicy::AskFirst, UpdatePolicy::Automatic,
                              UpdatePolicy::Never})
        EXPECT_EQ(updates::policy_from_text(updates::policy_text(policy)), policy);
    EXPECT_EQ(updates::policy_text(UpdatePolicy::AskFirst), "ask_first");
    // Matching is case-sensitive, in line with the policy file that is refused for a capital
    // letter.
    EXPECT_FALSE(updates::policy_from_text("Never"));
}

// Committed gives false, while Failed and Superseded both give true. A superseded operation is
// thus grouped with a failed one here.
TEST(UpdateOperations, FinishingByOutcome) {
    using operations::Operation;
    EXPECT_FALSE(updates::finish_update_operation(
        operations::begin_operation(Operation::UpdateCheck), updates::CommitResult::Committed));
    EXPECT_TRUE(updates::finish_update_operation(
        operations::begin_operation(Operation::UpdateCheck), updates::CommitResult::Failed));
    EXPECT_TRUE(updates::finish_update_operation(
        operations::begin_operation(Operation::UpdateDownload), updates::CommitResult::Superseded));
    // The function takes no clock, so its result can't be compared with an exact value. The margin
    // of 10 × 365 × 86,400,000 = 315,360,000,000 ms is ten years, which leaves room for a machine
    // whose clock is behind kNowMs.
    EXPECT_GT(updates::now_unix_ms(), kNowMs - 10 * 365 * 86'400'000ULL);
}

}  // namespace updater_test
}  // namespace
