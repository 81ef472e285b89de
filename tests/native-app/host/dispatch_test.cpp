/*
 * Checks what host->dispatch_ui_command does with a UI command before the worker sees it. A
 * dispatch prepares the shared cells and the view state (busy flags, pending marks, messages),
 * then queues the command for the worker or acts on it directly; if queueing fails, the
 * preparation is undone and a notice is left. routing_rows holds one row per command tag, and the
 * routing test runs each row against an open, a full and a closed queue. The remaining tests take
 * up refusals, ordering and limits for tracking, feedback, devices, sharing and sign-out.
 */
#include "native-app/host/dispatch.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "context_fixture.hpp"
#include "native-app/host/account/account_panel.hpp"
#include "native-app/host/account/account_writers.hpp"
#include "native-app/host/devices/devices.hpp"
#include "native-app/host/overview/commands.hpp"
#include "native-app/host/overview/overview_writers.hpp"
#include "native-app/host/preferences/preference_writers.hpp"
#include "support/device_requests.hpp"

namespace {
namespace dispatch_test {

using context_fixture::ContextFixture;
using host::HostMessage;
using host::HostViewState;
using host::UiCommand;

constexpr std::string_view kBusy =
    "The native host is busy. Wait for the current operation, then retry.";
constexpr std::string_view kStopped = "The native host has stopped.";

const host::ApplicationKey kKey{"game.exe", 11, 22};

// Uses EXPECT because ASSERT cannot be used in a function that returns a value; a failed read
// marks the test failed and yields 0.
std::uint64_t service_generation(ContextFixture& f) {
    auto generation = services::current_account(f.core.core);
    EXPECT_TRUE(generation);
    return generation ? *generation : 0;
}

// Signed in as "acct-1", a tracking status and the game list on show, and
// the sharing block loaded for the current account service generation.
void sign_in(ContextFixture& f) {
    f.become(context_fixture::account("authenticated", "acct-1"));
    // Read after become(), so the sharing block belongs to the account just signed in. A sharing
    // change for another generation is dropped.
    const std::uint64_t sharing = service_generation(f);
    f.edit([&](HostViewState& s) {
        s.account.phase = host::AccountPhase::Authenticated;
        s.account.profile = host::AccountProfile{false, "acct-1", "Player", "p@example.com"};
        // The tracking checks dereference recognition_status and the correction checks take
        // RecognitionLoaded with std::get, so both must be set here.
        s.recognition_status = host::RecognitionStatusView{};
        s.recognition = host::RecognitionLoaded{};
        s.walking_pad.sharing_account = sharing;
    });
}

enum class Queue { Open, Full, Closed };

// Leaves the command queue open, fills it with 24 messages, or closes it
// (the worker's record, with both receivers, goes).
void prepare_queue(ContextFixture& f, Queue queue) {
    if (queue == Queue::Full) {
        // All 24 must be accepted, so that the command under test is the first one refused. The
        // ASSERT leaves only this helper, not the calling test.
        for (int i = 0; i < 24; ++i)
            ASSERT_TRUE(f.host->enqueue(HostMessage::PresentationChanged{}));
    }
    if (queue == Queue::Closed)
        f.worker->reset();
}

// The result points into `messages`, so the vector must outlive it. Null covers both an empty
// queue and a last message of another kind.
const HostMessage::Command* last_command(const std::vector<HostMessage>& messages) {
    if (messages.empty())
        return nullptr;
    return std::get_if<HostMessage::Command>(&messages.back().value);
}

using Check = std::function<void(ContextFixture&)>;

// The queue notice a failed dispatch leaves; set per mode.
std::string queue_notice;

// For one dispatch the routing test runs either `prepared` or `undone`, not both. A row that
// leaves a check out gets one that passes.
struct Row {
    UiCommand command;
    bool queued;                              // reaches the worker's command queue
    Check prepared = [](ContextFixture&) {};  // after a queued dispatch (and for direct ones)
    Check undone = [](ContextFixture&) {};    // after a dispatch that could not be queued
};

// Stop and resume share one busy flag, which must show both in the cells and in the view's status.
void tracking_prepared(ContextFixture& f) {
    EXPECT_TRUE(f.cells().tracking_control_busy.load());
    EXPECT_TRUE(f.stored().recognition_status->tracking_busy);
}
// The queue notice is extended, not replaced: with a full queue it is kBusy, a blank line, then
// `Tracking control: ` and the same text as the status detail. The routing test therefore skips
// its plain notice comparison for tags 4 and 5.
void tracking_undone(ContextFixture& f) {
    EXPECT_FALSE(f.cells().tracking_control_busy.load());
    const auto s = f.stored();
    EXPECT_FALSE(s.recognition_status->tracking_busy);
    EXPECT_EQ(s.recognition_status->detail, host::kTrackingControlNotQueued);
    EXPECT_EQ(s.notice, queue_notice + "\n\nTracking control: " +
                            std::string(host::kTrackingControlNotQueued));
}
// The pending mark equals the account generation as it stands after the dispatch, which ties the
// request to that account state. The profile is already gone before the worker has handled
// anything.
void account_request_prepared(ContextFixture& f) {
    const auto s = f.stored();
    EXPECT_TRUE(s.account.busy);
    EXPECT_EQ(s.account.message, host::kUpdatingAccount);
    EXPECT_FALSE(s.account.profile);
    EXPECT_EQ(f.cells().pending_account_request.load(), f.cells().account_generation.load());
}
// Undoing does not go back to Authenticated: the panel ends in Error with a message.
void account_request_undone(ContextFixture& f) {
    const auto s = f.stored();
    EXPECT_FALSE(s.account.busy);
    EXPECT_EQ(s.account.phase, host::AccountPhase::Error);
    EXPECT_EQ(s.account.message, host::kAccountRequestNotQueued);
}
void sign_in_start_prepared(ContextFixture& f) {
    EXPECT_EQ(f.cells().pending_account_request.load(), f.cells().account_generation.load());
}
template <class Request>
Check device_request(bool strap) {
    // `strap` is captured by value because the check runs after device_request has returned. The
    // owner must be the current account even when the request is a stop.
    return [strap](ContextFixture& f) {
        const auto& device =
            strap ? f.cells().heart_rate->control() : f.cells().walking_pad->control();
        EXPECT_TRUE(std::holds_alternative<Request>(device.peek().request));
        auto owner =
            strap ? f.cells().heart_rate_owner->lock() : f.cells().walking_pad_owner->lock();
        EXPECT_EQ(test_support::owner_generation(*owner), service_generation(f));
    };
}

// A row's position is its command's tag. The routing test asserts this, and its special cases (4,
// 5, 8, 12 to 17, 26) are positions too, so inserting or moving a row means adjusting those
// numbers.
std::vector<Row> routing_rows() {
    std::vector<Row> rows;
    rows.push_back({UiCommand::RefreshOverview{}, true});
    rows.push_back({UiCommand::Refresh{1}, true});
    rows.push_back({UiCommand::LoadStandings{leaderboard::StandingsMetric::steps}, true});
    rows.push_back({UiCommand::LoadOlderWorkouts{9}, true});
    rows.push_back({UiCommand::StopSession{"upload-1"}, true, tracking_prepared, tracking_undone});
    rows.push_back({UiCommand::ResumeTracking{}, true, tracking_prepared, tracking_undone});
    // The pending correction shows as soon as the command is queued; a failure clears it and
    // leaves a notice carrying the same key.
    rows.push_back(
        {UiCommand::CorrectRecognition{1, kKey}, true,
         [](ContextFixture& f) {
             const auto s = f.stored();
             EXPECT_EQ(std::get<host::RecognitionLoaded>(s.recognition).pending_correction, kKey);
         },
         [](ContextFixture& f) {
             const auto s = f.stored();
             const auto& listed = std::get<host::RecognitionLoaded>(s.recognition);
             EXPECT_FALSE(listed.pending_correction);
             EXPECT_EQ(
                 listed.correction_notice,
                 (host::CorrectionNotice{kKey, base::Text(host::kRecognitionChangeNotQueued)}));
         }});
    rows.push_back({UiCommand::SetOpenAtLogin{1}, true});
    // A theme that cannot be queued puts its own text in place of the general queue notice, and
    // still records 5, the sequence the command carried.
    rows.push_back({UiCommand::SetTheme{host::Theme::Dark, 5}, true, [](ContextFixture&) {},
                    [](ContextFixture& f) {
                        EXPECT_EQ(f.stored().notice, host::kThemeNotQueued);
                        EXPECT_EQ(f.stored().preferences.theme_sequence, 5u);
                    }});
    rows.push_back({UiCommand::SetLanguage{resources::Language::Vietnamese}, true});
    rows.push_back(
        {UiCommand::SubmitFeedback{3, "It froze."}, true,
         [](ContextFixture& f) {
             EXPECT_TRUE(std::holds_alternative<host::ReportSending>(f.stored().report.state));
         },
         [](ContextFixture& f) {
             EXPECT_EQ(
                 f.stored().report,
                 (host::ReportStatus{3, host::ReportFailed{std::string(host::kReportNotQueued)}}));
         }});
    rows.push_back({UiCommand::CompleteOnboarding{}, true,
                    [](ContextFixture& f) {
                        EXPECT_EQ(f.stored().preferences.onboarding,
                                  host::OnboardingState(host::OnboardingPending{}));
                    },
                    [](ContextFixture& f) {
                        EXPECT_EQ(f.stored().preferences.onboarding,
                                  host::OnboardingState(host::OnboardingFailed{
                                      std::string(host::kIntroductionNotQueued)}));
                    }});
    rows.push_back({UiCommand::SendEmailCode{"p@example.com"}, true, sign_in_start_prepared});
    rows.push_back({UiCommand::VerifyEmailCode{"p@example.com", "123456"}, true,
                    account_request_prepared, account_request_undone});
    rows.push_back(
        {UiCommand::SignInWithProvider{oauth::Provider::riot}, true, sign_in_start_prepared});
    rows.push_back({UiCommand::RedeemBrowserCode{"abc"}, true, account_request_prepared,
                    account_request_undone});
    // Direct, so the panel must show the cancelling text in all three queue states.
    rows.push_back({UiCommand::CancelSignIn{}, false, [](ContextFixture& f) {
                        EXPECT_EQ(f.stored().account.message, host::kCancellingSignIn);
                        EXPECT_TRUE(f.stored().account.busy);
                    }});
    rows.push_back(
        {UiCommand::ReconnectAccount{}, true, account_request_prepared, account_request_undone});
    rows.push_back({UiCommand::SignOut{}, false, [](ContextFixture& f) {
                        EXPECT_EQ(f.stored().account.message, host::kSigningOut);
                        EXPECT_EQ(f.cells().pending_account_request.load(),
                                  f.cells().account_generation.load());
                    }});
    rows.push_back({UiCommand::CheckConnection{}, true});
    rows.push_back({UiCommand::ScanHeartRate{}, false, device_request<ble::ScanRequest>(true)});
    rows.push_back({UiCommand::ConnectHeartRate{"strap"}, false,
                    device_request<ble::StopRequest>(true)});  // not listed: stop only
    rows.push_back({UiCommand::StopHeartRate{}, false, device_request<ble::StopRequest>(true)});
    rows.push_back({UiCommand::ScanWalkingPad{}, false, device_request<ble::ScanRequest>(false)});
    rows.push_back(
        {UiCommand::ConnectWalkingPad{"pad"}, false, device_request<ble::StopRequest>(false)});
    rows.push_back({UiCommand::StopWalkingPad{}, false, device_request<ble::StopRequest>(false)});
    // Has no check of its own; the routing test looks at the app channel for this tag.
    rows.push_back({UiCommand::UpdateAction{host::UpdateButtonAction::InstallReady}, false});
    // The 0 is overwritten with the fixture's account generation before the dispatch.
    rows.push_back(
        {UiCommand::SetWalkingPadSharing{1, 0, "acct-1"}, true,
         [](ContextFixture& f) { EXPECT_TRUE(f.stored().walking_pad.sharing_change_pending); },
         [](ContextFixture& f) { EXPECT_FALSE(f.stored().walking_pad.sharing_change_pending); }});
    return rows;
}

// 28 rows in 3 queue states give 84 dispatches, each on a fresh fixture, so flags and generations
// from one cannot affect the next.
TEST(DispatchRouting, EveryTagIsQueuedPreparedOrUndoneAsItsRowSays) {
    const auto rows = routing_rows();
    ASSERT_EQ(rows.size(), 28u);
    for (const Queue queue : {Queue::Open, Queue::Full, Queue::Closed}) {
        for (std::size_t tag = 0; tag < rows.size(); ++tag) {
            SCOPED_TRACE(testing::Message() << "tag " << tag << " queue " << int(queue));
            const Row& row = rows[tag];
            ASSERT_EQ(row.command.tag(), tag);
            ContextFixture f;
            sign_in(f);
            // A copy, because the row is used again for the next queue state and the dispatch
            // consumes its command.
            UiCommand command = row.command;
            // The generation is known only once the fixture exists. With another value the change
            // would be dropped before it reached the queue.
            if (auto* sharing = std::get_if<UiCommand::SetWalkingPadSharing>(&command.value))
                sharing->sharing_account = service_generation(f);
            auto [app_sender, app_receiver] = rt::channel<host::AppCommand>(8);
            f.host->connect_app_events(app_sender);
            f.runtime.run_until_idle();
            // Empties the priority channel, so the later count of exactly one event covers the
            // dispatch alone.
            f.priority();
            prepare_queue(f, queue);
            f.edit([](HostViewState& s) { s.notice.reset(); });
            const std::uint64_t before = f.cells().account_generation.load();

            f.host->dispatch_ui_command(std::move(command));

            // Tag 26, UpdateAction, goes out on the app channel, whatever the state of the
            // worker's queue.
            if (tag == 26) {
                const auto code = app_receiver.try_recv();
                ASSERT_TRUE(code);
                EXPECT_EQ(*code, host::AppCommand(8));
            }
            // Direct commands do not depend on the queue, so `prepared` applies to them in all
            // three states; queued ones get it only when the queue is open.
            if (!row.queued || queue == Queue::Open) {
                row.prepared(f);
                // Messages are read only in the open state: a full queue holds filler and a closed
                // one has lost its receivers.
                if (queue == Queue::Open) {
                    const auto messages = f.queued();
                    const HostMessage::Command* sent = last_command(messages);
                    if (row.queued) {
                        ASSERT_NE(sent, nullptr);
                        EXPECT_EQ(sent->command.tag(), tag);
                        // Compared with the generation after the dispatch, not with `before`,
                        // since the dispatch itself may raise it.
                        EXPECT_EQ(sent->account_generation, f.cells().account_generation.load());
                    } else {
                        EXPECT_EQ(sent, nullptr);
                    }
                }
                if (!row.queued) {
                    EXPECT_FALSE(f.stored().notice);
                }
                continue;
            }
            // Set before `undone` runs, because tracking_undone builds its expected text from it.
            queue_notice = std::string(queue == Queue::Full ? kBusy : kStopped);
            row.undone(f);
            // Tags 4 and 5 extend the notice and 8 replaces it; their rows check the exact text.
            if (tag != 4 && tag != 5 && tag != 8) {
                EXPECT_EQ(f.stored().notice, queue_notice);
            }
            // Tag 16, CancelSignIn, lies in this range but is direct, so it has already left
            // through `continue`.
            const bool account_command = tag >= 12 && tag <= 17;
            if (account_command) {
                // The generation stays raised although the command was not queued, while the
                // pending mark returns to 0, so no request is left waiting for an answer.
                EXPECT_GT(f.cells().account_generation.load(), before);
                EXPECT_EQ(f.cells().pending_account_request.load(), 0u);
                // Closing the queue dropped both receivers, so the event can be read only in the
                // full state.
                if (queue == Queue::Full) {
                    f.runtime.run_until_idle();
                    const auto events = f.priority();
                    ASSERT_EQ(events.size(), 1u);
                    EXPECT_TRUE(
                        std::holds_alternative<HostMessage::AccountChanged>(events[0].value));
                }
            } else {
                EXPECT_EQ(f.cells().account_generation.load(), before);
            }
        }
    }
}

TEST(DispatchRouting, NothingHappensAfterShutdown) {
    ContextFixture f;
    sign_in(f);
    f.host->shutdown();
    // Taken after shutdown(), so changes made by the shutdown itself do not count.
    const auto before = f.stored();
    f.host->dispatch_ui_command(UiCommand::ResumeTracking{});
    f.host->dispatch_ui_command(UiCommand::VerifyEmailCode{"a@b.c", "1"});
    EXPECT_EQ(f.stored(), before);
    EXPECT_FALSE(f.cells().tracking_control_busy.load());
    EXPECT_TRUE(f.queued().empty());
}

TEST(DispatchTracking, ASecondStopIsRefusedUntilTheFirstEndsAndAFailedQueueFreesIt) {
    ContextFixture f;
    sign_in(f);
    f.host->dispatch_ui_command(UiCommand::StopSession{"a"});
    f.host->dispatch_ui_command(UiCommand::StopSession{"a"});
    // queued() also takes the messages out, so the later count starts from nothing.
    EXPECT_EQ(f.queued().size(), 1u);
    EXPECT_EQ(f.stored().recognition_status->detail, host::kTrackingControlBusy);

    // Any result frees the busy flag, a failed one too. Without this step the next stop would be
    // refused as busy and would not get as far as the full queue.
    host::apply_tracking_result(f.cells(), base::fail(std::string("changed")));
    prepare_queue(f, Queue::Full);
    f.host->dispatch_ui_command(UiCommand::StopSession{"a"});
    EXPECT_FALSE(f.cells().tracking_control_busy.load());
    // Discards the 24 filler messages so the resume has room.
    f.queued();
    f.host->dispatch_ui_command(UiCommand::ResumeTracking{});
    EXPECT_EQ(f.queued().size(), 1u);
}

// The report check, in order: offline, not signed in, then the length in
// UTF-16 units of the trimmed text.
TEST(DispatchFeedback, TheReportCheckCountsUtf16UnitsAfterTrimming) {
    struct Case {
        const char* name;
        std::string text;
        bool accepted;
    };
    // 1000 characters of two units each land exactly on the limit of 2000, though the text is 4000
    // bytes long.
    std::string emoji;
    for (int i = 0; i < 1000; ++i) emoji += "\xF0\x9F\x9A\xB6";  // U+1F6B6, two units each
    // The first text has 2003 characters and trims to 2000. The blanks trim to 0, U+00A0 and
    // U+3000 included, and fail with the same message as a text that is too long.
    const std::vector<Case> cases{
        {"2000 units", "  " + std::string(2000, 'a') + "\n", true},
        {"2001 units", std::string(2001, 'a'), false},
        {"1000 emoji", emoji, true},
        {"1000 emoji and one more", emoji + "a", false},
        {"blanks only", " \t\u00a0\u3000\n", false},
        {"one letter", "x", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new fixture for each case keeps request id 1 unused; a repeated id would be ignored.
        ContextFixture f;
        sign_in(f);
        f.host->dispatch_ui_command(UiCommand::SubmitFeedback{1, c.text});
        const auto report = f.stored().report;
        EXPECT_EQ(report.request_id, 1u);
        if (c.accepted) {
            EXPECT_TRUE(std::holds_alternative<host::ReportSending>(report.state));
            EXPECT_EQ(f.queued().size(), 1u);
        } else {
            EXPECT_EQ(report.state,
                      decltype(report.state)(host::ReportFailed{std::string(host::kReportLength)}));
            EXPECT_TRUE(f.queued().empty());
        }
    }
    EXPECT_EQ(host::count_report_characters(""), 0u);
    // One unit each for a, U+00E9 and U+20AC and two for U+1F6B6: 1 + 1 + 1 + 2 = 5, from 10
    // bytes.
    EXPECT_EQ(host::count_report_characters("a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x9A\xB6"), 5u);
}

TEST(DispatchFeedback, OfflineComesFirstAndABusyPanelAsksForSignIn) {
    {
        // The empty text would also fail the length check, yet the offline reason is the one
        // reported.
        ContextFixture f(false);
        f.host->dispatch_ui_command(UiCommand::SubmitFeedback{1, ""});
        EXPECT_EQ(f.stored().report.state, decltype(f.stored().report.state)(host::ReportFailed{
                                               std::string(host::kReportOffline)}));
    }
    ContextFixture f;
    sign_in(f);
    // Being signed in is not enough: while the panel is busy, the report is refused with the
    // sign-in message.
    f.edit([](HostViewState& s) { s.account.busy = true; });
    f.host->dispatch_ui_command(UiCommand::SubmitFeedback{1, "hello"});
    EXPECT_EQ(f.stored().report.state, decltype(f.stored().report.state)(host::ReportFailed{
                                           std::string(host::kSignInBeforeReport)}));
    // The same id again changes nothing, even once the panel is free.
    f.edit([](HostViewState& s) { s.account.busy = false; });
    f.host->dispatch_ui_command(UiCommand::SubmitFeedback{1, "hello"});
    EXPECT_TRUE(std::holds_alternative<host::ReportFailed>(f.stored().report.state));
    f.host->dispatch_ui_command(UiCommand::SubmitFeedback{2, "hello"});
    EXPECT_TRUE(std::holds_alternative<host::ReportSending>(f.stored().report.state));
}

TEST(DispatchDevices, ACommandUnderANewAccountStopsTheDeviceFirst) {
    ContextFixture f;
    sign_in(f);
    const auto& control = f.cells().heart_rate->control();
    f.host->dispatch_ui_command(UiCommand::ScanHeartRate{});
    // The control's generation goes up by one per request, so the differences below count the
    // requests a dispatch made.
    const std::uint64_t first = control.peek().generation;
    // Same owner: the scan alone.
    f.host->dispatch_ui_command(UiCommand::StopHeartRate{});
    f.host->dispatch_ui_command(UiCommand::ScanHeartRate{});
    // One stop and one scan make 2; an extra stop before the scan would make 3.
    EXPECT_EQ(control.peek().generation, first + 2);
    // Another account's selection: a stop, then the scan.
    *f.cells().heart_rate_owner->lock() = test_support::owner_at(service_generation(f) + 40);
    // The owner is now 40 away from the current generation, so this one dispatch makes two
    // requests: 2 + 2 = 4. The scan comes last and is the request left standing.
    f.host->dispatch_ui_command(UiCommand::ScanHeartRate{});
    EXPECT_EQ(control.peek().generation, first + 4);
    EXPECT_TRUE(std::holds_alternative<ble::ScanRequest>(control.peek().request));
    EXPECT_EQ(test_support::owner_generation(*f.cells().heart_rate_owner->lock()),
              service_generation(f));
}

// Every account command, queued or not, ends both selections first.
TEST(DispatchDevices, EveryAccountCommandReleasesBothSelectionsFirst) {
    const struct {
        UiCommand command;
        bool queued;
    } rows[] = {
        {UiCommand::SendEmailCode{"p@example.com"}, true},
        {UiCommand::VerifyEmailCode{"p@example.com", "123456"}, true},
        {UiCommand::SignInWithProvider{oauth::Provider::google}, true},
        {UiCommand::RedeemBrowserCode{"abc"}, true},
        {UiCommand::CancelSignIn{}, false},
        {UiCommand::ReconnectAccount{}, true},
        {UiCommand::SignOut{}, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(static_cast<int>(row.command.tag()));
        ContextFixture f;
        sign_in(f);
        // Both devices first get an owner and a scan request, so the empty cells and stop requests
        // below can come only from the account command.
        f.host->dispatch_ui_command(UiCommand::ScanHeartRate{});
        f.host->dispatch_ui_command(UiCommand::ScanWalkingPad{});
        f.host->dispatch_ui_command(row.command);
        EXPECT_FALSE(f.cells().heart_rate_owner->lock()->has_value());
        EXPECT_FALSE(f.cells().walking_pad_owner->lock()->has_value());
        EXPECT_TRUE(std::holds_alternative<ble::StopRequest>(
            f.cells().heart_rate->control().peek().request));
        EXPECT_TRUE(std::holds_alternative<ble::StopRequest>(
            f.cells().walking_pad->control().peek().request));
        // The scans are direct and leave nothing in the queue, so the count concerns the account
        // command alone.
        EXPECT_EQ(f.queued().size(), row.queued ? 1u : 0u);
    }
}

// A generation that moves while the pad's account is read: the account is
// not known, so the command is dropped and the pad stopped.
TEST(DispatchDevices, AnAccountThatChangesWhileItIsReadDropsTheCommandAndStopsTheDevice) {
    // Holds a single 1 at first, so however often the fixture reads it while being built, the
    // answer stays 1.
    auto generations = std::make_shared<std::deque<std::uint64_t>>(1, 1);
    host::AccountSource accounts;
    accounts.generation = [generations]() -> base::Result<std::uint64_t> {
        const std::uint64_t next = generations->front();
        if (generations->size() > 1)
            generations->pop_front();
        return next;
    };
    // The snapshot names the same account throughout; only the generation moves.
    accounts.snapshot = [] {
        return base::Result<auth::AccountState>(
            context_fixture::account("authenticated", "acct-1"));
    };
    ContextFixture f(true, false, accounts);
    *f.cells().walking_pad_owner->lock() = test_support::owner_at(1);
    *generations = {1, 2};
    // The first read gives 1, which matches the owner, and the next gives 2, so the scan is not
    // carried out and the owner cell is cleared.
    f.host->dispatch_ui_command(UiCommand::ScanWalkingPad{});
    EXPECT_TRUE(
        std::holds_alternative<ble::StopRequest>(f.cells().walking_pad->control().peek().request));
    EXPECT_FALSE(f.cells().walking_pad_owner->lock()->has_value());
}

TEST(DispatchSharing, AChangeForAnotherSharingStateOrAccountIsDropped) {
    ContextFixture f;
    sign_in(f);
    const std::uint64_t sharing = service_generation(f);
    // First a wrong generation with the right account, then the reverse; either mismatch alone
    // drops the change.
    f.host->dispatch_ui_command(UiCommand::SetWalkingPadSharing{1, sharing + 1, "acct-1"});
    f.host->dispatch_ui_command(UiCommand::SetWalkingPadSharing{1, sharing, "acct-2"});
    EXPECT_TRUE(f.queued().empty());
    EXPECT_FALSE(f.stored().walking_pad.sharing_change_pending);
    f.host->dispatch_ui_command(UiCommand::SetWalkingPadSharing{1, sharing, "acct-1"});
    // Both account fields match, but the change before it is still pending, so this one is not
    // queued.
    f.host->dispatch_ui_command(UiCommand::SetWalkingPadSharing{0, sharing, "acct-1"});
    EXPECT_EQ(f.queued().size(), 1u);  // the second waits for the first
}

TEST(DispatchSignOut, ARefusalBecomesThePanelMessage) {
    // `false` takes the host offline, so the sign-out is refused within the dispatch. The busy
    // flag set below must then be cleared and no pending mark left.
    ContextFixture f(false);
    f.edit([](HostViewState& s) { s.account.busy = true; });
    f.host->dispatch_ui_command(UiCommand::SignOut{});
    const auto s = f.stored();
    EXPECT_FALSE(s.account.busy);
    EXPECT_EQ(s.account.message, "Network access is disabled for this native host.");
    EXPECT_EQ(f.cells().pending_account_request.load(), 0u);
}

TEST(DispatchSignOut, TheAnswerReachesTheWorkerAndReleasesOnlyItsOwnMark) {
    ContextFixture f;
    sign_in(f);
    f.host->dispatch_ui_command(UiCommand::SignOut{});
    const std::uint64_t mine = f.cells().pending_account_request.load();
    // Zero stands for no pending request, so a real one must carry another value.
    ASSERT_NE(mine, 0u);
    f.runtime.run_until_idle();  // the account task drops the request unanswered
    EXPECT_EQ(f.cells().pending_account_request.load(), 0u);
    const auto events = f.priority();
    ASSERT_EQ(events.size(), 1u);
    // The event names the generation of the request it answers. std::get throws, which fails the
    // test, if the event or its outcome is of another kind.
    const auto& finished = std::get<HostMessage::AccountRequestFinished>(events[0].value);
    EXPECT_EQ(finished.account_generation, mine);
    EXPECT_EQ(std::get<std::string>(finished.outcome), "Native account service is unavailable.");
}

}  // namespace dispatch_test
}  // namespace
