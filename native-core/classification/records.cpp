/*
 * Defines the text and JSON forms of classification values and decides whether a decision may be
 * relied on. Text lookup, parsing and the JSON enums draw on one table per type, so the forms
 * cannot drift apart. A service reply is read as a Decision first and as a ReplyV2 second; either
 * way the outcome must satisfy Decision::is_usable, the same test planning applies to cached
 * decisions. App id parsing and its canonical check serve catalog matches.
 */
#include "native-core/classification/records.hpp"

#include <array>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <utility>

#include "native-core/application_metadata/metadata.hpp"
#include "native-core/backend.hpp"

namespace classification {

namespace {

// A new enumerator needs a row here: without one text_of returns an empty text and value_of
// refuses its name.
constexpr std::array<std::pair<Category, std::string_view>, 5> kCategoryTexts{{
    {Category::game, "game"},
    {Category::launcher, "launcher"},
    {Category::host, "host"},
    {Category::other, "other"},
    {Category::unknown, "unknown"},
}};

constexpr std::array<std::pair<IdentificationState, std::string_view>, 6> kStateTexts{{
    {IdentificationState::inference_paused, "inference_paused"},
    {IdentificationState::lookup_paused, "lookup_paused"},
    {IdentificationState::identifying, "identifying"},
    {IdentificationState::provider_unavailable, "provider_unavailable"},
    {IdentificationState::uncertain, "uncertain"},
    {IdentificationState::lookup_only, "lookup_only"},
}};

constexpr std::array<std::pair<RetryScope, std::string_view>, 3> kScopeTexts{{
    {RetryScope::account, "account"},
    {RetryScope::global, "global"},
    {RetryScope::identity, "identity"},
}};

// The sources of inferred answers that recognition believes.
constexpr std::array<std::string_view, 4> kInferredSources{"offline", "inference", "abstained",
                                                           "shared_cache"};

template <class E, std::size_t N>
std::string_view text_of(const std::array<std::pair<E, std::string_view>, N>& texts, E value) {
    for (const auto& [candidate, text] : texts) {
        if (candidate == value)
            return text;
    }
    return {};
}

template <class E, std::size_t N>
base::Result<E> value_of(const std::array<std::pair<E, std::string_view>, N>& texts,
                         std::string_view text, std::string_view name) {
    for (const auto& [value, candidate] : texts) {
        if (candidate == text)
            return value;
    }
    return base::fail("unknown variant of " + std::string(name));
}

template <class E, std::size_t N>
strict_json::Enum<E> describe(const std::array<std::pair<E, std::string_view>, N>& texts) {
    strict_json::Enum<E> out{};
    for (const auto& [value, text] : texts)
        out.entries.push_back({std::string(text), static_cast<std::uint64_t>(value)});
    return out;
}

// Refusing unknown keys makes an object with a retry key fail as a Decision, which sends
// parse_reply on to ReplyV2.
constexpr strict_json::RecordRules kReplyRules{.unknown_keys = strict_json::UnknownKeys::refuse,
                                               .array_form = strict_json::ArrayForm::exact};

// now + kMaxAheadSecs, held at the largest value instead of wrapping.
std::uint64_t latest_allowed(std::uint64_t now) {
    constexpr std::uint64_t largest = std::numeric_limits<std::uint64_t>::max();
    // The comparison is made before adding, because a wrapped sum would be small and make valid
    // expiries look too far ahead.
    return now > largest - kMaxAheadSecs ? largest : now + kMaxAheadSecs;
}

bool is_inferred_source(std::string_view source) {
    for (const std::string_view accepted : kInferredSources) {
        if (source == accepted)
            return true;
    }
    return false;
}

base::Result<ClassificationReply> invalid() {
    return base::fail(std::string(kReplyInvalid));
}

}  // namespace

std::string_view category_text(Category category) {
    return text_of(kCategoryTexts, category);
}

std::string_view identification_state_text(IdentificationState state) {
    return text_of(kStateTexts, state);
}

std::string_view retry_scope_text(RetryScope scope) {
    return text_of(kScopeTexts, scope);
}

base::Result<Category> parse_category_text(std::string_view text) {
    return value_of(kCategoryTexts, text, "Category");
}

base::Result<IdentificationState> parse_identification_state_text(std::string_view text) {
    return value_of(kStateTexts, text, "IdentificationState");
}

strict_json::Enum<Category> json_enum(strict_json::Tag<Category>) {
    return describe(kCategoryTexts);
}

strict_json::Enum<IdentificationState> json_enum(strict_json::Tag<IdentificationState>) {
    return describe(kStateTexts);
}

strict_json::Enum<RetryScope> json_enum(strict_json::Tag<RetryScope>) {
    return describe(kScopeTexts);
}

// The order of the fields is their position in the array form, so moving one changes which value
// it reads.
strict_json::Record<Decision> json_record(strict_json::Tag<Decision>) {
    return strict_json::Record<Decision>("Decision", kReplyRules)
        .field("version", &Decision::version)
        .field("identity", &Decision::identity)
        .field("category", &Decision::category)
        .field("confidence", &Decision::confidence)
        .field("expiresAt", &Decision::expires_at)
        .field("source", &Decision::source)
        .field("inputTokens", &Decision::input_tokens);
}

strict_json::Record<Retry> json_record(strict_json::Tag<Retry>) {
    return strict_json::Record<Retry>("Retry", kReplyRules)
        .field("reason", &Retry::reason)
        .field("scope", &Retry::scope)
        .field("retryAt", &Retry::retry_at);
}

strict_json::Record<ReplyV2> json_record(strict_json::Tag<ReplyV2>) {
    // In the array form "retry" takes the eighth place, as null when there
    // is none; in the object form it may be left out.
    return strict_json::Record<ReplyV2>("ReplyV2", kReplyRules)
        .field("version", &ReplyV2::version)
        .field("identity", &ReplyV2::identity)
        .field("category", &ReplyV2::category)
        .field("confidence", &ReplyV2::confidence)
        .field("expiresAt", &ReplyV2::expires_at)
        .field("source", &ReplyV2::source)
        .field("inputTokens", &ReplyV2::input_tokens)
        .field("retry", &ReplyV2::retry, strict_json::Presence::optional);
}

bool Decision::is_catalog_match() const {
    // Exactly four parts when split at every colon.
    std::array<std::string_view, 4> parts;
    std::string_view rest = source;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const auto colon = rest.find(':');
        const bool last = i + 1 == parts.size();
        // A colon must follow each of the first three parts and none the last.
        // catalog_match:steam:123:v1 passes, the same without :v1 fails at the third part for lack
        // of a colon, and one with a further :x fails at the fourth.
        if ((colon == std::string_view::npos) != last)
            return false;
        parts[i] = rest.substr(0, colon);
        rest = last ? std::string_view{} : rest.substr(colon + 1);
    }
    // The id needs its canonical spelling: 123 is accepted, while 0123, +123 and 0 are not. A
    // match carries no confidence or token count, so a value other than zero in either refuses it.
    return (parts[0] == "catalog_match" || parts[0] == "shared_catalog") && parts[1] == "steam" &&
           is_canonical_app_id(parse_app_id(parts[2]), parts[2]) && parts[3] == "v1" &&
           category == Category::game && confidence == 0.0 && input_tokens == 0;
}

bool Decision::is_usable(std::string_view expected_identity, std::uint64_t now) const {
    if (version != 1 || identity != expected_identity)
        return false;
    // NaN is false in both range comparisons and would slip through without isfinite.
    if (!std::isfinite(confidence) || confidence < 0.0 || confidence > 1.0)
        return false;
    // An expiry equal to now is already refused. The upper bound keeps a wildly wrong time from
    // holding an answer for good.
    if (now >= expires_at || expires_at > latest_allowed(now))
        return false;
    if (input_tokens > kMaxInputTokens)
        return false;
    // This has to precede the source test, as a catalog source is not in kInferredSources and
    // would be refused there.
    if (is_catalog_match())
        return true;
    if (!is_inferred_source(source))
        return false;
    switch (category) {
        case Category::game:
            return confidence >= kGameConfidence;
        case Category::launcher:
        case Category::host:
        case Category::other:
            return confidence >= kOtherConfidence;
        // An unknown answer makes no claim, so no confidence is required beyond the range check
        // above.
        case Category::unknown:
            return true;
    }
    return false;
}

base::Result<ClassificationReply> parse_reply(std::string_view bytes, std::string_view identity,
                                              std::uint64_t now) {
    ClassificationReply reply;
    // A failed first reading is not yet an error: the same bytes are read again as ReplyV2, and a
    // failure there ends the parse.
    if (auto decision = strict_json::read<Decision>(bytes, backend::kReplyJsonLimits)) {
        reply.decision = std::move(*decision);
    } else {
        auto second = strict_json::read<ReplyV2>(bytes, backend::kReplyJsonLimits);
        if (!second || second->version != 2)
            return invalid();
        // Version 1 is written in place of 2 because is_usable accepts no other.
        reply.decision = Decision{.version = 1,
                                  .identity = std::move(second->identity),
                                  .category = second->category,
                                  .confidence = second->confidence,
                                  .expires_at = second->expires_at,
                                  .source = std::move(second->source),
                                  .input_tokens = second->input_tokens};
        reply.retry = second->retry;
    }
    if (!reply.decision.is_usable(identity, now))
        return invalid();
    // A retry time outside the window refuses the whole reply, even when its decision is usable.
    if (reply.retry &&
        (reply.retry->retry_at <= now || reply.retry->retry_at > latest_allowed(now)))
        return invalid();
    return reply;
}

// Accepts one leading plus and leading zeros, so +007 gives 7; is_canonical_app_id is what rejects
// such spellings.
std::optional<std::uint32_t> parse_app_id(std::string_view text) {
    if (text.starts_with('+'))
        text.remove_prefix(1);
    if (text.empty())
        return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        // value is at most 4,294,967,295 before this step, so ten times it plus nine fits in 64
        // bits and the range test below sees the true number. The text 4294967296 gives nothing.
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        if (value > std::numeric_limits<std::uint32_t>::max())
            return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

// Writing the number back and comparing it with the text finds extra signs and zeros.
bool is_canonical_app_id(std::optional<std::uint32_t> parsed, std::string_view text) {
    return parsed && *parsed != 0 && std::to_string(*parsed) == text;
}

// The ordered type keeps metadata ahead of steamAppId in the output, and an absent id is written
// as null instead of being left out.
nlohmann::ordered_json classification_document(const application_metadata::Metadata& metadata,
                                               std::optional<std::uint32_t> steam_app_id) {
    nlohmann::ordered_json document = nlohmann::ordered_json::object();
    document["metadata"] = metadata.serialize();
    document["steamAppId"] = steam_app_id ? nlohmann::ordered_json(*steam_app_id) : nullptr;
    return document;
}

}  // namespace classification
