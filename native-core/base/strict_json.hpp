// Strict reading and compact writing of the JSON records that the service
// sends and that the program keeps in small files.
//
// A record is described once, beside its struct, by a `json_record` function
// that argument-dependent lookup finds. Fields are listed in declaration
// order, which is also the order of the record's array form and of written
// output:
//
//     struct Capability { std::uint32_t version = 0; };
//     inline strict_json::Record<Capability> json_record(strict_json::Tag<Capability>) {
//         return strict_json::Record<Capability>("Capability")
//             .field("version", &Capability::version);
//     }
//     base::Result<Capability> read = strict_json::read<Capability>(body, {.max_bytes = 131072});
//     std::string text = strict_json::write(Capability{1});   // {"version":1}
//
// `Record` takes the record's rules as a second argument (unknown keys
// skipped and an exact array form unless it says otherwise) and `field`
// a presence as a third. Name the return type as above: a record that holds
// itself needs it, and it lets the body live in a .cpp. Enumerations are
// described by `json_enum` in the same way, returning
// `strict_json::Enum<E>{{E::game, "game"}, ...}`.
//
// What reading guarantees: the text is at most `max_bytes` long (checked
// before parsing), is valid UTF-8 JSON with nothing but white space after
// the value, and nests no deeper than `max_depth`. A listed key given twice
// is refused; unknown keys are skipped or refused as the record's rules say;
// a required key must be present. Integer fields take integer tokens only
// (`5.0` and `1e2` are fractions), over the field's full range and no
// further ("-0" is zero). A record may also be written as a JSON array of
// its values in declaration order when its rules allow it; a record whose
// rules say `ArrayForm::only` must be, and is written so. A leading byte
// order mark is refused, and so is a NUL byte anywhere in the text. A lenient
// field swallows failures of its own value
// only: text that is not JSON (bad syntax, invalid UTF-8, a number beyond
// any double) or too deep refuses the whole read wherever it sits. A failed
// read returns a short reason for developers, never input text; callers
// answer with their own sentence.
//
// Types a field may have: bool, std::string, double, the integer types of
// every width (not the character types), described enumerations and
// records, std::vector<X>, std::optional<X>, std::variant<X, Y, ...> and
// std::map<std::string, X> of those. A map is a JSON object whose keys are
// the map's keys; a key given twice is refused, and it is written in key
// order. A std::optional field may be absent or null unless its presence
// says otherwise. A std::variant is untagged: its value is read as each
// alternative in turn, in declaration order, and the first that reads wins
// (duplicate keys, unknown-key rules and array forms apply within each
// try); it is written as the alternative it holds. Each try re-reads the
// value, so variants nested inside variants multiply the work: keep them
// flat.
//
// Threads: any. Descriptions are built on first use (the one-time
// initialisation of a function-local static is the only lock) and are
// immutable afterwards. Reading and writing keep no state between calls.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "native-core/base/panic.hpp"
#include "native-core/base/result.hpp"

namespace strict_json {

// Names the type whose `json_record` or `json_enum` description is wanted.
template <class T>
struct Tag {};

// What a record does with a key that none of its fields has.
enum class UnknownKeys : std::uint8_t { skip, refuse };

// Whether a record may be written as an array of its values, and how many.
enum class ArrayForm : std::uint8_t {
    refused,            // only the object form
    exact,              // one value for every field
    trailing_optional,  // values of trailing fields that are not required may be left off
    only,               // one value for every field, and never the object form; written
                        // as an array too
};

enum class Presence : std::uint8_t {
    by_type,   // required, unless the member is a std::optional
    required,  // must be given (a std::optional member may still be null)
    optional,  // may be left out; the member keeps its default value
    lenient,   // std::optional only: left out, null, or any value that fails
               // to read as the member's type leaves it empty, and the rest
               // of the record is still read
};

struct RecordRules {
    UnknownKeys unknown_keys = UnknownKeys::skip;
    ArrayForm array_form = ArrayForm::exact;
};

struct Limits {
    std::size_t max_bytes = 0;   // a longer text is refused without being parsed
    std::size_t max_depth = 64;  // open objects and arrays, counting the outermost
};

class Writer;

namespace detail {

struct RecordSpec;
struct EnumSpec;

enum class Kind : std::uint8_t {
    boolean,
    integer,
    floating,
    string,
    enumeration,
    record,
    array,
    optional,
    variant,
    map
};

// How a C++ type is read and written. Built once per type by type_of<X>().
struct Type {
    Kind kind = Kind::boolean;
    const char* name = "";  // shown in reasons: "u32", "string", "record Workout" …
    // integer and enumeration: the value's range and how it is stored. A
    // signed value travels as the two's complement bits of its int64.
    bool is_signed = false;
    std::int64_t min = 0;
    std::uint64_t max = 0;
    void (*store)(void* target, std::uint64_t bits) = nullptr;
    std::uint64_t (*load)(const void* target) = nullptr;
    // optional, array and map (and `at`, the held alternative, for variant)
    const Type* inner = nullptr;
    void* (*emplace)(void* target) = nullptr;  // engage with a default value / append one
    void (*clear)(void* target) = nullptr;     // disengage / remove every element
    std::size_t (*count)(const void* target) = nullptr;
    const void* (*at)(const void* target, std::size_t index) = nullptr;
    // record and enumeration; resolved when used, so that a record may
    // hold arrays of itself
    const RecordSpec& (*record)() = nullptr;
    const EnumSpec& (*enumeration)() = nullptr;
    // variant: the alternatives in the order they are tried; one is made
    // the held one with a default value, and `held` tells which is held
    const Type* const* alternatives = nullptr;
    std::size_t alternative_count = 0;
    void* (*emplace_alternative)(void* target, std::size_t index) = nullptr;
    std::size_t (*held)(const void* target) = nullptr;
    // map: adds an entry with a default value under `key` (null when the
    // key is there already), and calls `visit` for each entry in key order
    void* (*emplace_key)(void* target, std::string&& key) = nullptr;
    void (*each)(const void* target, void* context,
                 void (*visit)(void* context, const std::string& key, const void* value)) = nullptr;
};

struct FieldSpec {
    std::string key;
    const Type* type = nullptr;
    Presence presence = Presence::required;  // resolved: never by_type
    // The member pointer, kept as bytes so that the description needs no
    // template parameter, and the function that applies it.
    void* (*access)(const FieldSpec& field, void* record) = nullptr;
    alignas(std::max_align_t) unsigned char member[2 * sizeof(void*)] = {};

    void* of(void* record) const { return access(*this, record); }
    const void* of(const void* record) const { return access(*this, const_cast<void*>(record)); }
};

struct RecordSpec {
    std::string name;
    RecordRules rules;
    std::vector<FieldSpec> fields;
    std::uint64_t required = 0;    // bit i: fields[i] must be given
    std::size_t min_elements = 0;  // fewest values the array form may hold

    // Appends a field; a repeated key or a 65th field is a programming error.
    void add(FieldSpec field);
};

struct EnumSpec {
    struct Entry {
        std::string text;
        std::uint64_t bits;
    };
    std::string name;
    std::vector<Entry> entries;
};

template <class X>
inline constexpr bool is_optional = false;
template <class X>
inline constexpr bool is_optional<std::optional<X>> = true;
template <class X>
inline constexpr bool is_vector = false;
template <class X, class A>
inline constexpr bool is_vector<std::vector<X, A>> = true;
template <class X>
inline constexpr bool is_map = false;
template <class X, class C, class A>
inline constexpr bool is_map<std::map<std::string, X, C, A>> = true;
template <class X>
inline constexpr bool is_variant = false;
template <class... Xs>
inline constexpr bool is_variant<std::variant<Xs...>> = true;

template <class T>
concept DescribedRecord = requires { json_record(Tag<T>{}); };
template <class E>
concept DescribedEnum = std::is_enum_v<E> && requires { json_enum(Tag<E>{}); };

template <class T>
const RecordSpec& record_spec() {
    static const RecordSpec spec = json_record(Tag<T>{});
    return spec;
}

template <class E>
const EnumSpec& enum_spec() {
    static const EnumSpec spec = json_enum(Tag<E>{});
    return spec;
}

template <class I>
constexpr const char* integer_name() {
    constexpr bool s = std::is_signed_v<I>;
    switch (sizeof(I)) {
        case 1:
            return s ? "i8" : "u8";
        case 2:
            return s ? "i16" : "u16";
        case 4:
            return s ? "i32" : "u32";
        default:
            return s ? "i64" : "u64";
    }
}

template <class X>
const Type& type_of();

template <class V, std::size_t... I>
void* emplace_alternative(void* target, std::size_t index, std::index_sequence<I...>) {
    void* out = nullptr;
    (void)((index == I ? (out = &static_cast<V*>(target)->template emplace<I>(), true) : false) ||
           ...);
    return out;
}

template <class... Xs>
Type variant_type(std::type_identity<std::variant<Xs...>>) {
    using V = std::variant<Xs...>;
    static_assert((std::is_default_constructible_v<Xs> && ...),
                  "variant alternatives are read into default values");
    static const Type* const alternatives[] = {&type_of<Xs>()...};
    return {.kind = Kind::variant,
            .name = "variant",
            .at = [](const void* t, std::size_t) -> const void* {
                return std::visit([](const auto& held) -> const void* { return &held; },
                                  *static_cast<const V*>(t));
            },
            .alternatives = alternatives,
            .alternative_count = sizeof...(Xs),
            .emplace_alternative = [](void* t, std::size_t index) -> void* {
                return emplace_alternative<V>(t, index, std::index_sequence_for<Xs...>{});
            },
            .held = [](const void* t) { return static_cast<const V*>(t)->index(); }};
}

template <class X>
Type make_type() {
    if constexpr (std::same_as<X, bool>) {
        return {.kind = Kind::boolean, .name = "boolean"};
    } else if constexpr (std::same_as<X, double>) {
        return {.kind = Kind::floating, .name = "number"};
    } else if constexpr (std::same_as<X, std::string>) {
        return {.kind = Kind::string, .name = "string"};
    } else if constexpr (std::integral<X>) {
        static_assert(!std::same_as<X, char> && !std::same_as<X, char8_t> &&
                          !std::same_as<X, char16_t> && !std::same_as<X, char32_t> &&
                          !std::same_as<X, wchar_t>,
                      "use a fixed-width integer type for JSON numbers");
        static_assert(sizeof(X) <= 8);
        return {.kind = Kind::integer,
                .name = integer_name<X>(),
                .is_signed = std::is_signed_v<X>,
                .min = static_cast<std::int64_t>(std::numeric_limits<X>::min()),
                .max = static_cast<std::uint64_t>(std::numeric_limits<X>::max()),
                .store = [](void* t,
                            std::uint64_t bits) { *static_cast<X*>(t) = static_cast<X>(bits); },
                .load =
                    [](const void* t) {
                        return static_cast<std::uint64_t>(*static_cast<const X*>(t));
                    }};
    } else if constexpr (is_optional<X>) {
        using V = typename X::value_type;
        return {.kind = Kind::optional,
                .name = type_of<V>().name,
                .inner = &type_of<V>(),
                .emplace = [](void* t) -> void* { return &static_cast<X*>(t)->emplace(); },
                .clear = [](void* t) { static_cast<X*>(t)->reset(); },
                .count = [](const void* t) -> std::size_t {
                    return static_cast<const X*>(t)->has_value() ? 1 : 0;
                },
                .at = [](const void* t, std::size_t) -> const void* {
                    return &**static_cast<const X*>(t);
                }};
    } else if constexpr (is_vector<X>) {
        using V = typename X::value_type;
        static_assert(!std::same_as<V, bool>, "std::vector<bool> has no addressable elements");
        return {.kind = Kind::array,
                .name = "array",
                .inner = &type_of<V>(),
                .emplace = [](void* t) -> void* { return &static_cast<X*>(t)->emplace_back(); },
                .clear = [](void* t) { static_cast<X*>(t)->clear(); },
                .count = [](const void* t) { return static_cast<const X*>(t)->size(); },
                .at = [](const void* t, std::size_t i) -> const void* {
                    return &(*static_cast<const X*>(t))[i];
                }};
    } else if constexpr (is_map<X>) {
        using V = typename X::mapped_type;
        return {.kind = Kind::map,
                .name = "map",
                .inner = &type_of<V>(),
                .clear = [](void* t) { static_cast<X*>(t)->clear(); },
                .count = [](const void* t) { return static_cast<const X*>(t)->size(); },
                .emplace_key = [](void* t, std::string&& key) -> void* {
                    const auto [entry, added] = static_cast<X*>(t)->try_emplace(std::move(key));
                    return added ? &entry->second : nullptr;
                },
                .each =
                    [](const void* t, void* context,
                       void (*visit)(void*, const std::string&, const void*)) {
                        for (const auto& [key, value] : *static_cast<const X*>(t))
                            visit(context, key, &value);
                    }};
    } else if constexpr (is_variant<X>) {
        return variant_type(std::type_identity<X>{});
    } else if constexpr (DescribedEnum<X>) {
        using U = std::underlying_type_t<X>;
        return {
            .kind = Kind::enumeration,
            .name = "enumeration",
            .store =
                [](void* t, std::uint64_t bits) {
                    *static_cast<X*>(t) = static_cast<X>(static_cast<U>(bits));
                },
            .load =
                [](const void* t) {
                    return static_cast<std::uint64_t>(static_cast<U>(*static_cast<const X*>(t)));
                },
            .enumeration = &enum_spec<X>};
    } else if constexpr (DescribedRecord<X>) {
        static_assert(std::is_default_constructible_v<X>, "records are read into default values");
        return {.kind = Kind::record, .name = "record", .record = &record_spec<X>};
    } else {
        static_assert(sizeof(X) == 0,
                      "no JSON form for this type: describe it with json_record or json_enum");
    }
}

template <class X>
const Type& type_of() {
    static const Type type = make_type<X>();
    return type;
}

// The non-template halves of read and write (strict_json.cpp).
base::Status read_value(std::string_view text, const Limits& limits, const Type& type,
                        void* target);
void write_value(Writer& out, const Type& type, const void* value);

}  // namespace detail

// The description of record T, built by chaining `field` calls.
template <class T>
class Record : public detail::RecordSpec {
  public:
    explicit Record(std::string record_name, RecordRules record_rules = {})
        : RecordSpec{.name = std::move(record_name), .rules = record_rules} {}

    template <class M>
    Record& field(std::string key, M T::*member, Presence presence = Presence::by_type) & {
        add(make_field(std::move(key), member, presence));
        return *this;
    }
    template <class M>
    Record&& field(std::string key, M T::*member, Presence presence = Presence::by_type) && {
        add(make_field(std::move(key), member, presence));
        return std::move(*this);
    }

  private:
    template <class M>
    static detail::FieldSpec make_field(std::string key, M T::*member, Presence presence) {
        static_assert(!std::is_function_v<M>, "fields are data members");
        if (presence == Presence::by_type)
            presence = detail::is_optional<M> ? Presence::optional : Presence::required;
        // Only an optional member can stand for a section that failed to read.
        base::check(detail::is_optional<M> || presence != Presence::lenient,
                    "a lenient JSON field must be a std::optional");
        detail::FieldSpec field;
        field.key = std::move(key);
        field.type = &detail::type_of<M>();
        field.presence = presence;
        static_assert(sizeof(member) <= sizeof(field.member));
        std::memcpy(field.member, &member, sizeof(member));
        field.access = [](const detail::FieldSpec& self, void* record) -> void* {
            M T::*m;
            std::memcpy(&m, self.member, sizeof(m));
            return &(static_cast<T*>(record)->*m);
        };
        return field;
    }
};

// The texts of enumeration E, e.g. {{Category::game, "game"}, …}.
template <class E>
class Enum : public detail::EnumSpec {
  public:
    Enum(std::initializer_list<std::pair<E, std::string_view>> texts) {
        for (const auto& [value, text] : texts)
            entries.push_back(
                {std::string(text),
                 static_cast<std::uint64_t>(static_cast<std::underlying_type_t<E>>(value))});
    }
};

// Reads `text` as a T (a described record, or any field type).
template <class T>
base::Result<T> read(std::string_view text, const Limits& limits) {
    static_assert(std::is_default_constructible_v<T>);
    T value{};
    if (auto status = detail::read_value(text, limits, detail::type_of<T>(), &value); !status)
        return base::fail(std::move(status).error());
    return value;
}

// Builds compact JSON text: exactly what is appended, in that order, with
// no white space. Strings are escaped as JSON requires (quote, backslash,
// control characters); bytes that are not UTF-8 become U+FFFD so that the
// output is always valid. A number that is not finite is written as null.
// Appending out of order (a value where a key belongs, an unbalanced end)
// is a programming error.
class Writer {
  public:
    Writer& begin_object();
    Writer& end_object();
    Writer& begin_array();
    Writer& end_array();
    Writer& key(std::string_view name);
    Writer& string(std::string_view text);
    Writer& boolean(bool value);
    Writer& null();
    Writer& number(std::int64_t value);
    Writer& number(std::uint64_t value);
    Writer& number(double value);  // shortest form that reads back the same; 5.0 stays "5.0"
    template <std::integral I>
        requires(!std::same_as<I, bool>)
    Writer& number(I value) {
        if constexpr (std::is_signed_v<I>)
            return number(static_cast<std::int64_t>(value));
        else
            return number(static_cast<std::uint64_t>(value));
    }

    // The text so far; `take` requires every object and array to be closed.
    const std::string& text() const { return out_; }
    std::string take() &&;

  private:
    void before_value();

    std::string out_;
    std::vector<char> open_;  // '{' or '[' for each container not yet closed
    bool after_key_ = false;
    bool need_comma_ = false;
};

// Writes `value` with every field in declaration order; an empty optional
// is written as null, an enumeration as its text.
template <class T>
void write(Writer& out, const T& value) {
    detail::write_value(out, detail::type_of<T>(), &value);
}

template <class T>
std::string write(const T& value) {
    Writer out;
    write(out, value);
    return std::move(out).take();
}

}  // namespace strict_json
