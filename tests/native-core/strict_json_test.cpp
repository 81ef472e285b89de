/*
 * Checks a strict JSON reader and its writer against small record types whose fields are declared
 * by `json_record` functions and whose enumeration texts come from `json_enum`. The table-driven
 * tests read a text into a type, write the value back and compare the result as text, so one
 * string stands for either the value or the error. The record descriptions serve both directions:
 * they name the keys to look for, and their order is the order of the output and of the array
 * form. Further tests cover the size and depth caps, reading without an outer record, records that
 * exist only as arrays, and the writer used directly.
 */
#include "native-core/base/strict_json.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace {
namespace strict_json_test {

// A page of a listing: nested records, an array of them, 64-bit cursors and
// a nullable value. Default rules: unknown keys skipped, exact array form.
struct Workout {
    std::string uuid;
    std::uint64_t start_ts = 0;
    // An integer token is accepted for a double, but the value is written back as a fraction: `30`
    // in the input becomes `30.0` in the output.
    double minutes = 0;
    std::uint32_t matches = 0;
};

struct Page {
    std::vector<Workout> workouts;
    std::uint32_t total = 0;
    // The optional type alone makes the key optional in the object form. A missing key and a
    // `null` give the same empty value, and both are written back as `"nextCursor":null`, so the
    // output can hold a key that the input lacked.
    std::optional<std::uint64_t> next_cursor;
};

// The tag argument carries no data; it selects the overload for one type. Its template argument
// also lets a template in the header find this function by argument-dependent lookup, so the
// function has to stay in the namespace of the type it describes.
strict_json::Record<Workout> json_record(strict_json::Tag<Workout>) {
    // The order of the `field` calls is part of the format. The array form has no keys, so
    // `["a",1,30,3]` is read by position as uuid, startTs, minutes and matches. Swapping two calls
    // would change which value goes where, and also the key order of the output.
    return strict_json::Record<Workout>("Workout")
        .field("uuid", &Workout::uuid)
        .field("startTs", &Workout::start_ts)
        .field("minutes", &Workout::minutes)
        .field("matches", &Workout::matches);
}

strict_json::Record<Page> json_record(strict_json::Tag<Page>) {
    // Without extra rules the array form must hold a value for each field, even an optional one:
    // `[[],0]` is refused because three elements are expected, while `[[],0,null]` has the right
    // count. In the object form `nextCursor` may simply be left out.
    return strict_json::Record<Page>("Page")
        .field("workouts", &Page::workouts)
        .field("total", &Page::total)
        .field("nextCursor", &Page::next_cursor);
}

// A configuration with lenient sections: a section that fails to read is
// absent and the rest is still read. Trailing values of the array form may
// be left off; the sections themselves must be exact.
struct Auth {
    // All three fields are required, so `{"version":1}` fails as an `Auth`. Inside `Config` that
    // failure only empties the `auth` section.
    std::uint32_t version = 0;
    bool google = false;
    bool riot = false;
};

struct Capability {
    std::uint32_t version = 0;
};

struct Config {
    std::string min_version;
    bool email = false;
    // An empty optional stands for three inputs at once: the key is missing, its value is `null`,
    // or its value could not be read as an `Auth`. Whoever uses the value can't tell these apart.
    std::optional<Auth> auth;
    std::optional<Capability> uploads;
    // The whole list is one lenient value. In `[{"version":1},{"version":1.5}]` the second entry
    // fails, and the first is dropped with it: the result is an absent list, not a shorter one.
    std::optional<std::vector<Capability>> extras;
};

strict_json::Record<Auth> json_record(strict_json::Tag<Auth>) {
    return strict_json::Record<Auth>("Auth")
        .field("version", &Auth::version)
        .field("google", &Auth::google)
        .field("riot", &Auth::riot);
}

strict_json::Record<Capability> json_record(strict_json::Tag<Capability>) {
    return strict_json::Record<Capability>("Capability").field("version", &Capability::version);
}

// Lenience covers a well-formed value that doesn't fit its type, and nothing more. A trailing
// comma inside `auth` still fails the whole text as invalid JSON, and `auth` given twice is an
// error of `Config` itself, even when both values are `null`.
strict_json::Record<Config> json_record(strict_json::Tag<Config>) {
    using strict_json::Presence;
    // The first two fields are required and the last three may be left off the end, hence "2 to 5
    // elements" in the error text. `["1",true]` reads with three absent sections, `["1"]` is
    // refused for lacking the boolean, and a sixth value is refused even if it is `null`.
    return strict_json::Record<Config>("Config",
                                       {.array_form = strict_json::ArrayForm::trailing_optional})
        .field("minVersion", &Config::min_version)
        .field("emailEnabled", &Config::email)
        .field("auth", &Config::auth, Presence::lenient)
        .field("uploads", &Config::uploads, Presence::lenient)
        .field("extras", &Config::extras, Presence::lenient);
}

// A reply that refuses unknown keys, with enumerations in both forms.
enum class Category : std::uint8_t { game, launcher, other };
enum class Scope : std::uint8_t { account, global, identity };

strict_json::Enum<Category> json_enum(strict_json::Tag<Category>) {
    // Each text is matched exactly, so `"Game"` is unknown. The same texts serve the object form,
    // where `{"launcher":null}` means the same as `"launcher"`; that object must hold exactly one
    // member and its value must be `null`. Writing uses the plain string form, whichever form was
    // read.
    return strict_json::Enum<Category>{
        {Category::game, "game"}, {Category::launcher, "launcher"}, {Category::other, "other"}};
}

strict_json::Enum<Scope> json_enum(strict_json::Tag<Scope>) {
    return strict_json::Enum<Scope>{
        {Scope::account, "account"}, {Scope::global, "global"}, {Scope::identity, "identity"}};
}

struct Retry {
    Scope scope = Scope::account;
    // Needs the full unsigned 64-bit range: the nested case reads 18446744073709551615 here and
    // expects the same digits back, which a detour through a double would not preserve.
    std::uint64_t retry_at = 0;
};

struct Verdict {
    // A value of 256 is refused as out of range. A plain cast to this type would have turned it
    // into 0.
    std::uint8_t version = 0;
    Category category = Category::other;
    double confidence = 0;
    std::uint64_t expires_at = 0;
    // Optional by its type, so a reply without `retry` reads as empty. It is not lenient: an
    // unknown key inside the nested record fails the whole reply, with `Retry` named in the error.
    std::optional<Retry> retry;
};

// Only the treatment of unknown keys is set here. The array form keeps its default, which is why a
// `Verdict` array with four of its five values is refused although the last one is optional.
constexpr strict_json::RecordRules strict_rules{.unknown_keys = strict_json::UnknownKeys::refuse};

strict_json::Record<Retry> json_record(strict_json::Tag<Retry>) {
    return strict_json::Record<Retry>("Retry", strict_rules)
        .field("scope", &Retry::scope)
        .field("retryAt", &Retry::retry_at);
}

strict_json::Record<Verdict> json_record(strict_json::Tag<Verdict>) {
    // In the array form the values come in this order, as in
    // `[1,"game",0.5,9,[{"account":null},3]]`. The last element is a `Retry` in its own array
    // form, with its enumeration in the object form, so the alternate forms can be nested in one
    // another.
    return strict_json::Record<Verdict>("Verdict", strict_rules)
        .field("version", &Verdict::version)
        .field("category", &Verdict::category)
        .field("confidence", &Verdict::confidence)
        .field("expiresAt", &Verdict::expires_at)
        .field("retry", &Verdict::retry);
}

// One optional field per number type, to probe each range on its own.
struct Numbers {
    // Being optional, the other fields need no value in an input that names just one. They appear
    // as `null` in the expected output, which also shows that reading one field leaves the rest
    // alone.
    std::optional<std::uint8_t> u8;
    // The spelling of the token matters, not just its value: `5.0` is refused as a fraction
    // although it equals 5. `-0` is an integer token of value zero and is accepted, while `-1`
    // gets its own error for a negative number.
    std::optional<std::uint32_t> u32;
    // The largest value, 18446744073709551615, must come back digit for digit. A double holds 53
    // significant bits, so integers have to be read as integers and not converted from a
    // floating-point result.
    std::optional<std::uint64_t> u64;
    // Both ends are tested together with their neighbours: -128 is read, -129 and 128 are refused.
    // The negative side reaches one further than the positive side, so a check on the magnitude
    // alone would get one end wrong.
    std::optional<std::int8_t> i8;
    std::optional<std::int64_t> i64;
    // Integers too large for exact storage are rounded, not refused: 18446744073709551615 becomes
    // 2^64 and is written as 18446744073709551616.0. A number beyond the range of a double, such
    // as `1e999`, is an error and does not turn into infinity.
    std::optional<double> f64;
};

strict_json::Record<Numbers> json_record(strict_json::Tag<Numbers>) {
    // With the array form refused, `[1]` is reported as a wrong type, with "found an array", and
    // not as an array of the wrong length.
    return strict_json::Record<Numbers>("Numbers", {.array_form = strict_json::ArrayForm::refused})
        .field("u8", &Numbers::u8)
        .field("u32", &Numbers::u32)
        .field("u64", &Numbers::u64)
        .field("i8", &Numbers::i8)
        .field("i64", &Numbers::i64)
        .field("f64", &Numbers::f64);
}

// Presence other than by type, and a record that holds arrays of itself.
struct Node {
    // The key is optional although the type is not, so the initializer decides the value when the
    // key is missing: `{"note":null}` is written back with `"on":true`. Changing this default
    // changes those results.
    bool on = true;
    // The reverse of a plain optional field: `null` is a valid value, but the key has to be there.
    // `{"on":false}` fails for the missing `note`.
    std::optional<std::string> note;
    // `Node` is still incomplete at this point. `std::vector` allows that for a member
    // declaration, whereas a direct `Node` member would not compile.
    std::vector<Node> children;
};

strict_json::Record<Node> json_record(strict_json::Tag<Node>) {
    using strict_json::Presence;
    return strict_json::Record<Node>("Node")
        .field("on", &Node::on, Presence::optional)
        .field("note", &Node::note, Presence::required)
        .field("children", &Node::children, Presence::optional);
}

// An untagged either-form value: records told apart only by their keys,
// tried in declaration order, and a lenient field of scalar or array forms.
struct Cookie {
    std::string value;
    std::int64_t expires_at = 0;
};

struct Token {
    // This key is what separates the type from `Cookie`. A text with `token` but no `value` fails
    // as a `Cookie` for a missing required key, and the next alternative is then tried on the same
    // value.
    std::string token;
    std::int64_t expires_at = 0;
};

struct Label {
    std::string value;
    // `Label` has the same two keys as `Cookie` and differs only in the type of this one.
    // `{"value":"kept","expires_at":"never"}` therefore fails as a `Cookie` after its first field
    // was read, and the later try must see the value from its beginning.
    std::string expires_at;
};

struct Saved {
    // The order of the alternatives decides between overlapping forms. An object with `value`,
    // `token` and `expires_at` fits both `Cookie` and `Token`, and `Cookie` wins by coming first;
    // its output then drops `token`. With `value` given twice, `Cookie` is refused for the
    // duplicate key and `Token`, which skips `value` as unknown, takes it.
    std::variant<Cookie, Token, Label> credential;
    // An integer goes to the first alternative, a string to the second, an array to the third. 300
    // doesn't fit a u8 and is neither of the others, so no alternative matches; as the field is
    // lenient, the result is an absent tag and not an error.
    std::optional<std::variant<std::uint8_t, std::string, std::vector<std::uint8_t>>> tag;
};

strict_json::Record<Cookie> json_record(strict_json::Tag<Cookie>) {
    // Unknown keys are skipped here by default, which makes overlapping objects possible: extra
    // keys do not stop an alternative from matching. Refusing them would change which alternative
    // is chosen for an object that carries both `value` and `token`.
    return strict_json::Record<Cookie>("Cookie")
        .field("value", &Cookie::value)
        .field("expires_at", &Cookie::expires_at);
}

strict_json::Record<Token> json_record(strict_json::Tag<Token>) {
    return strict_json::Record<Token>("Token")
        .field("token", &Token::token)
        .field("expires_at", &Token::expires_at);
}

strict_json::Record<Label> json_record(strict_json::Tag<Label>) {
    return strict_json::Record<Label>("Label")
        .field("value", &Label::value)
        .field("expires_at", &Label::expires_at);
}

strict_json::Record<Saved> json_record(strict_json::Tag<Saved>) {
    return strict_json::Record<Saved>("Saved")
        .field("credential", &Saved::credential)
        .field("tag", &Saved::tag, strict_json::Presence::lenient);
}

// Objects whose keys are data: a map of counts and a lenient map of lists.
struct Tally {
    std::map<std::string, std::uint32_t> counts;
    // The same duplicate key that fails `counts` only makes this field absent, because the field
    // is lenient. The remaining keys of the object are still read afterwards, so `counts` may
    // follow a failed `lists`.
    std::optional<std::map<std::string, std::vector<std::uint8_t>>> lists;
};

strict_json::Record<Tally> json_record(strict_json::Tag<Tally>) {
    return strict_json::Record<Tally>("Tally")
        .field("counts", &Tally::counts)
        .field("lists", &Tally::lists, strict_json::Presence::lenient);
}

// What a reader makes of the text: the value written back, or the reason.
template <class T>
std::string outcome(std::string_view text) {
    // The cap leaves ample room for the table's inputs, so no case there fails for its size. The
    // depth limit stays at its default, which the last case of the table relies on when it expects
    // "nested deeper than 64".
    auto value = strict_json::read<T>(text, {.max_bytes = 4096});
    // Writing the value back lets a case check all fields with one string and spares the records
    // an equality operator. The two results can't be confused, since no JSON text begins with
    // `error: `.
    return value ? strict_json::write(*value) : "error: " + value.error();
}

using Outcome = std::string (*)(std::string_view);

struct Case {
    const char* name;
    // Points to an instance of `outcome` for one type. The type is thereby hidden behind a common
    // signature, and cases for different records fit in one table.
    Outcome read;
    // Held as a `std::string` because some inputs contain a NUL byte. Those are built by appending
    // `'\0'` to a string; a plain C string would end there and hide the very text under test.
    std::string input;
    std::string expect;  // the written value, or the start of "error: <reason>"
};

std::vector<Case> cases() {
    const std::string entry = R"({"uuid":"a","startTs":1,"minutes":30,"matches":3})";
    // Differs from `entry` only in `30.0`. The array form of the same entry is expected to give
    // this text too, since `Workout` is written as an object whichever form it was read from.
    const std::string entry_out = R"({"uuid":"a","startTs":1,"minutes":30.0,"matches":3})";
    // A fragment without braces and without `category`, so that each case can put its own category
    // in front and close the object. The keys then arrive in another order than the fields were
    // declared, while the output follows the declaration.
    const std::string verdict = R"("version":1,"confidence":0.5,"expiresAt":9)";
    // Expected errors may stop early, as only their start is compared. In the last case the outer
    // object is level 1, the credential object level 2, and the 63 arrays reach level 65, one
    // above the limit of 64. Those arrays sit under a key that `Cookie` would skip, so skipped
    // values inside a variant have to be counted from the top of the text and not from the start
    // of the variant.
    return {
        // Pages: nesting, unknown keys, duplicates, missing keys, array forms.
        {"page", outcome<Page>, R"({"workouts":[)" + entry + R"(],"total":1,"nextCursor":7})",
         R"({"workouts":[)" + entry_out + R"(],"total":1,"nextCursor":7})"},
        {"unknown keys skipped at every level", outcome<Page>,
         R"({"x":{"a":[1,{"b":null}]},"workouts":[{"more":[[]],"uuid":"a","startTs":1,"minutes":30,"matches":3}],"total":1,"y":"z","y":0})",
         R"({"workouts":[)" + entry_out + R"(],"total":1,"nextCursor":null})"},
        {"null cursor is absent", outcome<Page>, R"({"workouts":[],"total":0,"nextCursor":null})",
         R"({"workouts":[],"total":0,"nextCursor":null})"},
        {"duplicate key with equal values", outcome<Page>, R"({"workouts":[],"total":0,"total":0})",
         R"(error: duplicate key "total" in record Page)"},
        {"duplicate key in a nested record", outcome<Page>,
         R"({"workouts":[{"uuid":"a","uuid":"a","startTs":1,"minutes":30,"matches":3}],"total":1})",
         R"(error: duplicate key "uuid" in record Workout)"},
        {"escaped key is the same key", outcome<Page>,
         R"({"workouts":[],"total":0,"tot\u0061l":0})", R"(error: duplicate key "total")"},
        {"missing key in a nested record", outcome<Page>,
         R"({"workouts":[{"uuid":"a","startTs":1,"minutes":30}],"total":1})",
         R"(error: missing key "matches" in record Workout)"},
        {"array form", outcome<Page>, R"([[["a",1,30,3]],1,null])",
         R"({"workouts":[)" + entry_out + R"(],"total":1,"nextCursor":null})"},
        {"array form of an entry inside the object form", outcome<Page>,
         R"({"workouts":[["a",1,30,3]],"total":1})",
         R"({"workouts":[)" + entry_out + R"(],"total":1,"nextCursor":null})"},
        {"exact array form refuses a short array", outcome<Page>, R"([[],0])",
         "error: expected record Page with 3 elements"},
        {"exact array form refuses a long array", outcome<Page>, R"([[],0,null,1])",
         "error: expected record Page with 3 elements"},
        {"white space after the value", outcome<Page>, "{\"workouts\":[],\"total\":0} \t\r\n",
         R"({"workouts":[],"total":0,"nextCursor":null})"},
        {"trailing text", outcome<Page>, R"({"workouts":[],"total":0} x)",
         "error: text after the value"},
        {"second value", outcome<Page>, R"({"workouts":[],"total":0}{})",
         "error: text after the value"},
        {"empty body", outcome<Page>, "", "error: not valid JSON"},
        {"byte order mark", outcome<Page>, "\xEF\xBB\xBF{\"workouts\":[],\"total\":0}",
         "error: byte order mark"},
        {"NUL byte after the value", outcome<Page>,
         std::string(R"({"workouts":[],"total":0})") + '\0' + "garbage", "error: NUL byte"},
        {"NUL byte inside a string", outcome<Page>,
         std::string(R"({"workouts":[],"total":0,"x":"a)") + '\0' + "b\"}", "error: NUL byte"},
        {"wrong type", outcome<Page>, R"({"workouts":{},"total":0})",
         "error: expected array, found an object"},
        {"null for a required value", outcome<Page>, R"({"workouts":[],"total":null})",
         "error: expected u32, found null"},
        {"record where a scalar is", outcome<Page>, R"({"workouts":[1],"total":1})",
         "error: expected record Workout, found an integer"},

        // Maps: any keys, each once, written back in key order.
        {"map", outcome<Tally>, R"({"counts":{"b":2,"a":1},"lists":{"x":[1],"":[]}})",
         R"({"counts":{"a":1,"b":2},"lists":{"":[],"x":[1]}})"},
        {"empty map", outcome<Tally>, R"({"counts":{}})", R"({"counts":{},"lists":null})"},
        {"array form with a map", outcome<Tally>, R"([{"a":1},null])",
         R"({"counts":{"a":1},"lists":null})"},
        {"duplicate map key", outcome<Tally>, R"({"counts":{"a":1,"b":2,"a":1}})",
         "error: duplicate key in map"},
        {"escaped map key is the same key", outcome<Tally>, R"({"counts":{"a":1,"\u0061":2}})",
         "error: duplicate key in map"},
        {"map value of a wrong type", outcome<Tally>, R"({"counts":{"a":"1"}})",
         "error: expected u32, found a string"},
        {"array for a map", outcome<Tally>, R"({"counts":[]})",
         "error: expected map, found an array"},
        {"scalar for a map", outcome<Tally>, R"({"counts":1})",
         "error: expected map, found an integer"},
        {"lenient map with a duplicate key", outcome<Tally>,
         R"({"lists":{"x":[1],"x":[2]},"counts":{"a":1}})", R"({"counts":{"a":1},"lists":null})"},

        // Numbers: integer tokens told from fractions, full ranges.
        {"5.0 for a u32", outcome<Numbers>, R"({"u32":5.0})",
         "error: expected u32, found a fraction"},
        {"1.0 for a u64", outcome<Numbers>, R"({"u64":1.0})",
         "error: expected u64, found a fraction"},
        {"exponent form for an integer", outcome<Numbers>, R"({"u8":1E2})",
         "error: expected u8, found a fraction"},
        {"u32 max", outcome<Numbers>, R"({"u32":4294967295})",
         R"({"u8":null,"u32":4294967295,"u64":null,"i8":null,"i64":null,"f64":null})"},
        {"u32 max + 1", outcome<Numbers>, R"({"u32":4294967296})",
         "error: integer out of range for u32"},
        {"negative for a u32", outcome<Numbers>, R"({"u32":-1})",
         "error: negative integer for u32"},
        {"minus zero is zero", outcome<Numbers>, R"({"u32":-0})",
         R"({"u8":null,"u32":0,"u64":null,"i8":null,"i64":null,"f64":null})"},
        {"u64 max", outcome<Numbers>, R"({"u64":18446744073709551615})",
         R"({"u8":null,"u32":null,"u64":18446744073709551615,"i8":null,"i64":null,"f64":null})"},
        {"u64 max + 1", outcome<Numbers>, R"({"u64":18446744073709551616})",
         "error: integer out of range for u64"},
        {"u8 256", outcome<Numbers>, R"({"u8":256})", "error: integer out of range for u8"},
        {"i8 bounds", outcome<Numbers>, R"({"i8":-128})",
         R"({"u8":null,"u32":null,"u64":null,"i8":-128,"i64":null,"f64":null})"},
        {"i8 below", outcome<Numbers>, R"({"i8":-129})", "error: integer out of range for i8"},
        {"i8 above", outcome<Numbers>, R"({"i8":128})", "error: integer out of range for i8"},
        {"i64 min", outcome<Numbers>, R"({"i64":-9223372036854775808})",
         R"({"u8":null,"u32":null,"u64":null,"i8":null,"i64":-9223372036854775808,"f64":null})"},
        {"i64 min - 1", outcome<Numbers>, R"({"i64":-9223372036854775809})",
         "error: integer out of range for i64"},
        {"integer for a double", outcome<Numbers>, R"({"f64":18446744073709551615})",
         R"({"u8":null,"u32":null,"u64":null,"i8":null,"i64":null,"f64":18446744073709551616.0})"},
        {"huge exponent", outcome<Numbers>, R"({"f64":1e999})", "error: number out of range"},
        {"huge exponent in a skipped value", outcome<Page>,
         R"({"workouts":[],"total":0,"x":[-1e999]})", "error: number out of range"},
        {"string for a number", outcome<Numbers>, R"({"u8":"1"})",
         "error: expected u8, found a string"},
        {"array form refused", outcome<Numbers>, R"([1])",
         "error: expected record Numbers, found an array"},

        // Text: invalid UTF-8 anywhere is refused, escapes are decoded.
        {"invalid UTF-8 in a value", outcome<Node>, "{\"note\":\"\xC3\x28\"}",
         "error: not valid JSON"},
        {"invalid UTF-8 in a skipped value", outcome<Node>, "{\"x\":\"\xFF\",\"note\":null}",
         "error: not valid JSON"},
        {"invalid UTF-8 in a key", outcome<Node>, "{\"\xC0\xAF\":1,\"note\":null}",
         "error: not valid JSON"},
        {"UTF-8 encoded surrogate", outcome<Node>, "{\"note\":\"\xED\xA0\x80\"}",
         "error: not valid JSON"},
        {"lone surrogate escape", outcome<Node>, R"({"note":"\ud800"})", "error: not valid JSON"},
        {"escapes decoded", outcome<Node>, R"({"note":"\u00e9\ud83d\ude00\n"})",
         "{\"on\":true,\"note\":\"\xC3\xA9\xF0\x9F\x98\x80\\n\",\"children\":[]}"},

        // Presence by rule, and a record nested in itself.
        {"required but nullable", outcome<Node>, R"({"note":null})",
         R"({"on":true,"note":null,"children":[]})"},
        {"required nullable left out", outcome<Node>, R"({"on":false})",
         R"(error: missing key "note" in record Node)"},
        {"recursive record", outcome<Node>,
         R"({"note":"r","children":[{"note":null,"children":[{"note":"leaf","on":false}]}]})",
         R"({"on":true,"note":"r","children":[{"on":true,"note":null,"children":[{"on":false,"note":"leaf","children":[]}]}]})"},

        // Lenient sections: a failure inside makes the section absent.
        {"required keys only", outcome<Config>, R"({"minVersion":"1.2.3","emailEnabled":true})",
         R"({"minVersion":"1.2.3","emailEnabled":true,"auth":null,"uploads":null,"extras":null})"},
        {"sections read", outcome<Config>,
         R"({"minVersion":"1","emailEnabled":false,"auth":{"version":1,"google":true,"riot":false},"uploads":[2],"extras":[{"version":3}]})",
         R"({"minVersion":"1","emailEnabled":false,"auth":{"version":1,"google":true,"riot":false},"uploads":{"version":2},"extras":[{"version":3}]})"},
        {"failing sections are absent", outcome<Config>,
         R"({"auth":{"version":1},"uploads":{"version":-1},"minVersion":"1","extras":[{"version":1},{"version":1.5}],"emailEnabled":true})",
         R"({"minVersion":"1","emailEnabled":true,"auth":null,"uploads":null,"extras":null})"},
        {"rest of a failed section is skipped", outcome<Config>,
         R"({"auth":{"version":"1","google":{"a":[1,[2,{}]]},"riot":true},"uploads":{"version":4},"minVersion":"1","emailEnabled":true})",
         R"({"minVersion":"1","emailEnabled":true,"auth":null,"uploads":{"version":4},"extras":null})"},
        {"section failing deep inside an array", outcome<Config>,
         R"({"extras":[{"version":1},{"version":2,"version":2,"x":[[{}]]},{"version":3}],"uploads":[5],"minVersion":"1","emailEnabled":true})",
         R"({"minVersion":"1","emailEnabled":true,"auth":null,"uploads":{"version":5},"extras":null})"},
        {"section of the wrong type or arity", outcome<Config>,
         R"({"auth":"x","uploads":[1,2],"extras":{},"minVersion":"1","emailEnabled":true})",
         R"({"minVersion":"1","emailEnabled":true,"auth":null,"uploads":null,"extras":null})"},
        {"section null", outcome<Config>, R"({"auth":null,"minVersion":"1","emailEnabled":true})",
         R"({"minVersion":"1","emailEnabled":true,"auth":null,"uploads":null,"extras":null})"},
        {"section key given twice", outcome<Config>,
         R"({"auth":null,"auth":null,"minVersion":"1","emailEnabled":true})",
         R"(error: duplicate key "auth" in record Config)"},
        {"bad JSON inside a section", outcome<Config>,
         R"({"auth":{"version":1,},"minVersion":"1","emailEnabled":true})",
         "error: not valid JSON"},
        {"failure outside the sections", outcome<Config>,
         R"({"auth":null,"minVersion":"1","emailEnabled":"true"})",
         "error: expected boolean, found a string"},
        {"array form leaving off trailing optional values", outcome<Config>, R"(["1",true])",
         R"({"minVersion":"1","emailEnabled":true,"auth":null,"uploads":null,"extras":null})"},
        {"array form with lenient values", outcome<Config>,
         R"(["1",true,[1,true,false],[1,2],[[7]]])",
         R"({"minVersion":"1","emailEnabled":true,"auth":{"version":1,"google":true,"riot":false},"uploads":null,"extras":[{"version":7}]})"},
        {"array form without a required value", outcome<Config>, R"(["1"])",
         "error: expected record Config with 2 to 5 elements"},
        {"array form with too many values", outcome<Config>, R"(["1",true,null,null,null,null])",
         "error: expected record Config with 2 to 5 elements"},

        // Strict replies: unknown keys refused, enumerations in two forms.
        {"reply", outcome<Verdict>, R"({"category":"game",)" + verdict + "}",
         R"({"version":1,"category":"game","confidence":0.5,"expiresAt":9,"retry":null})"},
        {"integer confidence", outcome<Verdict>,
         R"({"version":1,"category":"game","confidence":1,"expiresAt":9})",
         R"({"version":1,"category":"game","confidence":1.0,"expiresAt":9,"retry":null})"},
        {"enumeration as an object", outcome<Verdict>,
         R"({"category":{"launcher":null},)" + verdict + "}",
         R"({"version":1,"category":"launcher","confidence":0.5,"expiresAt":9,"retry":null})"},
        {"enumeration object with a value", outcome<Verdict>,
         R"({"category":{"game":1},)" + verdict + "}",
         "error: an enumeration object holds one member"},
        {"enumeration object with two members", outcome<Verdict>,
         R"({"category":{"game":null,"other":null},)" + verdict + "}",
         "error: an enumeration object holds one member"},
        {"empty enumeration object", outcome<Verdict>, R"({"category":{},)" + verdict + "}",
         "error: an enumeration object holds one member"},
        {"enumeration text is case-sensitive", outcome<Verdict>,
         R"({"category":"Game",)" + verdict + "}", "error: unknown enumeration text"},
        {"enumeration as a number", outcome<Verdict>, R"({"category":0,)" + verdict + "}",
         "error: expected enumeration, found an integer"},
        {"unknown key refused", outcome<Verdict>,
         R"({"category":"game","extra":null,)" + verdict + "}",
         "error: unknown key in record Verdict"},
        {"nested strict record", outcome<Verdict>,
         R"({"category":"other","retry":{"scope":{"identity":null},"retryAt":18446744073709551615},)" +
             verdict + "}",
         R"({"version":1,"category":"other","confidence":0.5,"expiresAt":9,"retry":{"scope":"identity","retryAt":18446744073709551615}})"},
        {"unknown key in a nested strict record", outcome<Verdict>,
         R"({"category":"other","retry":{"scope":"global","retryAt":1,"why":1},)" + verdict + "}",
         "error: unknown key in record Retry"},
        {"u8 version 256", outcome<Verdict>,
         R"({"version":256,"category":"game","confidence":0.5,"expiresAt":9})",
         "error: integer out of range for u8"},
        {"strict array form", outcome<Verdict>, R"([1,"game",0.5,9,[{"account":null},3]])",
         R"({"version":1,"category":"game","confidence":0.5,"expiresAt":9,"retry":{"scope":"account","retryAt":3}})"},
        {"strict array form is exact", outcome<Verdict>, R"([1,"game",0.5,9])",
         "error: expected record Verdict with 5 elements"},

        // Untagged variants: the first alternative that reads the whole value.
        {"first form", outcome<Saved>, R"({"credential":{"value":"v","expires_at":1}})",
         R"({"credential":{"value":"v","expires_at":1},"tag":null})"},
        {"second form, unknown keys skipped", outcome<Saved>,
         R"({"credential":{"token":"t","x":[{"y":null}],"expires_at":-2}})",
         R"({"credential":{"token":"t","expires_at":-2},"tag":null})"},
        {"both forms' keys: the first wins", outcome<Saved>,
         R"({"credential":{"token":"t","value":"v","expires_at":1}})",
         R"({"credential":{"value":"v","expires_at":1},"tag":null})"},
        {"array form of an alternative", outcome<Saved>, R"([["v",1],7])",
         R"({"credential":{"value":"v","expires_at":1},"tag":7})"},
        {"a duplicate key refuses one alternative, not the next", outcome<Saved>,
         R"({"credential":{"value":"v","value":"w","token":"t","expires_at":1}})",
         R"({"credential":{"token":"t","expires_at":1},"tag":null})"},
        {"a failed try leaves the text for the next", outcome<Saved>,
         R"({"credential":{"value":"kept","expires_at":"never"}})",
         R"({"credential":{"value":"kept","expires_at":"never"},"tag":null})"},
        {"no alternative reads the object", outcome<Saved>, R"({"credential":{"value":"v"}})",
         "error: expected one of record Cookie, record Token, record Label, and no alternative "
         "matched"},
        {"no alternative reads the scalar", outcome<Saved>, R"({"credential":"v"})",
         "error: expected one of record Cookie, record Token, record Label, found a string"},
        {"null is no alternative", outcome<Saved>, R"({"credential":null})",
         "error: expected one of record Cookie, record Token, record Label, found null"},
        {"scalar alternatives in order", outcome<Saved>, R"({"credential":["v",1],"tag":"x"})",
         R"({"credential":{"value":"v","expires_at":1},"tag":"x"})"},
        {"array alternative", outcome<Saved>, R"({"credential":["v",1],"tag":[1,2]})",
         R"({"credential":{"value":"v","expires_at":1},"tag":[1,2]})"},
        {"lenient variant that matches nothing", outcome<Saved>,
         R"({"tag":{"a":[1]},"credential":["v",1]})",
         R"({"credential":{"value":"v","expires_at":1},"tag":null})"},
        {"lenient scalar variant out of range", outcome<Saved>,
         R"({"tag":300,"credential":["v",1]})",
         R"({"credential":{"value":"v","expires_at":1},"tag":null})"},
        {"bad JSON inside a variant", outcome<Saved>,
         R"({"credential":{"value":"v","expires_at":1,"x":[1,]}})", "error: not valid JSON"},
        {"a variant's value counts toward the depth", outcome<Saved>,
         R"({"credential":{"value":"v","expires_at":1,"x":)" + std::string(63, '[') +
             std::string(63, ']') + "}}",
         "error: nested deeper than 64"},
    };
}

TEST(StrictJson, ReadsAndRefusesAsTheRecordSays) {
    for (const Case& c : cases()) {
        // Adds the case name to any failure inside this scope. Without it a failed comparison
        // would show two strings but not which entry of the table they belong to.
        SCOPED_TRACE(c.name);
        const std::string got = c.read(c.input);
        // The expected text itself selects the comparison. Errors match by their start, so a case
        // can leave out the tail of a message; written values must match completely, or a missing
        // or extra field would go unnoticed.
        if (c.expect.starts_with("error: ")) {
            EXPECT_THAT(got, testing::StartsWith(c.expect));
        } else {
            EXPECT_EQ(got, c.expect);
        }
    }
}

TEST(StrictJson, SizeCapIsCheckedBeforeParsing) {
    const std::string page = R"({"workouts":[],"total":0})";
    // The limit is inclusive. This text is 25 bytes long and is accepted with a limit of 25, then
    // refused below with a limit of 24.
    EXPECT_TRUE(strict_json::read<Page>(page, {.max_bytes = page.size()}));
    const auto over = strict_json::read<Page>(page, {.max_bytes = page.size() - 1});
    // Ends the test if the read succeeded, so that the next line doesn't ask for the error of a
    // result that holds a value.
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error(), "25 bytes exceed the limit of 24 bytes");
    // Text that is not JSON at all is refused for its size, not its syntax.
    const auto junk = strict_json::read<Page>(std::string(100, '!'), {.max_bytes = 99});
    EXPECT_THAT(junk.error(), testing::HasSubstr("exceed the limit"));
}

TEST(StrictJson, DepthCapCountsSkippedValuesToo) {
    struct DepthCase {
        std::string input;
        std::size_t max_depth;
        bool accepted;
    };
    // The outermost object counts as level 1. With a limit of 4, `x` may therefore hold three
    // nested arrays but not four. In the third entry the innermost array is level 4 under a limit
    // of 3 and also stands where `uuid` is expected; the depth error has to be the one reported.
    // The last entry opens 100000 arrays in a skipped value, which must end in the same plain
    // error.
    const DepthCase depth_cases[] = {
        {R"({"workouts":[],"total":0,"x":[[[]]]})", 4, true},
        {R"({"workouts":[],"total":0,"x":[[[[]]]]})", 4, false},
        {R"({"workouts":[[["a",1,2,3]]],"total":0})", 3, false},
        {R"({"workouts":[["a",1,2,3]],"total":0})", 3, true},
        {R"({"x":)" + std::string(100000, '[') + std::string(100000, ']') + "}", 64, false},
    };
    for (const DepthCase& c : depth_cases) {
        // Shortened because the longest input has over 200000 characters, which would flood the
        // failure message.
        SCOPED_TRACE(c.input.substr(0, 60));
        // The size cap is raised to 1 MiB so that the longest input gets past the size check. With
        // a small cap it would be refused for its length and the depth check would never be
        // reached.
        const auto page =
            strict_json::read<Page>(c.input, {.max_bytes = 1 << 20, .max_depth = c.max_depth});
        EXPECT_EQ(page.has_value(), c.accepted);
        if (!c.accepted) {
            EXPECT_THAT(page.error(), testing::StartsWith("nested deeper than"));
        }
    }
}

TEST(StrictJson, ReadsFieldTypesAtTheTopLevel) {
    const auto list = strict_json::read<std::vector<std::uint16_t>>("[1,65535]", {.max_bytes = 64});
    ASSERT_TRUE(list);
    // The extra parentheses are needed: the preprocessor doesn't treat braces as grouping, so the
    // comma in `{1, 65535}` would otherwise split the macro argument.
    EXPECT_EQ(*list, (std::vector<std::uint16_t>{1, 65535}));
    // One above the largest 16-bit value. The range check applies to the elements of a list just
    // as it does to record fields.
    EXPECT_FALSE(strict_json::read<std::vector<std::uint16_t>>("[65536]", {.max_bytes = 64}));
    const auto category = strict_json::read<Category>(R"({"launcher":null})", {.max_bytes = 64});
    ASSERT_TRUE(category);
    EXPECT_EQ(*category, Category::launcher);
}

// A record that exists only as an array of its values: a pair inside a
// list, whose object form is a wrong type, also inside a lenient field.
struct Pair {
    std::string title;
    std::vector<std::string> names;
};

struct Pairs {
    std::vector<Pair> pairs;
    // In `pairs` an object in place of a `Pair` fails the whole read, while here the same object
    // only leaves the field empty.
    std::optional<Pair> extra;
};

strict_json::Record<Pair> json_record(strict_json::Tag<Pair>) {
    // The rule applies in both directions: a `Pair` is also written as an array, `["A",["x"]]`,
    // and never as an object with keys. The names given here still matter to the maintainer but
    // don't appear in that output; the order of the fields does. Both values are required, so one
    // or three elements are refused.
    return strict_json::Record<Pair>("Pair", {.array_form = strict_json::ArrayForm::only})
        .field("title", &Pair::title)
        .field("names", &Pair::names);
}

strict_json::Record<Pairs> json_record(strict_json::Tag<Pairs>) {
    return strict_json::Record<Pairs>("Pairs")
        .field("pairs", &Pairs::pairs)
        .field("extra", &Pairs::extra, strict_json::Presence::lenient);
}

TEST(StrictJson, ArrayOnlyRecordsRefuseTheirObjectForm) {
    // The round trips here return the same array text for a `Pair`, unlike `Workout`, whose array
    // form comes back as an object. The last case reads a `Pair` directly, so the refusal of the
    // object form does not depend on an enclosing record.
    const Case array_only_cases[] = {
        {"array form, written back as arrays", outcome<Pairs>,
         R"({"pairs":[["A",["a.exe","b.exe"]],["B",[]]]})",
         R"({"pairs":[["A",["a.exe","b.exe"]],["B",[]]],"extra":null})"},
        {"object form is a wrong type", outcome<Pairs>, R"({"pairs":[{"title":"A","names":[]}]})",
         "error: expected record Pair, found an object"},
        {"short array", outcome<Pairs>, R"({"pairs":[["A"]]})",
         "error: expected record Pair with 2 elements"},
        {"long array", outcome<Pairs>, R"({"pairs":[["A",[],1]]})",
         "error: expected record Pair with 2 elements"},
        {"a lenient field swallows the object form", outcome<Pairs>,
         R"({"pairs":[],"extra":{"title":"A","names":[]}})", R"({"pairs":[],"extra":null})"},
        {"a lenient field keeps the array form", outcome<Pairs>,
         R"({"pairs":[],"extra":["A",["x"]]})", R"({"pairs":[],"extra":["A",["x"]]})"},
        {"top level", outcome<Pair>, R"({"title":"A","names":[]})",
         "error: expected record Pair, found an object"},
    };
    for (const Case& c : array_only_cases) {
        SCOPED_TRACE(c.name);
        const std::string got = c.read(c.input);
        if (c.expect.starts_with("error: ")) {
            EXPECT_THAT(got, testing::StartsWith(c.expect));
        } else {
            EXPECT_EQ(got, c.expect);
        }
    }
}

TEST(JsonWriter, WritesExactlyWhatIsAppended) {
    strict_json::Writer out;
    // The calls can be chained because each hands back the writer. The caller supplies only keys,
    // values and matching begin and end calls; colons and commas come from the writer. The empty
    // array and the empty object check that a container without content gets no stray comma, and
    // that the next item after it still gets one.
    out.begin_object()
        .key("type")
        .string("desktop.operations")
        .key("version")
        .number(1)
        .key("device")
        .begin_object()
        .key("platform")
        .string("windows")
        .end_object()
        .key("events")
        .begin_array()
        .begin_object()
        .key("count")
        .number(std::uint32_t{3})
        .key("ok")
        .boolean(false)
        .key("none")
        .null()
        .end_object()
        .begin_array()
        .end_array()
        .end_array()
        .key("a")
        .begin_object()
        .end_object()
        .end_object();
    // `take` is called on an rvalue and hands over the finished text. The writer is not used again
    // after this point.
    EXPECT_EQ(std::move(out).take(),
              R"({"type":"desktop.operations","version":1,"device":{"platform":"windows"},)"
              R"("events":[{"count":3,"ok":false,"none":null},[]],"a":{}})");
}

TEST(JsonWriter, EscapesStringsAndNumbers) {
    struct WriteCase {
        std::string text;
        std::string json;
    };
    // Bytes that are not valid UTF-8 are each replaced by U+FFFD, which is EF BF BD in UTF-8. The
    // cut-off sequence E2 82 thus gives two replacements, and the encoded surrogate ED A0 80 gives
    // three. Valid sequences, the slash and 0x7F pass unchanged. The input with FF is split into
    // two literals because a hex escape takes all hex digits that follow, and the `b` would become
    // part of it.
    const WriteCase strings[] = {
        {"plain / text", R"("plain / text")"},
        {"\"\\\b\f\n\r\t", R"("\"\\\b\f\n\r\t")"},
        {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
        {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\""},
        {"a\xFF"
         "b",
         "\"a\xEF\xBF\xBD"
         "b\""},
        {"\xE2\x82", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
        {"\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
        {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
        {"\xF4\x90\x80\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
    };
    for (const WriteCase& c : strings) {
        // A new writer for each case, so the compared text holds this one string and nothing from
        // the case before.
        strict_json::Writer out;
        out.string(c.text);
        EXPECT_EQ(out.text(), c.json);
        // Whatever was appended, the output reads back as JSON.
        EXPECT_TRUE(strict_json::read<std::string>(out.text(), {.max_bytes = 64}));
    }

    // The parameter is `auto` so that each value reaches the writer with its own type. A fixed
    // parameter type would convert the arguments first, and the narrow, unsigned and
    // floating-point cases would no longer be tested apart.
    const auto number = [](auto value) {
        strict_json::Writer out;
        out.number(value);
        return std::move(out).take();
    };
    // This value has no positive counterpart in its type, so code that negates first and then
    // prints the digits would overflow.
    EXPECT_EQ(number(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808");
    EXPECT_EQ(number(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615");
    // `std::int8_t` is usually a character type, which streams print as a character. The writer
    // must produce the digits.
    EXPECT_EQ(number(std::int8_t{-5}), "-5");
    EXPECT_EQ(number(0.1), "0.1");
    // The `.0` keeps the value recognizable as a fraction. Since the reader tells `5` from `5.0`,
    // dropping it would let a double be read back as an integer.
    EXPECT_EQ(number(5.0), "5.0");
    // Zero keeps its sign, unlike the `-0` read into an unsigned field above, which comes back as
    // `0`.
    EXPECT_EQ(number(-0.0), "-0.0");
    EXPECT_EQ(number(1e300), "1e+300");
    // JSON has no token for NaN or infinity, so both become `null`. The output stays valid JSON,
    // but the original value can't be recovered from it.
    EXPECT_EQ(number(std::nan("")), "null");
    EXPECT_EQ(number(-std::numeric_limits<double>::infinity()), "null");
}

}  // namespace strict_json_test
}  // namespace
