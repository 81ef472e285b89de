/*
 * Parses JSON text into an owned value tree, then lets callers pick a record's fields out of it
 * and read them by type. The parser's events drive a builder that keeps open containers on a stack
 * and attaches each finished value to its parent. A caller parses first, passes an object or array
 * to record_fields, and gives the resulting pointers to the typed readers. Those pointers refer
 * into the tree, so it must outlive them unchanged.
 */
#include "wire_json.hpp"

#include <limits>

#include <nlohmann/json.hpp>

namespace wire_json {
namespace {

// Builds the value tree from the parser's events. The stack holds the open
// arrays and objects; `pending_key` is the name of the next member of the
// innermost object.
class TreeBuilder final : public nlohmann::json_sax<nlohmann::json> {
public:
    // Complete only after a successful parse; a failed one can leave it null while unfinished
    // containers remain on the stack.
    Value root;
    std::string error;

    bool null() override { return place(Value{}); }
    bool boolean(bool v) override {
        Value value;
        value.kind = Value::Kind::Bool;
        value.boolean = v;
        return place(std::move(value));
    }
    // The library reports integers with a minus sign here and the others through number_unsigned,
    // so the kind records the sign. Even "-0" becomes Signed, which read_u64 refuses.
    bool number_integer(number_integer_t v) override {
        Value value;
        value.kind = Value::Kind::Signed;
        value.signed_number = v;
        return place(std::move(value));
    }
    bool number_unsigned(number_unsigned_t v) override {
        Value value;
        value.kind = Value::Kind::Unsigned;
        value.unsigned_number = v;
        return place(std::move(value));
    }
    // Integers too large for 64 bits arrive here as well: 18446744073709551616 becomes a Float, so
    // the integer readers refuse it while read_f64 accepts it.
    bool number_float(number_float_t v, const string_t&) override {
        Value value;
        value.kind = Value::Kind::Float;
        value.float_number = v;
        return place(std::move(value));
    }
    bool string(string_t& v) override {
        Value value;
        value.kind = Value::Kind::String;
        value.text = std::move(v);
        return place(std::move(value));
    }
    bool binary(binary_t&) override {
        error = "binary values are not JSON";
        return false;
    }
    bool start_object(std::size_t) override {
        Value value;
        value.kind = Value::Kind::Object;
        return open(std::move(value));
    }
    // The name waits in the innermost container's slot until its value is finished, which may be
    // after a whole nested object.
    bool key(string_t& v) override {
        pending_keys_.back() = std::move(v);
        return true;
    }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override {
        Value value;
        value.kind = Value::Kind::Array;
        return open(std::move(value));
    }
    bool end_array() override { return close(); }
    // Returning false ends the parse. When another handler here returns false, the parser stops
    // without calling this one, so that handler's own message survives.
    bool parse_error(std::size_t, const std::string&,
                     const nlohmann::detail::exception& e) override {
        error = e.what();
        return false;
    }

private:
    // These two vectors grow and shrink together, one key slot per open container. An array's slot
    // stays unused but keeps the positions aligned.
    std::vector<Value> open_;
    std::vector<std::string> pending_keys_;

    bool open(Value value) {
        // Checked before pushing, so 128 open containers are accepted and the 129th is refused.
        // The limit also bounds the recursion when the tree is destroyed.
        if (open_.size() >= kMaxDepth) {
            error = "nesting too deep";
            return false;
        }
        open_.push_back(std::move(value));
        pending_keys_.emplace_back();
        return true;
    }
    // Both pops come before place, so that the parent is on top again. In {"a":{"b":1}}, "b" sits
    // in the second slot; closing the inner object removes that slot and files the object under
    // "a" from the first.
    bool close() {
        Value done = std::move(open_.back());
        open_.pop_back();
        pending_keys_.pop_back();
        return place(std::move(done));
    }
    bool place(Value value) {
        // With nothing open the value is the document itself, either a bare scalar or the
        // outermost container just closed.
        if (open_.empty()) {
            root = std::move(value);
            return true;
        }
        Value& parent = open_.back();
        if (parent.kind == Value::Kind::Array) {
            parent.items.push_back(std::move(value));
        } else {
            // Moving the name out is fine because key() assigns the slot again before the next
            // member's value.
            parent.members.push_back(Member{std::move(pending_keys_.back()), std::move(value)});
        }
        return true;
    }
};

}  // namespace

base::Result<Value> parse(std::string_view text) {
    // The library would skip a byte-order mark; JSON text on the wire has none.
    if (text.substr(0, 3) == "\xEF\xBB\xBF") return base::fail("byte-order mark before JSON text");
    TreeBuilder builder;
    bool parsed = false;
    try {
        // The final argument asks for strict parsing: anything but white space after the document
        // is an error.
        parsed = nlohmann::json::sax_parse(text.begin(), text.end(), &builder,
                                           nlohmann::json::input_format_t::json, true);
    } catch (const nlohmann::json::exception& e) {
        // The SAX parser reports through parse_error; this only catches what
        // it throws outside that path.
        return base::fail(e.what());
    }
    if (!parsed) return base::fail(builder.error.empty() ? "invalid JSON" : builder.error);
    // The explicit move is needed because a member of a local object would otherwise be copied,
    // tree and all.
    return std::move(builder.root);
}

base::Result<std::vector<const Value*>> record_fields(const Value& value,
                                                     std::initializer_list<std::string_view> names,
                                                     std::size_t required_in_array) {
    // Null marks a field as not given, and the typed readers turn it into an empty result.
    std::vector<const Value*> fields(names.size(), nullptr);
    if (value.kind == Value::Kind::Object) {
        for (const auto& [name, member] : value.members) {
            std::size_t index = 0;
            // Linear search for the name's position; an index equal to names.size() means it was
            // not found.
            for (std::string_view wanted : names) {
                if (wanted == name) break;
                ++index;
            }
            if (index == names.size()) continue;  // unknown keys are ignored
            // The slot is taken even by an explicit null, so {"a":null,"a":1} is refused when "a"
            // is a wanted name. Repeated unknown names never get this far.
            if (fields[index] != nullptr) return base::fail("duplicate field `" + name + "`");
            fields[index] = &member;
        }
        return fields;
    }
    if (value.kind == Value::Kind::Array) {
        // With three names and two required, two items pass and leave the third field null, while
        // one or four items fail.
        if (value.items.size() < required_in_array || value.items.size() > names.size()) {
            return base::fail("invalid length " + std::to_string(value.items.size()));
        }
        for (std::size_t i = 0; i < value.items.size(); ++i) fields[i] = &value.items[i];
        return fields;
    }
    return base::fail("invalid type: expected a record");
}

std::optional<bool> read_bool(const Value* field) {
    if (field == nullptr || field->kind != Value::Kind::Bool) return std::nullopt;
    return field->boolean;
}

std::optional<std::uint64_t> read_u64(const Value* field) {
    if (field == nullptr || field->kind != Value::Kind::Unsigned) return std::nullopt;
    return field->unsigned_number;
}

// Reads at full width first so that the range check precedes the narrowing: 4294967295 passes,
// 4294967296 gives nothing instead of wrapping to 0.
std::optional<std::uint32_t> read_u32(const Value* field) {
    const auto wide = read_u64(field);
    if (!wide || *wide > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    return static_cast<std::uint32_t>(*wide);
}

// Non-negative tokens are stored as Unsigned, so both kinds must be handled. 9223372036854775807
// is accepted; one more would not fit and gives nothing.
std::optional<std::int64_t> read_i64(const Value* field) {
    if (field == nullptr) return std::nullopt;
    if (field->kind == Value::Kind::Signed) return field->signed_number;
    if (field->kind == Value::Kind::Unsigned &&
        field->unsigned_number <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return static_cast<std::int64_t>(field->unsigned_number);
    }
    return std::nullopt;
}

// Whole numbers count as well, since a sender may write 5 for 5.0. Integers beyond 2^53 may be
// rounded by the conversion.
std::optional<double> read_f64(const Value* field) {
    if (field == nullptr) return std::nullopt;
    switch (field->kind) {
        case Value::Kind::Float: return field->float_number;
        case Value::Kind::Signed: return static_cast<double>(field->signed_number);
        case Value::Kind::Unsigned: return static_cast<double>(field->unsigned_number);
        default: return std::nullopt;
    }
}

// Returns a copy, which stays valid after the tree is gone.
std::optional<std::string> read_text(const Value* field) {
    if (field == nullptr || field->kind != Value::Kind::String) return std::nullopt;
    return field->text;
}

}  // namespace wire_json
