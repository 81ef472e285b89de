/*
 * Serves account requests of five kinds: classification, a page of workouts, and the uploads of
 * game sessions, walking steps and feedback. serve_service_request picks a coroutine by the kind
 * of request; that coroutine builds an authorized request, awaits its reply and hands a value or a
 * user-facing sentence to answer. Classification adds a layer, since it may ask two routes in turn
 * and keeps a pause time in the shared AccountTaskState. The generation number given at the start
 * travels through the whole path and is compared again just before answering, so a result that
 * arrives after a change of generation is dropped.
 */
#include "native-core/auth/service_requests.hpp"

#include <nlohmann/json.hpp>
#include <string_view>
#include <type_traits>
#include <utility>

#include "native-core/auth/authorized_request.hpp"
#include "native-core/auth/credentials/account_records.hpp"
#include "native-core/auth/session_confirmation.hpp"
#include "native-core/backend.hpp"
#include "native-core/base/strict_json.hpp"
#include "native-core/session_uploads.hpp"

namespace auth {
namespace {

using transport::ApiRoute;
using transport::ServiceResponse;

// What each request says when the session is missing, rejected, or the
// request was superseded.
struct Sentences {
    std::string_view sign_in;
    std::string_view again;
    std::string_view canceled;
};

constexpr Sentences classify_sentences{request::kClassifySignIn,
                                       "Sign in again to classify uncached apps.",
                                       "Classification canceled."};
constexpr Sentences session_sentences{"Sign in to share game sessions.",
                                      "Sign in again to share game sessions.",
                                      "Session sharing canceled."};
constexpr Sentences step_sentences{"Sign in to share WalkingPad steps.",
                                   "Sign in again to share WalkingPad steps.",
                                   "WalkingPad step sharing canceled."};
// These texts also work as markers: feedback_failure compares an error with all three to decide
// whether it may be shown as it is.
constexpr Sentences feedback_sentences{"Sign in to send feedback.",
                                       "Sign in again to send feedback.",
                                       "Feedback submission canceled."};

constexpr std::string_view classification_limited =
    "Classification limit reached. Cached games and manual tracking remain available.";
// Used both for a document that does not parse, where nothing is sent, and for a reply status
// without a case of its own.
constexpr std::string_view classification_unavailable =
    "Classification unavailable. Cached games and manual tracking remain available.";

constexpr Sentences workouts_sentences{"Sign in to see your synced fitness data.",
                                       "Your session expired. Sign in again.",
                                       "Account changed. Refresh your data."};
// The credential lapsed between the check and the copy that is sent.
constexpr std::string_view workouts_sign_in_again = "Sign in again to see your fitness data.";
constexpr std::string_view workouts_link_riot_id =
    "Link your Riot ID in the mobile app, then verify your saved account.";

// Given before the local store is read, so no step rows are loaded for an account that no longer
// matches.
constexpr std::string_view steps_account_changed =
    "Account changed before sharing WalkingPad steps.";
constexpr std::string_view local_data_unavailable = "Local data is unavailable.";

// Joins a route, an optional JSON body and one set of sentences into a request. The sentences are
// copied into owned strings. The body is nullopt for a route that sends none, as in
// serve_workouts, which also sets lapsed_text on the result afterwards.
AuthorizedRequest authorized(ApiRoute route, std::optional<transport::JsonBody> body,
                             const Sentences& sentences, std::uint64_t generation) {
    return AuthorizedRequest{std::move(route),
                             std::move(body),
                             std::string(sentences.sign_in),
                             std::string(sentences.again),
                             std::string(sentences.canceled),
                             generation,
                             std::nullopt};
}

// Answers only while the request's generation is current; otherwise the
// answer is dropped with its sender and the waiter sees the channel close.
template <class T>
void answer(rt::OneshotSender<T>& reply, T value, const AccountService& service,
            std::uint64_t generation) {
    // The generation is read here, after any waiting the caller did, and not when the request
    // began. A request started under generation 4 whose reply arrives when the service is at 5
    // therefore sends nothing.
    if (!reply || service.generation() != generation)
        return;
    (void)reply.send(std::move(value));  // a waiter that left is not an error
}

// The documents other subsystems hand over are JSON texts; key order is
// kept as written.
std::optional<nlohmann::ordered_json> parse_document(std::string_view text) {
    // The third argument turns exceptions off, so malformed text comes back as a discarded value,
    // which becomes nullopt below. A valid document need not be an object: the text null or []
    // parses too, so callers that look for members check the type first.
    auto value = nlohmann::ordered_json::parse(text, nullptr, false);
    if (value.is_discarded())
        return std::nullopt;
    return value;
}

// The two members of an evidence reply that tell an abstention; any other
// member, or a value of another type, leaves the reply a plain answer.
struct EvidenceVerdict {
    std::optional<std::string> category;
    std::optional<std::string> source;
};

strict_json::Record<EvidenceVerdict> json_record(strict_json::Tag<EvidenceVerdict>) {
    return strict_json::Record<EvidenceVerdict>("EvidenceVerdict",
                                                {.array_form = strict_json::ArrayForm::refused})
        .field("category", &EvidenceVerdict::category, strict_json::Presence::lenient)
        .field("source", &EvidenceVerdict::source, strict_json::Presence::lenient);
}

// A reply the strict reader refuses (a byte order mark, a member given
// twice, text after the value) did not abstain.
bool is_abstention(std::string_view body) {
    const auto verdict = strict_json::read<EvidenceVerdict>(body, backend::kReplyJsonLimits);
    // An empty optional never equals a text, so both members must be present with exactly these
    // values. {"category":"unknown","source":"abstained"} is an abstention; {"category":"unknown"}
    // alone is not.
    return verdict && verdict->category == "unknown" && verdict->source == "abstained";
}

// A path segment that would fold away or leave an empty step would put the
// credential on another path than the workouts route.
bool is_usable_path_segment(std::string_view segment) {
    // Only the exact segments are refused: "..." or ".a" passes, because neither is a dot segment
    // that path normalization removes.
    return !segment.empty() && segment != "." && segment != "..";
}

// Works in two steps. The whole document goes to the evidence route first, unless a pause is
// running; if that gives no verdict and the request allows it, only the metadata goes to the
// second route. One answer is attempted on each path.
rt::Task<> serve_classify(request::Classify request, AccountTaskState& state,
                          AccountService& service, std::uint64_t generation) {
    const auto document = parse_document(request.document);
    if (!document) {
        base::Result<std::string> refused = base::fail(std::string(classification_unavailable));
        answer(request.reply, std::move(refused), service, generation);
        co_return;
    }

    // Starting with this error makes a skipped request look the same as one the route answered
    // with 404 or 503. The fallback test below then needs no separate case for the pause.
    base::Result<std::string> evidence = base::fail(std::string(catalog_rollout_pending));
    const auto& pause = state.classification_pause_until;
    // The pause ends at its exact time, since equality already lets the request through. An old
    // time is never cleared here; once passed, it simply stops holding requests back.
    if (!pause || service.runtime().now() >= *pause) {
        transport::JsonBody body(*document);
        auto sending = send_classification_request(ApiRoute::ClassifyEvidence{}, std::move(body),
                                                   state, service, generation);
        evidence = co_await std::move(sending);
        // Only the pending error starts a pause, counted from the moment the reply came in. A 429,
        // a missing session or another failure leaves the pause time alone, so the next request
        // tries the evidence route again.
        if (!evidence && evidence.error() == catalog_rollout_pending)
            state.classification_pause_until = service.runtime().now() + classification_pause;
    }

    const bool evidence_missing = !evidence && evidence.error() == catalog_rollout_pending;
    const bool abstained = evidence && is_abstention(*evidence);
    // The fallback runs for an abstention or a pending route, and only if the request asked for
    // it. Any other evidence error, such as the limit sentence for 429, goes straight to the
    // waiter without a second request.
    if (request.ai_fallback && (abstained || evidence_missing)) {
        // Stays JSON null when the document is not an object or has no such member, and null is
        // then sent as the body. For {"metadata":{"a":1},"b":2} the body is just {"a":1}.
        nlohmann::ordered_json metadata = nullptr;
        if (document->is_object()) {
            const auto found = document->find("metadata");
            if (found != document->end())
                metadata = *found;
        }
        transport::JsonBody body(metadata);
        auto sending =
            send_classification_request(ApiRoute::Classify{request.background, request.lookup},
                                        std::move(body), state, service, generation);
        auto classified = co_await std::move(sending);
        // Once the fallback has run, its result is the final one, even if it is an error; the
        // earlier evidence reply is not returned.
        answer(request.reply, std::move(classified), service, generation);
        co_return;
    }
    // Without a fallback the evidence result passes through unchanged, whether it is a verdict, an
    // abstention or an error, including the pending one during a pause.
    answer(request.reply, std::move(evidence), service, generation);
}

rt::Task<> serve_workouts(request::LoadValidatedWorkouts request, AccountTaskState& state,
                          AccountService& service, std::uint64_t generation) {
    // Each call is followed by co_return, so a failed load answers once at most. Keep that pairing
    // when adding a case.
    const auto fail_with = [&](std::string_view sentence) {
        base::Result<WorkoutsPage> failed = base::fail(std::string(sentence));
        answer(request.reply, std::move(failed), service, generation);
    };

    // The Riot ID is only asked of a usable session: without one, signing
    // in comes first.
    const auto& saved = state.saved_session;
    if (!saved || !saved->is_usable(service.clock())) {
        fail_with(workouts_sentences.sign_in);
        co_return;
    }
    // This refers into the saved session, which may change while the request is awaited, so it is
    // used only before the co_await.
    const auto& puuid = saved->user.puuid;
    if (!puuid || !is_usable_path_segment(*puuid)) {
        fail_with(workouts_link_riot_id);
        co_return;
    }
    // The page belongs to the account that fetched it, whatever the reply
    // does to the session.
    const std::string account_id = saved->user.id;

    // Empty until one of the two branches fills it, so the dereference below always finds a route.
    // A cursor selects the route for older workouts; without one the first page is asked for.
    std::optional<ApiRoute> route;
    if (request.cursor)
        route.emplace(ApiRoute::OlderValidatedWorkouts{*request.cursor, *puuid});
    else
        route.emplace(ApiRoute::ValidatedWorkouts{*puuid});
    AuthorizedRequest sent =
        authorized(std::move(*route), std::nullopt, workouts_sentences, generation);
    sent.lapsed_text = std::string(workouts_sign_in_again);
    auto sending = send_authorized_request(std::move(sent), state, service);
    auto reply = co_await std::move(sending);
    // An error here means there is no reply with a status to judge; its text is shown to the user
    // as it stands.
    if (!reply) {
        fail_with(reply.error());
        co_return;
    }

    // Only 200 leaves the switch; every other status answers and returns. A 403 gives the same
    // sentence as a missing or unusable identifier above, because the remedy offered is the same.
    switch (reply->status) {
        case 200:
            break;
        case 403:
            fail_with(workouts_link_riot_id);
            co_return;
        case 404:
            fail_with(
                "No synced fitness profile yet. Link your Riot ID and sync in the mobile app.");
            co_return;
        case 429:
            fail_with("Too many requests. Wait before refreshing fitness data.");
            co_return;
        case 503:
            fail_with("Fitness data is temporarily unavailable. Retry later.");
            co_return;
        default:
            fail_with("Could not load fitness data. Retry later.");
            co_return;
    }
    // The body is a result of its own, so a reply with status 200 can still carry an error instead
    // of text.
    if (!reply->body) {
        fail_with(reply->body.error());
        co_return;
    }
    auto page = transport::read_workouts_page(*reply->body, request.cursor);
    if (!page) {
        fail_with(page.error());
        co_return;
    }
    base::Result<WorkoutsPage> loaded = WorkoutsPage{std::move(*page), account_id};
    answer(request.reply, std::move(loaded), service, generation);
}

rt::Task<> serve_session_upload(request::ShareGameSessions request, AccountTaskState& state,
                                AccountService& service, std::uint64_t generation) {
    // Parsed before anything is sent, so a malformed document costs no request and gives the
    // general failure sentence.
    const auto document = parse_document(request.document);
    if (!document) {
        base::Result<std::string> refused = base::fail("Session sharing failed; retrying later.");
        answer(request.reply, std::move(refused), service, generation);
        co_return;
    }
    auto sending =
        send_authorized_request(authorized(ApiRoute::PlaySessions{}, transport::JsonBody(*document),
                                           session_sentences, generation),
                                state, service);
    auto reply = co_await std::move(sending);

    // A placeholder that each branch below overwrites; an empty text reaches the waiter only if
    // the reply body itself was empty.
    base::Result<std::string> result = std::string();
    if (!reply) {
        result = base::fail(std::move(reply.error()));
    } else {
        switch (reply->status) {
            case 200:
                // Moves the whole result, so a body that could not be read becomes the failure the
                // waiter sees, even under status 200.
                result = std::move(reply->body);
                break;
            case 404:
            case 503:
                // The sentences promise a later retry, but this coroutine sends once and ends;
                // repeating the upload is left to whoever asked for it.
                result = base::fail("Session sharing is unavailable; retrying later.");
                break;
            case 429:
                result = base::fail("Session sharing limit reached; retrying later.");
                break;
            default:
                result = base::fail("Session sharing failed; retrying later.");
                break;
        }
    }
    answer(request.reply, std::move(result), service, generation);
}

rt::Task<> serve_step_upload(request::ShareWalkingPadSteps request, AccountTaskState& state,
                             AccountService& service, std::uint64_t generation) {
    // The batch tells the waiter how far the upload got: nullopt for a failure before any rows
    // were loaded, the loaded batch for a failure while sending it.
    const auto fail_with = [&](std::string sentence,
                               std::optional<local_store::StepUploadBatch> batch) {
        StepShareOutcome failed = step_share::Failed{std::move(sentence), std::move(batch)};
        answer(request.reply, std::move(failed), service, generation);
    };

    auto identity = service.current_identity();
    if (!identity) {
        fail_with(std::move(identity.error()), std::nullopt);
        co_return;
    }
    // The steps must go out under the account they were recorded for, and
    // only that account's store rows may be read for them.
    const std::string& expected = request.account_id;
    // The service's identity and the saved session must both name the expected account, and the
    // identity must be of this request's generation. If the identity says "a" but the session
    // already belongs to "b", nothing is read or sent. The order matters, since each optional is
    // tested before it is dereferenced.
    const bool same_account = identity->authenticated && identity->account_id &&
                              identity->generation == generation &&
                              *identity->account_id == expected && state.saved_session &&
                              state.saved_session->user.id == expected;
    if (!same_account) {
        fail_with(std::string(steps_account_changed), std::nullopt);
        co_return;
    }
    auto store = request.query.store;
    if (!store) {
        fail_with(std::string(local_data_unavailable), std::nullopt);
        co_return;
    }

    // Everything is captured by value, so the job, which runs on another thread, holds no
    // reference into this coroutine's own variables.
    auto job = [store, account = expected, cursor = request.query.resume_position,
                skip = request.query.skip] {
        return store->next_step_upload_batch(account, cursor, skip);
    };
    // The store read may block, so it runs on the blocking pool and this coroutine is suspended
    // until the batch is ready.
    auto loaded = co_await rt::spawn_blocking(std::move(job));
    if (!loaded) {
        fail_with(std::move(loaded.error()), std::nullopt);
        co_return;
    }
    // The outcome has two layers: a failed result was handled above, while a successful result
    // holding no batch means there are no steps left to share, which is not an error.
    if (!*loaded) {
        StepShareOutcome nothing = step_share::NothingToUpload{};
        answer(request.reply, std::move(nothing), service, generation);
        co_return;
    }
    // Kept in a local for the whole upload, because the request body is built from it and both
    // outcomes below hand it back to the waiter.
    local_store::StepUploadBatch batch = std::move(**loaded);

    auto sending = send_authorized_request(
        authorized(ApiRoute::DesktopMovementSteps{expected},
                   transport::JsonBody(session_uploads::build_step_sharing_body(batch)),
                   step_sentences, generation),
        state, service);
    auto reply = co_await std::move(sending);
    if (!reply) {
        fail_with(std::move(reply.error()), std::move(batch));
        co_return;
    }
    // The reply is passed on whatever its status, unlike in the other uploads. Sent therefore
    // means that a reply arrived, not that the steps were accepted; the waiter has to look at the
    // status.
    StepShareOutcome sent = step_share::Sent{std::move(*reply), std::move(batch)};
    answer(request.reply, std::move(sent), service, generation);
}

// The returned view may point into the argument, so it must be copied while that text still
// exists. serve_feedback does so within the same expression.
std::string_view feedback_failure(const std::string& sentence) {
    if (sentence == feedback_sentences.sign_in || sentence == feedback_sentences.again ||
        sentence == feedback_sentences.canceled)
        return sentence;
    // A cancellation worded for sign-in is replaced by the feedback wording, so the user reads
    // about the action they took.
    if (sentence == sign_in_canceled)
        return feedback_sentences.canceled;
    // Any other error text is replaced rather than shown, so details of a failed send do not reach
    // the user.
    return "Could not send feedback. Check your connection and try again.";
}

// Only a reply the strict reader takes, with "success" the boolean true,
// confirms delivery.
bool confirms_delivery(const base::Result<std::string>& body) {
    // An unreadable body counts as unconfirmed, so the user is asked to try again even though the
    // status was 200.
    if (!body)
        return false;
    const auto acknowledgement = transport::read_acknowledgement(*body);
    return acknowledgement && acknowledgement->success;
}

rt::Task<> serve_feedback(request::SendFeedback request, AccountTaskState& state,
                          AccountService& service, std::uint64_t generation) {
    nlohmann::ordered_json report;
    // Assigning by key turns the null value into an object, giving {"message": text}; the library
    // escapes quotes and line breaks when the object is serialized.
    report["message"] = request.text;
    auto sending =
        send_authorized_request(authorized(ApiRoute::Feedback{}, transport::JsonBody(report),
                                           feedback_sentences, generation),
                                state, service);
    auto reply = co_await std::move(sending);

    // Starts as success, and only a 200 with a confirmed delivery leaves it so; each other path
    // puts a failure in its place.
    base::Status result = base::ok();
    if (!reply) {
        result = base::fail(std::string(feedback_failure(reply.error())));
    } else {
        switch (reply->status) {
            case 200:
                if (!confirms_delivery(reply->body))
                    result = base::fail("Could not confirm feedback delivery. Please try again.");
                break;
            case 429:
                result = base::fail("Too many reports. Please try again later.");
                break;
            case 502:
                result = base::fail("Feedback delivery failed. Please try again later.");
                break;
            case 503:
                result = base::fail("Feedback is temporarily unavailable. Please try again later.");
                break;
            default:
                result = base::fail("Could not send feedback. Please try again.");
                break;
        }
    }
    answer(request.reply, std::move(result), service, generation);
}

}  // namespace

// Sends one classification request and turns its status into a text or an error, without answering
// any waiter. The service is taken by value, so the coroutine holds its own copy, while the state
// is a reference that must outlive the task.
rt::Task<base::Result<std::string>> send_classification_request(ClassificationRoute route,
                                                                transport::JsonBody body,
                                                                AccountTaskState& state,
                                                                AccountService service,
                                                                std::uint64_t generation) {
    const bool evidence_route = std::holds_alternative<ApiRoute::ClassifyEvidence>(route);
    std::optional<ApiRoute> api_route;
    // Widens the classification variant to the general route type: the visitor copies whichever
    // alternative is held into the empty optional, so it is filled before the dereference below.
    std::visit([&](const auto& r) { api_route.emplace(r); }, route);
    auto sending = send_authorized_request(
        authorized(std::move(*api_route), std::move(body), classify_sentences, generation), state,
        service);
    auto reply = co_await std::move(sending);
    if (!reply)
        co_return base::fail(std::move(reply.error()));
    switch (reply->status) {
        case 200:
            co_return std::move(reply->body);
        case 404:
        case 503:
            // The route decides which pending error is returned. serve_classify recognizes the
            // catalog one by its text and starts its pause from it, so a 404 on the evidence route
            // pauses that route, while a 404 on the other route does not.
            co_return base::fail(
                std::string(evidence_route ? catalog_rollout_pending : ai_rollout_pending));
        case 429:
            co_return base::fail(std::string(classification_limited));
        default:
            co_return base::fail(std::string(classification_unavailable));
    }
}

// Owns the request and the service for as long as the chosen coroutine runs. The serving
// coroutines take the service by reference, which holds because each is awaited here before this
// frame ends. A request of a kind not named below finishes without an answer from here.
rt::Task<> serve_service_request(AccountRequest request, AccountTaskState& state,
                                 AccountService service, std::uint64_t generation) {
    if (auto* classify = std::get_if<request::Classify>(&request)) {
        auto served = serve_classify(std::move(*classify), state, service, generation);
        co_await std::move(served);
    } else if (auto* workouts = std::get_if<request::LoadValidatedWorkouts>(&request)) {
        auto served = serve_workouts(std::move(*workouts), state, service, generation);
        co_await std::move(served);
    } else if (auto* sessions = std::get_if<request::ShareGameSessions>(&request)) {
        auto served = serve_session_upload(std::move(*sessions), state, service, generation);
        co_await std::move(served);
    } else if (auto* steps = std::get_if<request::ShareWalkingPadSteps>(&request)) {
        auto served = serve_step_upload(std::move(*steps), state, service, generation);
        co_await std::move(served);
    } else if (auto* feedback = std::get_if<request::SendFeedback>(&request)) {
        auto served = serve_feedback(std::move(*feedback), state, service, generation);
        co_await std::move(served);
    }
}

}  // namespace auth
