// Reading the service's JSON replies into records. Owns the value tree that
// the reply readers of `backend` and `transport` walk and the shared rules of
// every wire record: unknown keys ignored, a key given twice refused, and the
// record also accepted as a JSON array of its values in declaration order.
//
// Pure functions; any thread; no locks.
//
// The tree keeps every member of an object in document order, duplicates
// included: whether a repeated key is an error is the business of the record
// that owns the object, so a malformed optional section can be dropped while
// the rest of a reply is still accepted. Integer and floating-point tokens
// stay apart, so "1.0" is never taken for an integer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"

namespace wire_json {

// Deepest nesting of arrays and objects a document may have.
inline constexpr std::size_t kMaxDepth = 128;

struct Member;

class Value {
public:
    enum class Kind : std::uint8_t { Null, Bool, Signed, Unsigned, Float, String, Array, Object };

    Kind kind = Kind::Null;
    bool boolean = false;
    std::int64_t signed_number = 0;     // Kind::Signed: a negative integer token
    std::uint64_t unsigned_number = 0;  // Kind::Unsigned: a non-negative integer token
    double float_number = 0;            // Kind::Float: a token with a fraction or exponent, or too large
    std::string text;                   // Kind::String
    std::vector<Value> items;           // Kind::Array
    std::vector<Member> members;        // Kind::Object, document order

    bool is_null() const { return kind == Kind::Null; }
};

struct Member {
    std::string name;
    Value value;
};

// Parses one whole document; only JSON white space may follow it. The error
// is a description for logs and tests, never a user sentence.
base::Result<Value> parse(std::string_view text);

// The fields of one record, by declaration order; a field is null when the
// record did not give it. Reads the object form (members by name, unknown
// names ignored, a repeated name refused) or the array form (values in
// declaration order; at least `required_in_array` and at most all of them).
base::Result<std::vector<const Value*>> record_fields(const Value& value,
                                                     std::initializer_list<std::string_view> names,
                                                     std::size_t required_in_array);

// Typed field readers. Each refuses an absent field, the wrong JSON type, a
// negative or fractional number where an integer belongs, and an integer out
// of its range.
std::optional<bool> read_bool(const Value* field);
std::optional<std::uint32_t> read_u32(const Value* field);
std::optional<std::uint64_t> read_u64(const Value* field);
std::optional<std::int64_t> read_i64(const Value* field);
std::optional<double> read_f64(const Value* field);
std::optional<std::string> read_text(const Value* field);

// True when the field is absent or JSON null.
inline bool absent_or_null(const Value* field) { return field == nullptr || field->is_null(); }

}  // namespace wire_json
