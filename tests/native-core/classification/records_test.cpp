// The classifier's answers: which decisions are believed, which reply bytes
// become a reply, and the document sent about an application.
#include "native-core/classification/records.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "native-core/application_metadata/metadata.hpp"

namespace {
namespace records_test {

using classification::Category;
using classification::ClassificationReply;
using classification::Decision;
using classification::IdentificationState;
using classification::Retry;
using classification::RetryScope;

// Pins down, by tables of small changes to a known good value, when a decision may be believed and
// which bytes parse into a reply. The tests of decisions start from usable() or catalog_match()
// and spoil one aspect at a time, so a wrong result points at one rule. The reply tests do the
// same with JSON text put together by body() and retry(), and parse it against the same identity
// and the same clock value. No test reads the real time or keeps state, so they can run in any
// order.
constexpr std::uint64_t kNow = 1'700'000'000;
// Furthest that an expiry or a retry time may lie ahead of now, in seconds, inclusive. With kNow
// the last accepted time is 1,702,592,120, and 1,702,592,121 is refused.
constexpr std::uint64_t kMaxAhead = 2'592'120;
// Identities are compared byte for byte over all 64 characters, which is why the table below also
// tries the same letters in capitals.
const std::string kIdentity(64, 'a');
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The baseline has to pass every check by itself, otherwise the refusals below would prove
// nothing. Its confidence of 0.8 is enough for a game, which needs 0.7, but not for the other,
// launcher and host categories, whose cases therefore set a confidence of their own.
Decision usable() {
    return Decision{.version = 1,
                    .identity = kIdentity,
                    .category = Category::game,
                    .confidence = 0.8,
                    .expires_at = kNow + 3600,
                    .source = "inference",
                    .input_tokens = 120};
}

// Keeps the category game while dropping the confidence to 0, far under the 0.7 a game otherwise
// needs. Such a decision can only be usable because its source has the catalog form.
Decision catalog_match(std::string source = "catalog_match:steam:570:v1") {
    Decision d = usable();
    d.source = std::move(source);
    d.confidence = 0.0;
    d.input_tokens = 0;
    return d;
}

TEST(Decision, UsableOnlyWithinEveryBound) {
    struct Case {
        const char* name;
        // Changes a fresh baseline in place; it may also replace the whole decision, as the
        // catalog cases do.
        std::function<void(Decision&)> change;
        bool usable;
    };
    // Limits come in pairs, one value on each side, so that a comparison turned from "less" to
    // "less or equal" fails a case. For example, expiry must be later than now: kNow is refused
    // and kNow + 1 is accepted.
    const Case cases[] = {
        {"as received", [](Decision&) {}, true},
        {"version 2", [](Decision& d) { d.version = 2; }, false},
        {"version 0", [](Decision& d) { d.version = 0; }, false},
        {"another identity", [](Decision& d) { d.identity = std::string(64, 'b'); }, false},
        {"identity differing in case", [](Decision& d) { d.identity = std::string(64, 'A'); },
         false},
        {"NaN confidence", [](Decision& d) { d.confidence = kNaN; }, false},
        {"infinite confidence", [](Decision& d) { d.confidence = kInf; }, false},
        {"confidence below 0", [](Decision& d) { d.confidence = -0.01; }, false},
        {"confidence above 1", [](Decision& d) { d.confidence = 1.01; }, false},
        {"confidence 1", [](Decision& d) { d.confidence = 1.0; }, true},
        {"expiring now", [](Decision& d) { d.expires_at = kNow; }, false},
        {"expired", [](Decision& d) { d.expires_at = kNow - 1; }, false},
        {"expiring one second from now", [](Decision& d) { d.expires_at = kNow + 1; }, true},
        {"expiring at the latest allowed", [](Decision& d) { d.expires_at = kNow + kMaxAhead; },
         true},
        {"expiring a second later", [](Decision& d) { d.expires_at = kNow + kMaxAhead + 1; },
         false},
        {"65536 tokens", [](Decision& d) { d.input_tokens = 65'536; }, true},
        {"65537 tokens", [](Decision& d) { d.input_tokens = 65'537; }, false},
        {"game at 0.69", [](Decision& d) { d.confidence = 0.69; }, false},
        {"game at 0.7", [](Decision& d) { d.confidence = 0.7; }, true},
        {"other at 0.89",
         [](Decision& d) {
             // The category alone would already make the baseline unusable, because 0.8 is under
             // the 0.9 that this category needs. Setting 0.89 here and 0.9 in the next case puts
             // the limit exactly between them.
             d.category = Category::other;
             d.confidence = 0.89;
         },
         false},
        {"other at 0.9",
         [](Decision& d) {
             d.category = Category::other;
             d.confidence = 0.9;
         },
         true},
        {"launcher at 0.89",
         [](Decision& d) {
             d.category = Category::launcher;
             d.confidence = 0.89;
         },
         false},
        {"host at 0.9",
         [](Decision& d) {
             d.category = Category::host;
             d.confidence = 0.9;
         },
         true},
        {"unknown at 0",
         [](Decision& d) {
             // An unknown answer claims nothing, so it has no minimum confidence and even 0 is
             // accepted.
             d.category = Category::unknown;
             d.confidence = 0.0;
         },
         true},
        {"source offline", [](Decision& d) { d.source = "offline"; }, true},
        {"source abstained", [](Decision& d) { d.source = "abstained"; }, true},
        {"source shared_cache", [](Decision& d) { d.source = "shared_cache"; }, true},
        {"source in capitals", [](Decision& d) { d.source = "Inference"; }, false},
        {"empty source", [](Decision& d) { d.source = ""; }, false},
        {"catalog match below every threshold", [](Decision& d) { d = catalog_match(); }, true},
        {"catalog source with a confidence",
         [](Decision& d) {
             // The threshold is waived only for a catalog source that comes with confidence 0.
             // With 0.5 the waiver is lost, and 0.5 is also too little for an ordinary game
             // decision.
             d = catalog_match();
             d.confidence = 0.5;
         },
         false},
        {"catalog match past the token bound",
         [](Decision& d) {
             // The waiver covers the confidence threshold, not the token bound: 65,537 is one more
             // than any decision may carry.
             d = catalog_match();
             d.input_tokens = 65'537;
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new baseline for each case keeps one change from leaking into the next.
        Decision decision = usable();
        c.change(decision);
        EXPECT_EQ(decision.is_usable(kIdentity, kNow), c.usable);
    }
}

// The latest allowed expiry is now plus kMaxAhead, and that sum can exceed 64 bits. For now =
// largest - 10 it would wrap around to 2,592,109, and an expiry at the largest value would look
// far too late. Holding the sum at the largest value keeps the decision usable.
TEST(Decision, LatestExpiryIsHeldAtTheLargestTimeNearTheEndOfTime) {
    constexpr std::uint64_t largest = std::numeric_limits<std::uint64_t>::max();
    Decision decision = usable();
    decision.expires_at = largest;
    EXPECT_TRUE(decision.is_usable(kIdentity, largest - 10));
    // Holding the limit does not relax the other end: an expiry equal to now has passed, even at
    // the last representable second.
    EXPECT_FALSE(decision.is_usable(kIdentity, largest));
}

TEST(Decision, CatalogMatchNeedsTheExactSourceForm) {
    struct Case {
        std::string source;
        bool match;
    };
    // The application number has to be in canonical decimal form, between 1 and 4,294,967,295. A
    // sign, a leading zero, zero itself or the next number up, 4,294,967,296, breaks the match, as
    // does anything before the prefix or after the final v1.
    const Case cases[] = {
        {"catalog_match:steam:570:v1", true},        {"shared_catalog:steam:570:v1", true},
        {"catalog_match:steam:4294967295:v1", true}, {"catalog_match:steam:570:v2", false},
        {"catalog_match:steam:570", false},          {"catalog_match:steam:570:v1:", false},
        {"catalog_match:steam:0570:v1", false},      {"catalog_match:steam:+570:v1", false},
        {"catalog_match:steam:0:v1", false},         {"catalog_match:steam:4294967296:v1", false},
        {"catalog_match:steam::v1", false},          {"catalog_match:epic:570:v1", false},
        {"Catalog_match:steam:570:v1", false},       {"inference", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source);
        EXPECT_EQ(catalog_match(c.source).is_catalog_match(), c.match);
    }
    // The rest of the decision must read as a catalog answer too.
    Decision other = catalog_match();
    // Only the category differs from a matching decision here, so the source text alone is not
    // enough to make a catalog match.
    other.category = Category::other;
    EXPECT_FALSE(other.is_catalog_match());
    Decision costly = catalog_match();
    // A single token is enough to lose the match, although an ordinary decision may carry up to
    // 65,536.
    costly.input_tokens = 1;
    EXPECT_FALSE(costly.is_catalog_match());
    Decision negative_zero = catalog_match();
    // Negative zero equals zero in floating point, so the confidence must be compared as a number.
    // A comparison of its bits or its printed text would refuse this one.
    negative_zero.confidence = -0.0;
    EXPECT_TRUE(negative_zero.is_catalog_match());
}

// Parsing is more lenient than the canonical check: "+570" and "0570" both give 570, yet neither
// is the text that 570 would be written as. Zero parses too but is never canonical. Code that
// needs one spelling for each application must therefore ask both functions.
TEST(AppId, ParsesUnsigned32BitDecimalAndKnowsTheCanonicalForm) {
    struct Case {
        const char* text;
        std::optional<std::uint32_t> parsed;
        bool canonical;
    };
    const Case cases[] = {
        {"570", 570, true},
        {"+570", 570, false},
        {"0570", 570, false},
        {"0", 0, false},
        {"4294967295", 4'294'967'295u, true},
        {"4294967296", std::nullopt, false},
        {"99999999999999999999", std::nullopt, false},
        {"", std::nullopt, false},
        {"+", std::nullopt, false},
        {"-5", std::nullopt, false},
        {"5 ", std::nullopt, false},
        {"1e3", std::nullopt, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto parsed = classification::parse_app_id(c.text);
        EXPECT_EQ(parsed, c.parsed);
        // The parsed value is passed on even when it is empty, so the canonical check has to
        // answer false for text that did not parse.
        EXPECT_EQ(classification::is_canonical_app_id(parsed, c.text), c.canonical);
    }
}

TEST(Enumerations, TextsAreExactAndCaseSensitive) {
    // Each category is taken to text and back, so a text changed in only one direction is caught.
    for (const auto& [category, text] :
         {std::pair{Category::game, "game"}, std::pair{Category::launcher, "launcher"},
          std::pair{Category::host, "host"}, std::pair{Category::other, "other"},
          std::pair{Category::unknown, "unknown"}}) {
        EXPECT_EQ(classification::category_text(category), text);
        EXPECT_EQ(classification::parse_category_text(text), category);
    }
    EXPECT_FALSE(classification::parse_category_text("Game"));
    EXPECT_FALSE(classification::parse_category_text("game "));
    EXPECT_EQ(classification::parse_identification_state_text("provider_unavailable"),
              IdentificationState::provider_unavailable);
    EXPECT_EQ(classification::identification_state_text(IdentificationState::lookup_only),
              "lookup_only");
    // A word outside the set gives no value instead of falling back to some state; ParseReply
    // relies on this to refuse the same word as a retry reason.
    EXPECT_FALSE(classification::parse_identification_state_text("paused"));
    EXPECT_EQ(classification::retry_scope_text(RetryScope::global), "global");
}

// A reply body with `version`, `category` and whatever `extra` adds; the
// other members are those of a usable game decision.
std::string body(int version, std::string_view extra = "", std::string_view category = "\"game\"",
                 std::string_view tokens = "120", std::string_view confidence = "0.8") {
    // category, tokens and confidence are inserted as raw JSON, quotes included, so a case can
    // pass an object or a number where text is expected. extra must bring its own leading comma.
    // Some cases edit the result by position: offset 11 is the version digit, offset 25 the first
    // letter of the identity, and the 12 characters from offset 1 are the whole version member
    // with its comma. Moving or renaming the first two members breaks those cases.
    return fmt::format(
        R"({{"version":{},"identity":"{}","category":{},"confidence":{},"expiresAt":{},"source":"inference","inputTokens":{}{}}})",
        version, kIdentity, category, confidence, kNow + 3600, tokens, extra);
}

std::string retry(std::string_view scope, std::uint64_t at, std::string_view reason = "uncertain") {
    // Starts with a comma because the result is meant to be passed to body() as extra, directly
    // after the token count.
    return fmt::format(R"(,"retry":{{"reason":"{}","scope":"{}","retryAt":{}}})", reason, scope,
                       at);
}

TEST(ParseReply, BoundaryTable) {
    // Sits exactly on the latest allowed time, so accepting it also checks that the limit is
    // inclusive.
    const Retry wait{IdentificationState::uncertain, RetryScope::identity, kNow + kMaxAhead};
    struct Case {
        const char* name;
        std::string bytes;
        std::optional<Retry> retry;  // for an accepted reply
        bool accepted;
    };
    // The same values by position instead of by name, with spaces around them, which the parser
    // has to skip on both sides.
    const std::string array7 =
        fmt::format(R"(  [1,"{}","game",0.8,{},"inference",120]  )", kIdentity, kNow + 3600);
    // Version and retry member go together: version 1 must not have one, not even null, while
    // version 2 must have one, and null there means no retry. A retry time follows the same limits
    // as an expiry, later than now and at most kMaxAhead away. Numbers keep their JSON kind: 12.0
    // is not a token count, but the integer 1 is a valid confidence.
    const Case cases[] = {
        {"a plain decision", body(1), std::nullopt, true},
        {"members in another order",
         fmt::format(
             R"({{"source":"inference","inputTokens":120,"expiresAt":{},"confidence":0.8,"category":"game","identity":"{}","version":1}})",
             kNow + 3600, kIdentity),
         std::nullopt, true},
        {"version 2 without retry", body(2), std::nullopt, false},
        {"version 2 with a null retry", body(2, R"(,"retry":null)"), std::nullopt, true},
        {"version 2 with a retry", body(2, retry("identity", kNow + kMaxAhead)), wait, true},
        {"version 1 with a retry member", body(1, R"(,"retry":null)"), std::nullopt, false},
        {"version 3 with a retry member", body(3, R"(,"retry":null)"), std::nullopt, false},
        {"scope in capitals", body(2, retry("Account", kNow + 60)), std::nullopt, false},
        {"unknown reason", body(2, retry("account", kNow + 60, "paused")), std::nullopt, false},
        {"retry due now", body(2, retry("global", kNow)), std::nullopt, false},
        {"retry one second late", body(2, retry("global", kNow + kMaxAhead + 1)), std::nullopt,
         false},
        {"retry as an array",
         body(2, fmt::format(R"(,"retry":["uncertain","identity",{}])", kNow + kMaxAhead)), wait,
         true},
        {"category as a one-member object", body(1, "", R"({"game":null})"), std::nullopt, true},
        {"category object with a value", body(1, "", R"({"game":0})"), std::nullopt, false},
        {"category in capitals", body(1, "", R"("Game")"), std::nullopt, false},
        {"category as a number", body(1, "", "0"), std::nullopt, false},
        {"tokens as a fraction form", body(1, "", R"("game")", "12.0"), std::nullopt, false},
        {"negative tokens", body(1, "", R"("game")", "-1"), std::nullopt, false},
        {"integer confidence", body(1, "", R"("game")", "120", "1"), std::nullopt, true},
        {"confidence as text", body(1, "", R"("game")", "120", R"("0.8")"), std::nullopt, false},
        {"version 256", body(256), std::nullopt, false},
        {"version as a fraction form", body(1).replace(11, 1, "1.0"), std::nullopt, false},
        {"another identity's decision", body(1).replace(25, 1, "b"), std::nullopt, false},
        {"a member given twice", body(1, R"(,"source":"inference")"), std::nullopt, false},
        {"an unknown member", body(1, R"(,"note":1)"), std::nullopt, false},
        {"a member missing", body(1).replace(1, 12, ""), std::nullopt, false},
        {"followed by line feeds", body(1) + "\n\n\r\t ", std::nullopt, true},
        {"followed by a second value", body(1) + " {}", std::nullopt, false},
        {"an empty body", "", std::nullopt, false},
        {"white space only", " \n", std::nullopt, false},
        {"not JSON", "Service Unavailable", std::nullopt, false},
        {"the array form", array7, std::nullopt, true},
        {"the array form of version 2",
         fmt::format(R"([2,"{}","game",0.8,{},"inference",120,null])", kIdentity, kNow + 3600),
         std::nullopt, true},
        {"the eight-value form with version 1",
         fmt::format(R"([1,"{}","game",0.8,{},"inference",120,null])", kIdentity, kNow + 3600),
         std::nullopt, false},
        {"an array one value short",
         fmt::format(R"([1,"{}","game",0.8,{},"inference"])", kIdentity, kNow + 3600), std::nullopt,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto reply = classification::parse_reply(c.bytes, kIdentity, kNow);
        // Stops the test on a mismatch, because the checks below would otherwise read a reply or
        // an error that is not there.
        ASSERT_EQ(bool(reply), c.accepted) << c.bytes;
        if (!reply) {
            // Every refusal gives the same sentence, whatever the cause, so callers cannot tell
            // malformed JSON from an unusable decision.
            EXPECT_EQ(reply.error(), "Classification response invalid.");
            continue;
        }
        // Also holds for replies sent as version 2: the decision inside is reduced to version 1,
        // the only version that is_usable accepts, and the retry is kept beside it.
        EXPECT_EQ(reply->decision.version, 1);
        EXPECT_EQ(reply->decision.identity, kIdentity);
        EXPECT_EQ(reply->decision.category, Category::game);
        EXPECT_EQ(reply->decision.expires_at, kNow + 3600);
        EXPECT_EQ(reply->retry, c.retry);
    }
}

TEST(ParseReply, KeepsEveryFieldOfAnAcceptedReply) {
    // Uses values that differ from the usual ones and sit at the edge of what is allowed: an
    // integer 0 as confidence, 65,536 tokens, and both times only one second ahead. A field that
    // was dropped or filled with a default would show in the comparison below.
    const std::string bytes = fmt::format(
        R"({{"version":2,"identity":"{}","category":{{"unknown":null}},"confidence":0,"expiresAt":{},"source":"abstained","inputTokens":65536,"retry":{{"reason":"lookup_only","scope":"account","retryAt":{}}}}})",
        kIdentity, kNow + 1, kNow + 1);
    const auto reply = classification::parse_reply(bytes, kIdentity, kNow);
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(*reply, (ClassificationReply{.decision = {.version = 1,
                                                        .identity = kIdentity,
                                                        .category = Category::unknown,
                                                        .confidence = 0.0,
                                                        .expires_at = kNow + 1,
                                                        .source = "abstained",
                                                        .input_tokens = 65'536},
                                           .retry = Retry{IdentificationState::lookup_only,
                                                          RetryScope::account, kNow + 1}}));
}

TEST(ClassificationDocument, MetadataFirstWithEveryMemberInOrder) {
    application_metadata::Metadata metadata;
    metadata.executable = "game.exe";
    metadata.product = "Game";
    metadata.app_version = "1.0.2";
    // The identifier and the description are set only to show that neither is sent: no member of
    // the expected text carries them, and bundleId stays null.
    metadata.identifier = "local-file-id";
    metadata.description = "The Game";
    // Compares the dumped text, so the order of members counts. A plain nlohmann::json object
    // sorts its keys and would put appVersion first, so the document needs a type that keeps
    // insertion order. Absent values are written as null, not left out.
    EXPECT_EQ(
        classification::classification_document(metadata, std::nullopt).dump(),
        R"({"metadata":{"version":1,"platform":"windows","executable":"game.exe","product":"Game","publisher":null,"bundleId":null,"appVersion":"1.0.2"},"steamAppId":null})");
    EXPECT_EQ(
        classification::classification_document(metadata, 4'294'967'295u).dump(),
        R"({"metadata":{"version":1,"platform":"windows","executable":"game.exe","product":"Game","publisher":null,"bundleId":null,"appVersion":"1.0.2"},"steamAppId":4294967295})");
}

}  // namespace records_test
}  // namespace
