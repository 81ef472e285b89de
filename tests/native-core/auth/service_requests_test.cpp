/*
 * Checks what the account service sends to its server, and which answer each kind of reply
 * becomes, for classification, workouts, uploads and feedback. Most tests register canned replies,
 * call start, make requests, then compare the answer with the sentence expected and look at the
 * requests the server recorded. The count of recorded requests matters as much as the answer,
 * since it shows what was settled without the network. Several handlers refer to a local variable
 * of the test, which has to be set before each request.
 */
#include "native-core/auth/service_requests.hpp"

#include <gtest/gtest.h>

#include "account_task_fixture.hpp"
#include "native-core/local_store/local_store.hpp"
#include "support/temp_dir.hpp"

namespace account_task_test {
namespace {
namespace service_requests_test {

// Asked first, with the whole document; the other route is a fallback that gets only the metadata.
constexpr std::string_view evidence_path = "/desktop/classification/evidence";
constexpr std::string_view ai_path = "/desktop/classification";

// --- classification ---------------------------------------------------------------------

TEST_F(AccountTaskTest, AnEvidenceRouteNotRolledOutRestsForADay) {
    // A 404 from this route means "not rolled out yet" and starts the pause that the rest of the
    // test measures.
    server.handle("POST", std::string(evidence_path),
                  [](const HttpRequest&) { return json_reply(404, "{}"); });
    server.handle("POST", std::string(ai_path),
                  [](const HttpRequest&) { return json_reply(200, R"({"category":"game"})"); });
    start();
    const std::string document =
        R"({"metadata":{"product":"Game","publisher":"Studio"},"process":"game.exe"})";

    // The second argument says whether the fallback may be used. Here it may not, so the 404 ends
    // in an error after a single request.
    const auto first = classify(document, false);
    // The outer optional tells whether a reply came at all; the result inside it tells success
    // from failure.
    ASSERT_TRUE(first);
    EXPECT_EQ(first->error(), catalog_rollout_pending);
    ASSERT_EQ(server.requests().size(), 1u);

    // Within the pause: no evidence request; the fallback gets the metadata
    // alone, with the lookup mode.
    runtime.advance(86399s);
    // The day has 86400 seconds, so one second of the pause is left. The extra arguments account
    // for the background priority and lookup mode checked below; a call without them goes out as
    // foreground and with no mode.
    const auto second = classify(document, true, true, true);
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, std::string(R"({"category":"game"})"));
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    const auto& fallback = requests[1];
    EXPECT_EQ(fallback.path, ai_path);
    EXPECT_EQ(fallback.body, R"({"product":"Game","publisher":"Studio"})");
    EXPECT_EQ(fallback.header("X-Desktop-Classification-Policy"), "game-70-v1");
    EXPECT_EQ(fallback.header("X-Desktop-Classification-Contract"), "2");
    EXPECT_EQ(fallback.header("X-Desktop-Classification-Priority"), "background");
    EXPECT_EQ(fallback.header("X-Desktop-Classification-Mode"), "lookup");

    // Without the fallback the pause answers at once.
    EXPECT_EQ(classify(document, false)->error(), catalog_rollout_pending);
    // Still two requests: the same sentence came from the pause and not from the server.
    EXPECT_EQ(server.requests().size(), 2u);

    // After the day the evidence route is tried again.
    runtime.advance(1s);
    // The server replies 404 again, so the sentence alone cannot show that the route was asked.
    // The third recorded request does.
    EXPECT_EQ(classify(document, false)->error(), catalog_rollout_pending);
    requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[2].path, evidence_path);
    // The evidence route gets the document as it was passed in, process name included.
    EXPECT_EQ(requests[2].body, document);
    // The policy header belongs to the fallback request and must not appear on this one.
    EXPECT_EQ(requests[2].header("X-Desktop-Classification-Policy"), std::nullopt);
}

TEST_F(AccountTaskTest, AnAbstainingEvidenceReplyFallsBackOnlyWhenAsked) {
    const std::string abstained = R"({"category":"unknown","source":"abstained"})";
    server.handle("POST", std::string(evidence_path),
                  [&](const HttpRequest&) { return json_reply(200, abstained); });
    server.handle("POST", std::string(ai_path),
                  [](const HttpRequest&) { return json_reply(200, R"({"category":"app"})"); });
    start();
    // Without the fallback, an abstaining reply is handed back unchanged as a success.
    EXPECT_EQ(*classify(R"({"process":"x"})", false), abstained);
    EXPECT_EQ(server.requests().size(), 1u);

    EXPECT_EQ(*classify(R"({"process":"x"})", true), std::string(R"({"category":"app"})"));
    const auto requests = server.requests();
    // One request from the first call and two from the second, which asked the evidence route
    // again and then the fallback.
    ASSERT_EQ(requests.size(), 3u);
    // No metadata member: the JSON null goes as the body, in the foreground.
    EXPECT_EQ(requests[2].body, "null");
    EXPECT_EQ(requests[2].header("X-Desktop-Classification-Priority"), "foreground");
    EXPECT_EQ(requests[2].header("X-Desktop-Classification-Mode"), std::nullopt);
}

TEST_F(AccountTaskTest, OnlyAStrictlyReadReplyAbstains) {
    // Each text comes close to an abstention but must not count as one: a leading byte order mark,
    // a repeated key, text after the object, an array in place of an object, and a source that is
    // not a string. A more lenient reader could take some of them for an abstention and send a
    // needless second request.
    const std::string replies[] = {
        "\xEF\xBB\xBF{\"category\":\"unknown\",\"source\":\"abstained\"}",
        R"({"category":"unknown","source":"catalog","source":"abstained"})",
        R"({"category":"unknown","source":"abstained"} x)",
        R"(["unknown","abstained"])",
        R"({"category":"unknown","source":1})",
    };
    // The handler follows this pointer on every request, so it must be set before the first
    // classify call.
    const std::string* current = nullptr;
    server.handle("POST", std::string(evidence_path),
                  [&](const HttpRequest&) { return json_reply(200, *current); });
    server.handle("POST", std::string(ai_path),
                  [](const HttpRequest&) { return json_reply(200, R"({"category":"app"})"); });
    start();
    for (const auto& body : replies) {
        SCOPED_TRACE(body);
        current = &body;
        // The server keeps its requests over the whole test, so each round compares against the
        // count at its start.
        const auto before = server.requests().size();
        // Not an abstention: the evidence reply is the answer, with no
        // second request.
        EXPECT_EQ(*classify(R"({"process":"x"})", true), body);
        EXPECT_EQ(server.requests().size(), before + 1);
    }
    // With the members beside others, in any order, it abstains.
    const std::string abstained = R"({"source":"abstained","confidence":0,"category":"unknown"})";
    current = &abstained;
    // The fallback's reply comes back, which proves that this one was read as an abstention and
    // that the handlers above do work.
    EXPECT_EQ(*classify(R"({"process":"x"})", true), std::string(R"({"category":"app"})"));
}

TEST_F(AccountTaskTest, ClassificationStatusesBecomeSentences) {
    // A status with the sentence expected from each of the two routes.
    struct Case {
        int status;
        std::string_view evidence_answer;
        std::string_view ai_answer;
    };
    const Case cases[] = {
        {503, catalog_rollout_pending, ai_rollout_pending},
        {429, "Classification limit reached. Cached games and manual tracking remain available.",
         "Classification limit reached. Cached games and manual tracking remain available."},
        {500, "Classification unavailable. Cached games and manual tracking remain available.",
         "Classification unavailable. Cached games and manual tracking remain available."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        // The handlers stay registered after this round has ended, so they capture a plain copy of
        // the number.
        const int status = c.status;
        server.handle("POST", std::string(evidence_path),
                      [=](const HttpRequest&) { return json_reply(status, "{}"); });
        server.handle("POST", std::string(ai_path),
                      [=](const HttpRequest&) { return json_reply(status, "{}"); });
        start();
        // With the fallback off, the sentence is the evidence route's own.
        EXPECT_EQ(classify("{}", false)->error(), c.evidence_answer);
        if (c.status != 503)
            continue;  // the other evidence answers do not fall back
        // A 503 from the evidence route leads on to the fallback, which also replies 503, so its
        // sentence is the one that comes out.
        EXPECT_EQ(classify("{}", true)->error(), c.ai_answer);
    }
}

// --- validated workouts -------------------------------------------------------------------

constexpr std::string_view page =
    R"({"workouts":[{"workoutUuid":"w1","workoutType":"walk",)"
    R"("workoutStartTs":10,"workoutEndTs":20,"workoutDurationMinutes":5.5,)"
    R"("totalOverlapMinutes":1,"totalMatches":2,"top4Matches":1}],)"
    R"("totalWorkouts":1,"nextCursor":7})";

TEST_F(AccountTaskTest, AWorkoutsPageComesWithTheAccountThatFetchedIt) {
    server.handle("GET", "/fitness/validated-workouts/puuid-1",
                  [](const HttpRequest&) { return json_reply(200, std::string(page)); });
    start();
    // The page names 7 as its next cursor. That is below the 9 asked for here, so paging moves
    // back and the page is accepted.
    const auto answer = workouts(9);
    // No reply at all is reported as "closed", to tell it from a reply that carries an error.
    ASSERT_TRUE(answer && answer->has_value()) << (answer ? answer->error() : "closed");
    // The account travels with the page, so whoever receives it can tell whose workouts these are.
    EXPECT_EQ((*answer)->account_id, "u1");
    ASSERT_EQ((*answer)->workouts.workouts.size(), 1u);
    EXPECT_EQ((*answer)->workouts.next_cursor, 7u);
    // The player id is a path segment, and the page size of 20 is sent although the test did not
    // ask for it.
    EXPECT_EQ(server.requests().at(0).target,
              "/fitness/validated-workouts/puuid-1?limit=20&cursor=9");

    // A page whose next cursor does not move back is refused.
    EXPECT_EQ(workouts(7)->error(), "Workout data was invalid. Retry later.");
}

TEST_F(AccountTaskTest, AWorkoutsRequestWithoutAUsableRiotIdSendsNothing) {
    // The id becomes a path segment. An absent or empty one leaves no segment, and "." or ".."
    // would be resolved as a step in the path and lead to another address.
    for (const std::optional<std::string>& puuid :
         {std::optional<std::string>(), std::optional<std::string>(""),
          std::optional<std::string>("."), std::optional<std::string>("..")}) {
        start(sample_session(puuid));
        EXPECT_EQ(workouts()->error(),
                  "Link your Riot ID in the mobile app, then verify your saved account.");
        // Each round starts its own service, so the current one is closed before the next begins.
        service->close();
    }
    // One check after the loop covers all four ids.
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(AccountTaskTest, WorkoutsStatusesBecomeSentences) {
    struct Case {
        int status;
        std::string_view answer;
    };
    // 401 has to stay last: it signs the account out, and the requests after it would no longer be
    // answered by the server's status. 403 shares its sentence with a missing player id, because
    // the remedy is the same.
    const Case cases[] = {
        {403, "Link your Riot ID in the mobile app, then verify your saved account."},
        {404, "No synced fitness profile yet. Link your Riot ID and sync in the mobile app."},
        {429, "Too many requests. Wait before refreshing fitness data."},
        {503, "Fitness data is temporarily unavailable. Retry later."},
        {500, "Could not load fitness data. Retry later."},
        {401, "Your session expired. Sign in again."},
    };
    // Captured by reference, so one handler can serve every case of the loop.
    int status = 0;
    server.handle("GET", "/fitness/validated-workouts/puuid-1",
                  [&](const HttpRequest&) { return json_reply(status, "{}"); });
    start();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        status = c.status;
        EXPECT_EQ(workouts()->error(), c.answer);
    }
    // The 401 changes the account itself and not just the answer to that one request.
    EXPECT_EQ(service->snapshot()->status, AccountStatus::SignedOut);
}

TEST_F(AccountTaskTest, AWorkoutsCookieThatCannotBeStoredSignsOut) {
    // The reply is a good page that also brings a new session cookie, which the service has to
    // store.
    server.handle("GET", "/fitness/validated-workouts/puuid-1", [](const HttpRequest&) {
        return refreshed_cookie_reply(200, std::string(page));
    });
    start();
    // Set only after start, so the session is in place and the failure hits the refreshed cookie
    // alone.
    vault->fail_stores(true);
    const auto answer = workouts();
    // Status 200 and a valid page do not help: when the cookie cannot be kept, the request fails
    // as a whole.
    ASSERT_TRUE(answer && !answer->has_value());
    const auto state = service->snapshot();
    EXPECT_EQ(state->status, AccountStatus::SignedOut);
    // The account state shows the same sentence the caller got, so the two cannot contradict each
    // other.
    EXPECT_EQ(state->message, answer->error());
    // The next request meets a signed-out account and gets a different sentence.
    EXPECT_EQ(workouts()->error(), "Sign in to see your synced fitness data.");
}

// --- session and step uploads ---------------------------------------------------------------

TEST_F(AccountTaskTest, SessionUploadStatusesBecomeSentences) {
    struct Case {
        int status;
        std::string_view answer;  // empty: the body
    };
    // 404 and 503 are treated alike, and 409 stands for the statuses without a sentence of their
    // own.
    const Case cases[] = {
        {200, ""},
        {404, "Session sharing is unavailable; retrying later."},
        {503, "Session sharing is unavailable; retrying later."},
        {429, "Session sharing limit reached; retrying later."},
        {409, "Session sharing failed; retrying later."},
    };
    int status = 0;
    // The body is the same for every status, so only the status can account for the different
    // answers.
    server.handle("POST", "/play-sessions",
                  [&](const HttpRequest&) { return json_reply(status, R"({"accepted":[]})"); });
    start();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        status = c.status;
        // A channel carries one reply and its sending end moves into the request, so every round
        // needs a new pair.
        auto [reply, receiver] = rt::oneshot<base::Result<std::string>>();
        const auto answer =
            serve(request::ShareGameSessions{R"({"sessions":[]})", std::move(reply)},
                  std::move(receiver));
        ASSERT_TRUE(answer);
        if (c.answer.empty())
            EXPECT_EQ(*answer, std::string(R"({"accepted":[]})"));
        else
            EXPECT_EQ(answer->error(), c.answer);
    }
    // The session text goes out exactly as it was passed in.
    EXPECT_EQ(server.requests().at(0).body, R"({"sessions":[]})");
}

TEST_F(AccountTaskTest, AStepUploadForAnotherAccountNeverReadsTheStore) {
    start();
    // Confirms that someone is signed in, so the refusal below comes from the account id that does
    // not match and not from a missing session.
    ASSERT_EQ(service->snapshot()->status, AccountStatus::Authenticated);
    auto [reply, receiver] = rt::oneshot<StepShareOutcome>();
    // No store at all: reaching it would answer differently.
    const auto answer =
        serve(request::ShareWalkingPadSteps{{"", {}, nullptr}, "someone-else", std::move(reply)},
              std::move(receiver));
    ASSERT_TRUE(answer);
    const auto* failed = std::get_if<step_share::Failed>(&*answer);
    // Stops the test here if the outcome is of another kind, since the pointer is followed next.
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(failed->sentence, "Account changed before sharing WalkingPad steps.");
    // No batch is attached, in keeping with a store that was never opened for one.
    EXPECT_EQ(failed->batch, std::nullopt);
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(AccountTaskTest, AStepUploadWithNothingDueSendsNothing) {
    // Declared before the store, so the folder is destroyed after this test's handle to it.
    test_support::TempDir folder;
    auto store = local_store::open_local_store(folder.path(), 1'700'000'000'000ULL);
    start();
    auto [reply, receiver] = rt::oneshot<StepShareOutcome>();
    // "u1" is the signed-in account, so the request gets past the account check and reaches the
    // store, which is newly created and holds no steps.
    const auto answer =
        serve(request::ShareWalkingPadSteps{{"", {}, store}, "u1", std::move(reply)},
              std::move(receiver));
    ASSERT_TRUE(answer);
    // Having nothing to send is an outcome of its own and not a failure.
    EXPECT_TRUE(std::holds_alternative<step_share::NothingToUpload>(*answer));
    EXPECT_TRUE(server.requests().empty());
}

// --- feedback -----------------------------------------------------------------------------------

TEST_F(AccountTaskTest, FeedbackRepliesBecomeSentences) {
    struct Case {
        int status;
        std::string body;
        std::optional<std::string_view> answer;  // none: delivered
    };
    // Status 200 is not enough for delivery: the body must be strict JSON in which success is the
    // boolean true. The string "true", a repeated key or anything after the object leaves delivery
    // unconfirmed. With other statuses the body plays no part, and 400 shows the general sentence.
    const Case cases[] = {
        {200, R"({"success":true})", std::nullopt},
        {200, R"({"success":false})", "Could not confirm feedback delivery. Please try again."},
        {200, R"({"success":"true"})", "Could not confirm feedback delivery. Please try again."},
        {200, "not json", "Could not confirm feedback delivery. Please try again."},
        // What a lenient reader would take as delivered.
        {200, "\xEF\xBB\xBF{\"success\":true}",
         "Could not confirm feedback delivery. Please try again."},
        {200, R"({"success":false,"success":true})",
         "Could not confirm feedback delivery. Please try again."},
        {200, R"({"success":true} {})", "Could not confirm feedback delivery. Please try again."},
        {429, "{}", "Too many reports. Please try again later."},
        {502, "{}", "Feedback delivery failed. Please try again later."},
        {503, "{}", "Feedback is temporarily unavailable. Please try again later."},
        {400, "{}", "Could not send feedback. Please try again."},
    };
    // Null until the loop sets it; the handler reads both status and body through it, so it must
    // point at a case before feedback is called.
    const Case* current = nullptr;
    server.handle("POST", "/feedback",
                  [&](const HttpRequest&) { return json_reply(current->status, current->body); });
    start();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        current = &c;
        // The helper gives "delivered" on success and the sentence otherwise, so one comparison
        // covers both kinds of case.
        EXPECT_EQ(feedback("It froze."), c.answer.value_or("delivered"));
    }
    EXPECT_EQ(server.requests().at(0).body, R"({"message":"It froze."})");
}

TEST_F(AccountTaskTest, FeedbackThatCannotReachTheServiceSaysToCheckTheConnection) {
    start();
    // Stopped after start, so the account is ready and the request fails without any HTTP status.
    // The sentence therefore speaks of the connection, unlike the ones for replies.
    server.stop();
    EXPECT_EQ(feedback(), "Could not send feedback. Check your connection and try again.");
}

}  // namespace service_requests_test
}  // namespace
}  // namespace account_task_test
