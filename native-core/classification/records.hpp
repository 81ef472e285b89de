// What travels between game recognition and the service's classifier: the
// three one-byte enumerations of recognition with their wire texts, the
// classification document sent about one application, the two reply forms
// the service may answer with, and the rules by which a cached or received
// `Decision` is believed.
//
// `parse_reply` is the only way a service answer reaches the recognition
// state: whatever was wrong with a reply, the caller sees one sentence,
// kReplyInvalid, and nothing of the reply is used.
//
// Callers: the classification pass (document, replies), planning and the
// recognition persistence (`Decision::is_usable`), evidence
// (`Decision::is_catalog_match`). Everything here is pure and may run on
// any thread; no locks.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "native-core/base/result.hpp"
#include "native-core/base/strict_json.hpp"

namespace application_metadata {
struct Metadata;
}

namespace classification {

// What an application is. Stored and sent as its lower-case text.
enum class Category : std::uint8_t { game = 0, launcher = 1, host = 2, other = 3, unknown = 4 };

// Why the service asks the client to wait.
enum class IdentificationState : std::uint8_t {
    inference_paused = 0,
    lookup_paused = 1,
    identifying = 2,
    provider_unavailable = 3,
    uncertain = 4,
    lookup_only = 5,
};

// Whom a wait applies to.
enum class RetryScope : std::uint8_t { account = 0, global = 1, identity = 2 };

std::string_view category_text(Category category);
std::string_view identification_state_text(IdentificationState state);
std::string_view retry_scope_text(RetryScope scope);

// The value of one of the texts above, compared byte for byte; any other
// text is an unknown variant.
base::Result<Category> parse_category_text(std::string_view text);
base::Result<IdentificationState> parse_identification_state_text(std::string_view text);

inline constexpr std::string_view kReplyInvalid = "Classification response invalid.";

// How far ahead a decision's expiry or a retry time may lie: 30 days and
// two minutes of clock skew.
inline constexpr std::uint64_t kMaxAheadSecs = 2'592'120;
// The most input a believed decision may have cost the service.
inline constexpr std::uint64_t kMaxInputTokens = 65'536;
// Least confidence for a game, and for a launcher, host or other.
inline constexpr double kGameConfidence = 0.7;
inline constexpr double kOtherConfidence = 0.9;

// One answer of the service about one application identity, as received,
// cached and stored.
struct Decision {
    std::uint8_t version = 1;
    std::string identity;
    Category category = Category::unknown;
    double confidence = 0.0;
    std::uint64_t expires_at = 0;  // Unix seconds
    std::string source;
    std::uint64_t input_tokens = 0;

    // Believed for `identity` at `now` (Unix seconds): version 1, the same
    // identity byte for byte, a finite confidence in 0..1, now < expiry <=
    // now + kMaxAheadSecs, at most kMaxInputTokens, and either a catalog
    // match or an inferred answer from a known source that is confident
    // enough for its category.
    bool is_usable(std::string_view identity, std::uint64_t now) const;

    // An answer taken from the Steam application catalog rather than
    // inferred: source "catalog_match:steam:<app id>:v1" or
    // "shared_catalog:steam:<app id>:v1" with a canonical app id, category
    // game, confidence 0 and no tokens.
    bool is_catalog_match() const;

    // Confidences compare as doubles: a NaN never equals anything.
    friend bool operator==(const Decision&, const Decision&) = default;
};

// A request to wait before asking about the application again.
struct Retry {
    IdentificationState reason = IdentificationState::identifying;
    RetryScope scope = RetryScope::identity;
    std::uint64_t retry_at = 0;  // Unix seconds

    friend bool operator==(const Retry&, const Retry&) = default;
};

// The second reply form: a decision whose version is 2, with an optional
// retry request ("retry" may be null or left out).
struct ReplyV2 {
    std::uint8_t version = 2;
    std::string identity;
    Category category = Category::unknown;
    double confidence = 0.0;
    std::uint64_t expires_at = 0;
    std::string source;
    std::uint64_t input_tokens = 0;
    std::optional<Retry> retry;
};

// A reply that recognition believes: a usable version-1 decision and, when
// the service asked for one, a wait.
struct ClassificationReply {
    Decision decision;
    std::optional<Retry> retry;

    friend bool operator==(const ClassificationReply&, const ClassificationReply&) = default;
};

// Reads reply bytes about `identity` at `now`: a `Decision`, else a
// `ReplyV2` of version 2 (turned into a version-1 decision). The decision
// must be usable and a retry time must lie in (now, now + kMaxAheadSecs].
// Every failure is kReplyInvalid.
base::Result<ClassificationReply> parse_reply(std::string_view bytes, std::string_view identity,
                                              std::uint64_t now);

// The unsigned 32-bit decimal value of `text`, one leading "+" allowed;
// nothing for empty text, any other character, or overflow.
std::optional<std::uint32_t> parse_app_id(std::string_view text);

// True when `parsed` is a value other than 0 whose decimal form is exactly
// `text` (no sign, no leading zeros).
bool is_canonical_app_id(std::optional<std::uint32_t> parsed, std::string_view text);

// The document sent to the service about one application: "metadata" (the
// serialised record) then "steamAppId" (the app id, or null), in that order.
nlohmann::ordered_json classification_document(const application_metadata::Metadata& metadata,
                                               std::optional<std::uint32_t> steam_app_id);

// The JSON descriptions of the reply records: unknown members refused, the
// exact array form accepted.
strict_json::Enum<Category> json_enum(strict_json::Tag<Category>);
strict_json::Enum<IdentificationState> json_enum(strict_json::Tag<IdentificationState>);
strict_json::Enum<RetryScope> json_enum(strict_json::Tag<RetryScope>);
strict_json::Record<Decision> json_record(strict_json::Tag<Decision>);
strict_json::Record<Retry> json_record(strict_json::Tag<Retry>);
strict_json::Record<ReplyV2> json_record(strict_json::Tag<ReplyV2>);

}  // namespace classification
