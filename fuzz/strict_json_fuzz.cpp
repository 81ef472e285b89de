// Feeds arbitrary bytes to the strict reader under every record shape it
// knows (nested arrays of records, lenient sections, strict records with
// enumerations, a record holding itself, untagged variants). Beyond not crashing, whatever it
// accepts must be JSON that nlohmann accepts too, and writing the value and
// reading it back must give the same text again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "native-core/base/strict_json.hpp"

namespace {

using strict_json::Presence;
using strict_json::Record;
using strict_json::Tag;

struct Entry {
    std::string id;
    std::uint64_t start = 0;
    double minutes = 0;
    std::uint8_t small = 0;
    std::int32_t delta = 0;
};

struct Page {
    std::vector<Entry> entries;
    std::uint32_t total = 0;
    std::optional<std::uint64_t> cursor;
};

Record<Entry> json_record(Tag<Entry>) {
    return Record<Entry>("Entry")
        .field("id", &Entry::id)
        .field("start", &Entry::start)
        .field("minutes", &Entry::minutes)
        .field("small", &Entry::small)
        .field("delta", &Entry::delta);
}

Record<Page> json_record(Tag<Page>) {
    return Record<Page>("Page")
        .field("entries", &Page::entries)
        .field("total", &Page::total)
        .field("cursor", &Page::cursor);
}

struct Auth {
    std::uint32_t version = 0;
    bool google = false;
};

struct Config {
    std::string min_version;
    bool email = false;
    std::optional<Auth> auth;
    std::optional<std::vector<Page>> pages;
};

Record<Auth> json_record(Tag<Auth>) {
    return Record<Auth>("Auth").field("version", &Auth::version).field("google", &Auth::google);
}

Record<Config> json_record(Tag<Config>) {
    return Record<Config>("Config", {.array_form = strict_json::ArrayForm::trailing_optional})
        .field("minVersion", &Config::min_version)
        .field("email", &Config::email)
        .field("auth", &Config::auth, Presence::lenient)
        .field("pages", &Config::pages, Presence::lenient);
}

enum class Category : std::uint8_t { game, other };
enum class Scope : std::int16_t { account = -1, global = 7 };

strict_json::Enum<Category> json_enum(Tag<Category>) {
    return {{Category::game, "game"}, {Category::other, "other"}};
}

strict_json::Enum<Scope> json_enum(Tag<Scope>) {
    return {{Scope::account, "account"}, {Scope::global, "global"}};
}

struct Retry {
    Scope scope = Scope::account;
    std::uint64_t at = 0;
};

struct Verdict {
    std::uint8_t version = 0;
    Category category = Category::other;
    double confidence = 0;
    std::optional<Retry> retry;
    std::vector<Category> tags;
};

constexpr strict_json::RecordRules strict{.unknown_keys = strict_json::UnknownKeys::refuse};

Record<Retry> json_record(Tag<Retry>) {
    return Record<Retry>("Retry", strict).field("scope", &Retry::scope).field("at", &Retry::at);
}

Record<Verdict> json_record(Tag<Verdict>) {
    return Record<Verdict>("Verdict", strict)
        .field("version", &Verdict::version)
        .field("category", &Verdict::category)
        .field("confidence", &Verdict::confidence)
        .field("retry", &Verdict::retry)
        .field("tags", &Verdict::tags, Presence::optional);
}

struct Node {
    std::optional<std::string> note;
    std::vector<Node> children;
    std::optional<std::int64_t> weight;
};

Record<Node> json_record(Tag<Node>) {
    return Record<Node>("Node", {.array_form = strict_json::ArrayForm::refused})
        .field("note", &Node::note, Presence::required)
        .field("children", &Node::children, Presence::optional)
        .field("weight", &Node::weight);
}

// Untagged variants: records told apart by their keys, scalars by their
// tokens, and a lenient one with an array alternative. The alternatives are
// chosen so that a written value reads back as the same alternative.
struct Holder {
    std::variant<Auth, Entry, std::string, std::uint8_t, double> either;
    std::optional<std::variant<std::vector<Auth>, Category>> maybe;
};

Record<Holder> json_record(Tag<Holder>) {
    return Record<Holder>("Holder")
        .field("either", &Holder::either)
        .field("maybe", &Holder::maybe, Presence::lenient);
}

constexpr strict_json::Limits limits{.max_bytes = 65536, .max_depth = 32};

template <class T>
void check(std::string_view text) {
    const auto value = strict_json::read<T>(text, limits);
    if (!value)
        return;
    if (!nlohmann::json::accept(text))
        std::abort();
    const std::string written = strict_json::write(*value);
    const auto again = strict_json::read<T>(written, {.max_bytes = written.size()});
    if (!again || strict_json::write(*again) != written)
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    check<Page>(text);
    check<Config>(text);
    check<Verdict>(text);
    check<Node>(text);
    check<Holder>(text);
    check<std::variant<Page, Node>>(text);
    check<std::vector<std::optional<double>>>(text);
    return 0;
}
