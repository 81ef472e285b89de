/*
 * Reads JSON text straight into typed C++ values and writes such values back, guided by runtime
 * type descriptions instead of a document tree. read_value screens the text, then nlohmann's SAX
 * parser drives a Reader, whose frame stack tells which slot the next value fills. A refusal ends
 * the read unless it lies inside a lenient field, which is then emptied while the rest of its
 * value is skipped. Objects and arrays meant for a variant are recorded and replayed to its
 * alternatives in order. Going out, write_value walks the same descriptions and feeds a Writer,
 * which places commas and checks nesting.
 */
#include "native-core/base/strict_json.hpp"

#include <fmt/format.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

#include "native-core/base/panic.hpp"

namespace strict_json {
namespace detail {

// The order of calls matters: a field's index is its bit in `required` and in Frame::seen, and
// also its place in the array form. The limit of 64 comes from those 64-bit masks; a larger index
// would shift past their width.
void RecordSpec::add(FieldSpec field) {
    base::check(fields.size() < 64, "a JSON record has at most 64 fields");
    for (const FieldSpec& other : fields)
        base::check(other.key != field.key, "a JSON record lists a key twice");
    if (field.presence == Presence::required)
        required |= std::uint64_t{1} << fields.size();
    // min_elements is worked out again after each added field. With trailing_optional and fields
    // that are required, optional, required, optional, `required` is 0b0101 with a bit width of 3,
    // so arrays of 3 or 4 elements pass. Under the other forms the array must hold as many
    // elements as there are fields.
    fields.push_back(std::move(field));
    // Trailing values may be left off only after the last required one.
    min_elements = rules.array_form == ArrayForm::trailing_optional
                       ? static_cast<std::size_t>(std::bit_width(required))
                       : fields.size();
}

namespace {

// What find_field returns when no field has the key; it can never be a real index, as a record has
// at most 64 fields.
constexpr std::size_t npos = static_cast<std::size_t>(-1);

// One JSON scalar as the parser reported it.
struct Token {
    enum class Is : std::uint8_t { null, boolean, negative, non_negative, fraction, string };
    Is is = Is::null;
    bool boolean = false;
    std::int64_t negative = 0;  // an integer token with a minus sign ("-0" included)
    std::uint64_t non_negative = 0;
    double fraction = 0;                    // a token with a fraction or an exponent, or an
    // Borrowed from the parser's callback argument, like `text` below, so a Token must not outlive
    // the event it describes. keep() copies both strings for that reason.
    const std::string* spelling = nullptr;  // integer too large for 64 bits, as written
    // Not const, so that assign can move the string into the target instead of copying it.
    std::string* text = nullptr;
};

// One parser event kept while the value of a variant is read, so that it
// can be replayed to each alternative in turn.
struct Event {
    enum class Is : std::uint8_t {
        null,
        boolean,
        negative,
        non_negative,
        fraction,
        string,
        key,
        begin_object,
        begin_array,
        // One kind serves objects and arrays alike, because Reader::end handles both and learns
        // from its own frame which one closes.
        end
    };
    Is is = Is::null;
    bool boolean = false;
    std::int64_t negative = 0;
    std::uint64_t non_negative = 0;
    double fraction = 0;
    std::string text;  // a string, a key, or a fraction's spelling
};

// The place that the next value of the document fills. Without a type the
// value is skipped (an unknown key's value).
struct Slot {
    const Type* type = nullptr;
    void* target = nullptr;
    bool lenient = false;  // a failure inside the value empties this optional instead
};

// How the container on top of the stack treats the next event. The notes tell what Frame::position
// and Frame::pending mean in each mode; position is a cursor in some modes and a nesting count in
// skip and capture, and recover() relies on that difference.
enum class Mode : std::uint8_t {
    object_record,  // pending: the field named by the last key
    array_record,   // position: values read so far
    array,          // position: elements read so far
    map,            // pending: the entry named by the last key
    enum_object,    // position: 0 before the key, 1 before its null, 2 after it
    skip,           // position: containers still open in the skipped value
    capture,        // position: containers still open in a variant's value;
                    // pending: the variant's slot
};

// One open object or array of the document (or several, for a skip frame).
struct Frame {
    Mode mode = Mode::skip;
    const Type* type = nullptr;
    void* target = nullptr;
    std::uint64_t seen = 0;  // object_record: fields given so far
    std::size_t position = 0;
    Slot pending;
    Slot section;  // set when this container is the value of a lenient field
};

// Names a type for error messages. An optional is described as its inner type, so a mismatch reads
// "expected X" without a hint that null would also do.
std::string describe(const Type& type) {
    switch (type.kind) {
        case Kind::record:
            return "record " + type.record().name;
        case Kind::optional:
            return describe(*type.inner);
        case Kind::variant: {
            std::string out = "one of ";
            for (std::size_t i = 0; i < type.alternative_count; ++i)
                out += (i == 0 ? "" : ", ") + describe(*type.alternatives[i]);
            return out;
        }
        default:
            return type.name;
    }
}

// Both integer kinds read the same in a message; the sign matters only to the range checks in
// assign_integer.
const char* describe(const Token& token) {
    switch (token.is) {
        case Token::Is::null:
            return "null";
        case Token::Is::boolean:
            return "a boolean";
        case Token::Is::negative:
        case Token::Is::non_negative:
            return "an integer";
        case Token::Is::fraction:
            return "a fraction";
        case Token::Is::string:
            return "a string";
    }
    return "a value";
}

// Whether a number token that the parser could not keep as a 64-bit
// integer was written as an integer (and so is merely out of range).
bool integer_spelling(const std::string& spelling) {
    // The parser hands over an integer too wide for 64 bits as a double plus its spelling.
    // "18446744073709551616" gives true here, while "1.5", "1e3" and a lone "-" give false.
    std::string_view digits = spelling;
    if (!digits.empty() && digits.front() == '-')
        digits.remove_prefix(1);
    if (digits.empty())
        return false;
    for (char c : digits)
        if (c < '0' || c > '9')
            return false;
    return true;
}

// Serves both array failures, too many elements in next_slot and too few in end(), so the text
// states the whole accepted range, or a single count when nothing may be left off.
std::string length_reason(const RecordSpec& spec) {
    if (spec.min_elements == spec.fields.size())
        return fmt::format("expected record {} with {} element{}", spec.name, spec.fields.size(),
                           spec.fields.size() == 1 ? "" : "s");
    return fmt::format("expected record {} with {} to {} elements", spec.name, spec.min_elements,
                       spec.fields.size());
}

// `hint` may equal the field count, after the last field was read; the bounds test covers that and
// the search starts over from the front. Keys in any order are therefore found, just more slowly.
std::size_t find_field(const RecordSpec& spec, const std::string& key, std::size_t hint) {
    // Keys usually arrive in declaration order: try the one after the last.
    if (hint < spec.fields.size() && spec.fields[hint].key == key)
        return hint;
    for (std::size_t i = 0; i < spec.fields.size(); ++i)
        if (spec.fields[i].key == key)
            return i;
    return npos;
}

// Receives the parser's events and fills the target value as they arrive.
// The frame stack mirrors the open containers; a value's target is always
// inside the value of the frame below, which stays put until it closes.
class Reader {
  public:
    // The root slot is never lenient, so a failure outside all lenient fields has nothing to fall
    // back on and ends the read.
    Reader(const Type& type, void* target, std::size_t max_depth)
        : root_{&type, target, false}, max_depth_(max_depth) {
        frames_.reserve(16);
    }

    const std::string& reason() const { return reason_; }

    // The SAX interface of nlohmann::json.
    bool null() { return value(Token{.is = Token::Is::null}); }
    bool boolean(bool v) { return value(Token{.is = Token::Is::boolean, .boolean = v}); }
    bool number_integer(std::int64_t v) {
        return value(Token{.is = Token::Is::negative, .negative = v});
    }
    bool number_unsigned(std::uint64_t v) {
        return value(Token{.is = Token::Is::non_negative, .non_negative = v});
    }
    bool number_float(double v, const std::string& spelling) {
        return value(Token{.is = Token::Is::fraction, .fraction = v, .spelling = &spelling});
    }
    bool string(std::string& v) { return value(Token{.is = Token::Is::string, .text = &v}); }
    // JSON text has no binary values; the method is there because the parser's SAX interface
    // demands it.
    bool binary(nlohmann::json::binary_t&) { return refuse("binary value"); }
    bool start_object(std::size_t) { return start(true); }
    bool start_array(std::size_t) { return start(false); }
    bool end_object() { return end(); }
    bool end_array() { return end(); }
    bool key(std::string& key);
    // Called by the parser for its own syntax errors, not for refusals made by this class.
    // Returning false stops the parse. Once root_done_ is set the top-level value was complete, so
    // the error can only concern what follows it.
    bool parse_error(std::size_t position, const std::string&,
                     const nlohmann::detail::exception& e) {
        // 406: a number whose magnitude no double holds (1e999).
        if (e.id == 406)
            reason_ = fmt::format("number out of range at byte {}", position);
        else if (root_done_)
            reason_ = fmt::format("text after the value at byte {}", position);
        else
            reason_ = fmt::format("not valid JSON at byte {}", position);
        return false;
    }

  private:
    bool value(const Token& token);
    bool start(bool object);
    bool end();
    bool next_slot(Slot& slot);
    bool assign(const Slot& slot, const Token& token);
    bool assign_integer(const Type& type, void* target, const Token& token);
    bool assign_enum(const Type& type, void* target, const std::string& text);
    bool recover(const Slot* slot, int containers_opened);
    bool assign_variant(const Type& type, void* target, const Token& token);
    bool read_variant(const Type& type, void* target);
    bool replay(const std::vector<Event>& events);
    void keep(const Token& token);
    // Marks the whole document as read when a value ends with no container left open. replay()
    // returns the same flag to tell whether an alternative was filled completely.
    void value_done() {
        if (frames_.empty())
            root_done_ = true;
    }
    // Always returns false, which makes `refuse(...) || recover(...)` work: the reason is recorded
    // first, then recovery decides whether reading goes on. A successful recover() clears the
    // reason again.
    bool refuse(std::string reason) {
        reason_ = std::move(reason);
        return false;
    }

    std::vector<Frame> frames_;
    Slot root_;
    std::size_t max_depth_;
    // Counts the parser's open containers, skipped and captured ones included, whereas frames_
    // holds one frame for a whole skipped or captured value. The two sizes therefore differ.
    std::size_t depth_ = 0;
    bool root_done_ = false;
    std::string reason_;
    std::vector<Event> captured_;  // the value of the outermost variant being read
};

// Skip and capture come first because they take any scalar without a type check. After that the
// value needs a slot; one without a type belongs to an unknown key and is dropped.
bool Reader::value(const Token& token) {
    if (!frames_.empty()) {
        Frame& top = frames_.back();
        if (top.mode == Mode::skip)
            return true;
        if (top.mode == Mode::capture) {
            keep(token);
            return true;
        }
        // An enumeration may also be written as {"text": null}. key() has stored the text and
        // moved position to 1, so exactly one null is accepted here, which moves it to 2.
        if (top.mode == Mode::enum_object) {
            if (top.position != 1 || token.is != Token::Is::null)
                return refuse("an enumeration object holds one member whose value is null") ||
                       recover(nullptr, 0);
            top.position = 2;
            return true;
        }
    }
    Slot slot;
    if (!next_slot(slot))
        return recover(nullptr, 0);
    if (slot.type != nullptr && !assign(slot, token))
        return recover(&slot, 0);
    value_done();
    return true;
}

bool Reader::start(bool object) {
    // Returns without recover(), so the limit holds even inside skipped, captured or lenient
    // values. With a maximum of 2, the third bracket of "[[[" makes depth_ 3 and ends the read.
    if (++depth_ > max_depth_)
        return refuse(fmt::format("nested deeper than {}", max_depth_));
    if (!frames_.empty()) {
        Frame& top = frames_.back();
        if (top.mode == Mode::skip) {
            ++top.position;
            return true;
        }
        if (top.mode == Mode::capture) {
            ++top.position;
            captured_.push_back({.is = object ? Event::Is::begin_object : Event::Is::begin_array});
            return true;
        }
        // The refused bracket has already been opened for the parser, hence the 1: its matching
        // end event will still arrive and must be counted.
        if (top.mode == Mode::enum_object)
            return refuse("an enumeration object holds one member whose value is null") ||
                   recover(nullptr, 1);
    }
    Slot slot;
    if (!next_slot(slot))
        return recover(nullptr, 1);
    // The value of an unknown key: a single skip frame stands for the container and all it holds,
    // with position counting the levels until the matching end.
    if (slot.type == nullptr) {
        frames_.push_back({.mode = Mode::skip, .position = 1});
        return true;
    }
    const Type* type = slot.type;
    void* target = slot.target;
    // A container is never null, so the optionals around it are filled at once and the frame
    // points at the innermost value. `slot` keeps the outer optional, which recovery needs to
    // empty it again.
    while (type->kind == Kind::optional) {
        target = type->emplace(target);
        type = type->inner;
    }
    Frame frame{.type = type, .target = target};
    if (type->kind == Kind::variant) {
        // Which alternative this is shows only once the whole value is
        // known: keep its events and decide at its end.
        captured_.clear();
        captured_.push_back({.is = object ? Event::Is::begin_object : Event::Is::begin_array});
        // pending keeps the original slot with its lenient flag, because the alternatives are
        // tried only in end(), when the slot would otherwise be lost. `section` stays unset:
        // nothing in a captured value is checked before then except its depth.
        frames_.push_back({.mode = Mode::capture,
                           .type = type,
                           .target = target,
                           .position = 1,
                           .pending = slot});
        return true;
    }
    // Picks the mode from the bracket and the type. A record takes an object unless its array form
    // is `only`, and an array unless that form is `refused`; the trailing_optional form thus
    // accepts both.
    if (object && type->kind == Kind::record &&
        type->record().rules.array_form != ArrayForm::only) {
        frame.mode = Mode::object_record;
    } else if (!object && type->kind == Kind::record &&
               type->record().rules.array_form != ArrayForm::refused) {
        frame.mode = Mode::array_record;
    } else if (!object && type->kind == Kind::array) {
        // Elements are appended one by one, so anything the target held before must go first. Maps
        // are cleared for the same reason, and an old entry would also make its key look like a
        // duplicate.
        type->clear(target);
        frame.mode = Mode::array;
    } else if (object && type->kind == Kind::map) {
        type->clear(target);
        frame.mode = Mode::map;
    } else if (object && type->kind == Kind::enumeration) {
        frame.mode = Mode::enum_object;
    } else {
        return refuse(fmt::format("expected {}, found {}", describe(*type),
                                  object ? "an object" : "an array")) ||
               recover(&slot, 1);
    }
    // Marks the bottom frame of a lenient field's value. recover() searches the stack for this
    // mark when something fails further in.
    if (slot.lenient)
        frame.section = slot;
    frames_.push_back(frame);
    return true;
}

// The parser sends an end only for a container it opened, and each open container is covered by a
// frame, so frames_ is not empty here.
bool Reader::end() {
    --depth_;
    Frame& top = frames_.back();
    switch (top.mode) {
        case Mode::skip:
            if (--top.position > 0)
                return true;
            break;
        case Mode::capture: {
            captured_.push_back({.is = Event::Is::end});
            if (--top.position > 0)
                return true;
            // Copied because pop_back destroys `top`. The frame has to go before read_variant and
            // recover run: its container is closed already, so recovery passes 0 and must not
            // count it.
            const Frame variant = top;
            frames_.pop_back();
            if (!read_variant(*variant.type, variant.target))
                return recover(&variant.pending, 0);
            value_done();
            return true;
        }
        case Mode::object_record: {
            const RecordSpec& spec = top.type->record();
            // Bits of required fields never seen. With `required` 0b111 and `seen` 0b101 the rest
            // is 0b010, so field 1 is named, the first missing one in declaration order. Fields
            // that are not required and stay absent keep what the target held.
            if (const std::uint64_t missing = spec.required & ~top.seen) {
                const FieldSpec& field = spec.fields[std::countr_zero(missing)];
                // The -1 balances this frame: the parser has closed the container, yet its frame
                // is still on the stack and recover() will count it as open.
                return refuse(
                           fmt::format("missing key \"{}\" in record {}", field.key, spec.name)) ||
                       recover(nullptr, -1);
            }
            break;
        }
        case Mode::array_record: {
            const RecordSpec& spec = top.type->record();
            if (top.position < spec.min_elements)
                return refuse(length_reason(spec)) || recover(nullptr, -1);
            break;
        }
        case Mode::array:
        case Mode::map:
            break;
        // Position 2 means that both the key and its null were read, so "{}" is refused here.
        case Mode::enum_object:
            if (top.position != 2)
                return refuse("an enumeration object holds one member whose value is null") ||
                       recover(nullptr, -1);
            break;
    }
    frames_.pop_back();
    value_done();
    return true;
}

// Records what the coming value belongs to; next_slot picks it up when the value starts. The
// parser sends a value right after its key, so one pending slot per frame is enough.
bool Reader::key(std::string& key) {
    Frame& top = frames_.back();
    switch (top.mode) {
        case Mode::skip:
            return true;
        case Mode::capture:
            captured_.push_back({.is = Event::Is::key, .text = key});
            return true;
        case Mode::object_record: {
            const RecordSpec& spec = top.type->record();
            const std::size_t i = find_field(spec, key, top.position);
            if (i == npos) {
                if (spec.rules.unknown_keys == UnknownKeys::refuse)
                    return refuse(fmt::format("unknown key in record {}", spec.name)) ||
                           recover(nullptr, 0);
                // An empty slot has no type, which makes value() drop a scalar and start() open a
                // skip frame.
                top.pending = {};
                return true;
            }
            // A duplicate is caught by its bit in `seen`, even if the first value was null or was
            // emptied by lenient recovery, as the bit is set at the key and not at the value.
            const std::uint64_t bit = std::uint64_t{1} << i;
            const FieldSpec& field = spec.fields[i];
            if ((top.seen & bit) != 0)
                return refuse(fmt::format("duplicate key \"{}\" in record {}", field.key,
                                          spec.name)) ||
                       recover(nullptr, 0);
            top.seen |= bit;
            top.position = i + 1;
            top.pending = {field.type, field.of(top.target), field.presence == Presence::lenient};
            return true;
        }
        case Mode::map: {
            // The entry is created before its value is read, and null from emplace_key is taken as
            // a key already present. The key may be moved because nothing here needs it
            // afterwards.
            void* value = top.type->emplace_key(top.target, std::move(key));
            if (value == nullptr)
                return refuse("duplicate key in map") || recover(nullptr, 0);
            top.pending = {top.type->inner, value, false};
            return true;
        }
        // A second member finds position at 2 and is refused. The text is stored right away,
        // before its null has been seen.
        case Mode::enum_object:
            if (top.position != 0)
                return refuse("an enumeration object holds one member whose value is null") ||
                       recover(nullptr, 0);
            if (!assign_enum(*top.type, top.target, key))
                return recover(nullptr, 0);
            top.position = 1;
            return true;
        case Mode::array_record:
        case Mode::array:
            break;
    }
    return refuse("key outside an object");
}

// Yields the place for the next value and moves the frame on. A false return has set reason_, and
// the caller then passes the right nesting change to recover().
bool Reader::next_slot(Slot& slot) {
    if (frames_.empty()) {
        slot = root_;
        return true;
    }
    Frame& top = frames_.back();
    switch (top.mode) {
        case Mode::object_record:
        case Mode::map:
            // Taking the slot out leaves an empty one behind, so a target is handed out once per
            // key.
            slot = std::exchange(top.pending, Slot{});
            return true;
        case Mode::array_record: {
            const RecordSpec& spec = top.type->record();
            // One element too many. The test must come before the lookup, which would otherwise
            // read past the end of `fields`.
            if (top.position == spec.fields.size())
                return refuse(length_reason(spec));
            const FieldSpec& field = spec.fields[top.position++];
            slot = {field.type, field.of(top.target), field.presence == Presence::lenient};
            return true;
        }
        case Mode::array:
            ++top.position;
            slot = {top.type->inner, top.type->emplace(top.target), false};
            return true;
        case Mode::enum_object:
        case Mode::skip:
        case Mode::capture:
            break;
    }
    return refuse("value in an unexpected place");
}

// Fills a slot from a scalar. Null empties the outermost optional at once; anything else fills the
// optionals on the way in before the inner type is checked. After a mismatch they stay filled
// unless recovery clears them.
bool Reader::assign(const Slot& slot, const Token& token) {
    const Type* type = slot.type;
    void* target = slot.target;
    while (type->kind == Kind::optional) {
        if (token.is == Token::Is::null) {
            type->clear(target);
            return true;
        }
        target = type->emplace(target);
        type = type->inner;
    }
    switch (type->kind) {
        case Kind::boolean:
            if (token.is != Token::Is::boolean)
                break;
            *static_cast<bool*>(target) = token.boolean;
            return true;
        case Kind::integer:
            return assign_integer(*type, target, token);
        // Integer tokens are accepted too, so both 3 and 3.0 fill a double. Integers beyond 2^53
        // may be rounded. The final `break` leaves the switch and reaches the mismatch message.
        case Kind::floating: {
            double& number = *static_cast<double*>(target);
            if (token.is == Token::Is::non_negative)
                number = static_cast<double>(token.non_negative);
            else if (token.is == Token::Is::negative)
                number = static_cast<double>(token.negative);
            else if (token.is == Token::Is::fraction)
                number = token.fraction;
            else
                break;
            return true;
        }
        case Kind::string:
            if (token.is != Token::Is::string)
                break;
            *static_cast<std::string*>(target) = std::move(*token.text);
            return true;
        case Kind::enumeration:
            if (token.is != Token::Is::string)
                break;
            return assign_enum(*type, target, *token.text);
        case Kind::variant:
            return assign_variant(*type, target, token);
        // Reached when a scalar stands where a container is needed; optionals were unwrapped
        // above, so they cannot arrive here.
        case Kind::record:
        case Kind::array:
        case Kind::optional:
        case Kind::map:
            break;
    }
    return refuse(fmt::format("expected {}, found {}", describe(*type), describe(token)));
}

// Accepts integer tokens within the type's bounds and never converts a fraction: 1.0 and 1e3 are
// refused for an integer even though their value is whole. With a max of 255, 255 is stored and
// 256 refused.
bool Reader::assign_integer(const Type& type, void* target, const Token& token) {
    switch (token.is) {
        case Token::Is::non_negative:
            if (token.non_negative > type.max)
                return refuse(fmt::format("integer out of range for {}", type.name));
            type.store(target, token.non_negative);
            return true;
        case Token::Is::negative:
            // "-0" is zero, not a negative number.
            if (token.negative != 0 && !type.is_signed)
                return refuse(fmt::format("negative integer for {}", type.name));
            if (token.negative < type.min)
                return refuse(fmt::format("integer out of range for {}", type.name));
            // store takes raw 64-bit two's complement, so -1 is passed as 0xFFFFFFFFFFFFFFFF.
            // write_value turns the loaded bits back with the opposite cast.
            type.store(target, static_cast<std::uint64_t>(token.negative));
            return true;
        case Token::Is::fraction:
            // Separates an integer too wide for 64 bits, reported as out of range, from a real
            // fraction, reported as the wrong type.
            if (integer_spelling(*token.spelling))
                return refuse(fmt::format("integer out of range for {}", type.name));
            break;
        default:
            break;
    }
    return refuse(fmt::format("expected {}, found {}", type.name, describe(token)));
}

// The comparison is exact, case included. On failure the target is left unchanged.
bool Reader::assign_enum(const Type& type, void* target, const std::string& text) {
    for (const EnumSpec::Entry& entry : type.enumeration().entries) {
        if (entry.text == text) {
            type.store(target, entry.bits);
            return true;
        }
    }
    return refuse("unknown enumeration text");
}

// After a refusal: when the failure lies inside the value of a lenient
// field, that field becomes empty, the rest of its value is skipped and
// reading goes on; otherwise the whole read fails. `containers_opened` is
// what the refused event did to the parser's nesting (+1 a start, -1 an
// end, 0 a key or scalar).
bool Reader::recover(const Slot* slot, int containers_opened) {
    // The failed value itself belongs to a lenient field and has no frame yet, so clearing its
    // optional is enough. Otherwise the failure may lie deeper, and the stack is searched from the
    // top for the innermost lenient value.
    if (slot != nullptr && slot->lenient) {
        slot->type->clear(slot->target);
    } else {
        std::size_t k = frames_.size();
        while (k > 0 && frames_[k - 1].section.type == nullptr) --k;
        if (k == 0)
            return false;
        --k;
        // Copied, since the resize below destroys the frame it lives in.
        const Slot section = frames_[k].section;
        // Adds up the containers the parser still has open inside the lenient value: a skip or
        // capture frame stands for `position` of them, other frames for one. A duplicate key in a
        // record within a lenient array gives 0 + 1 + 1 = 2, so the skip frame lasts for two ends.
        for (std::size_t j = k; j < frames_.size(); ++j)
            containers_opened += frames_[j].mode == Mode::skip || frames_[j].mode == Mode::capture
                                     ? static_cast<int>(frames_[j].position)
                                     : 1;
        frames_.resize(k);
        // Clearing destroys the values that the dropped frames pointed into, so no frame may refer
        // to them any more.
        section.type->clear(section.target);
    }
    reason_.clear();
    // The sum is 0 when the refused event closed the lenient value, as with a missing key found at
    // its end. Nothing is left to skip then, and the frame below takes the next event.
    if (containers_opened > 0)
        frames_.push_back(
            {.mode = Mode::skip, .position = static_cast<std::size_t>(containers_opened)});
    return true;
}

bool Reader::assign_variant(const Type& type, void* target, const Token& token) {
    // A failed try takes nothing from the token: a string is moved only
    // into the alternative that accepts it.
    for (std::size_t i = 0; i < type.alternative_count; ++i) {
        // The first alternative that accepts the token wins, so order matters: with a floating
        // type listed before an integer type, 5 is stored as a double. Each try replaces what the
        // previous one left in the variant.
        const Slot alternative{type.alternatives[i], type.emplace_alternative(target, i), false};
        if (assign(alternative, token)) {
            reason_.clear();
            return true;
        }
    }
    return refuse(fmt::format("expected {}, found {}", describe(type), describe(token)));
}

// Runs the recorded events through a fresh Reader for each alternative until one accepts them all.
// A nested variant is captured by that inner Reader in its own buffer, so captured_ here stays
// intact for the next try. Reasons given by failed alternatives are dropped.
bool Reader::read_variant(const Type& type, void* target) {
    for (std::size_t i = 0; i < type.alternative_count; ++i) {
        // The document's depth was checked as the events arrived.
        Reader alternative(*type.alternatives[i], type.emplace_alternative(target, i),
                           std::numeric_limits<std::size_t>::max());
        if (alternative.replay(captured_))
            return true;
    }
    return refuse(fmt::format("expected {}, and no alternative matched", describe(type)));
}

// Feeds recorded events through the same methods the parser calls, so a variant's content obeys
// the same rules as the rest of the document. The sizes passed for containers are ignored by
// start_object and start_array.
bool Reader::replay(const std::vector<Event>& events) {
    for (const Event& event : events) {
        std::string text;  // a copy: an alternative may take the text and still fail later
        bool going = false;
        switch (event.is) {
            case Event::Is::null:
                going = null();
                break;
            case Event::Is::boolean:
                going = boolean(event.boolean);
                break;
            case Event::Is::negative:
                going = number_integer(event.negative);
                break;
            case Event::Is::non_negative:
                going = number_unsigned(event.non_negative);
                break;
            case Event::Is::fraction:
                going = number_float(event.fraction, event.text);
                break;
            case Event::Is::string:
                text = event.text;
                going = string(text);
                break;
            case Event::Is::key:
                text = event.text;
                going = key(text);
                break;
            case Event::Is::begin_object:
                going = start_object(0);
                break;
            case Event::Is::begin_array:
                going = start_array(0);
                break;
            case Event::Is::end:
                going = end();
                break;
        }
        if (!going)
            return false;
    }
    return root_done_;
}

// Records a scalar inside a captured value; keys, starts and ends are added by their own handlers.
// The strings are copied because the token merely points at the parser's.
void Reader::keep(const Token& token) {
    Event event;
    switch (token.is) {
        case Token::Is::null:
            event.is = Event::Is::null;
            break;
        case Token::Is::boolean:
            event.is = Event::Is::boolean;
            event.boolean = token.boolean;
            break;
        case Token::Is::negative:
            event.is = Event::Is::negative;
            event.negative = token.negative;
            break;
        case Token::Is::non_negative:
            event.is = Event::Is::non_negative;
            event.non_negative = token.non_negative;
            break;
        case Token::Is::fraction:
            event.is = Event::Is::fraction;
            event.fraction = token.fraction;
            event.text = *token.spelling;
            break;
        case Token::Is::string:
            event.is = Event::Is::string;
            event.text = *token.text;
            break;
    }
    captured_.push_back(std::move(event));
}

// Tells whether a well-formed multi-byte UTF-8 sequence starts at `i`, which must be inside `s`.
// `length` is meaningful only when the result is true. Lead bytes 0x80 to 0xC1 and those above
// 0xF4 are refused outright.
bool valid_utf8_at(std::string_view s, std::size_t i, std::size_t& length) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char lead = byte(i);
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0)
            low = 0xA0;  // overlong
        if (lead == 0xED)
            high = 0x9F;  // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0)
            low = 0x90;  // overlong
        if (lead == 0xF4)
            high = 0x8F;  // above U+10FFFF
    } else {
        return false;
    }
    // Must precede the reads below, which would run past the end of a sequence cut short. The
    // subtraction cannot wrap, as `i` is less than the size.
    if (s.size() - i < length)
        return false;
    // Only the second byte has a narrowed range. E0 9F 80 fails because 9F is below A0 (overlong),
    // and ED A0 80 fails because A0 is above 9F (a surrogate).
    if (byte(i + 1) < low || byte(i + 1) > high)
        return false;
    for (std::size_t k = 2; k < length; ++k)
        if (byte(i + k) < 0x80 || byte(i + k) > 0xBF)
            return false;
    return true;
}

// Writes `s` as a JSON string that is always valid UTF-8, whatever bytes it holds. Stretches of
// plain ASCII are copied in one go; the loop then deals with the single character that ended the
// stretch.
void append_quoted(std::string& out, std::string_view s) {
    static constexpr char hex[] = "0123456789abcdef";
    out += '"';
    std::size_t i = 0;
    while (i < s.size()) {
        std::size_t run = i;
        while (run < s.size()) {
            const auto c = static_cast<unsigned char>(s[run]);
            if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\')
                break;
            ++run;
        }
        out.append(s.substr(i, run - i));
        i = run;
        if (i == s.size())
            break;
        const auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x80) {
            std::size_t length = 0;
            if (valid_utf8_at(s, i, length)) {
                out.append(s.substr(i, length));
                i += length;
            } else {
                // An invalid byte becomes U+FFFD and only that byte is passed over, so the next
                // one is judged afresh. A string ending in E2 82 yields two replacement
                // characters.
                out += "\xEF\xBF\xBD";
                ++i;
            }
            continue;
        }
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                out += "\\u00";
                out += hex[c >> 4];
                out += hex[c & 0xF];
        }
        ++i;
    }
    out += '"';
}

}  // namespace

// The target is filled while the parser runs, so after a failure it may hold part of the document;
// callers should use it only when the status is ok.
base::Status read_value(std::string_view text, const Limits& limits, const Type& type,
                        void* target) {
    // Checked first, so that an oversized text is neither searched for NUL bytes nor parsed.
    if (text.size() > limits.max_bytes)
        return base::fail(
            fmt::format("{} bytes exceed the limit of {} bytes", text.size(), limits.max_bytes));
    // The parser would step over a byte order mark; nothing this program
    // reads carries one, so it is refused like any other stray text.
    if (text.starts_with("\xEF\xBB\xBF"))
        return base::fail("byte order mark before the value");
    // The parser takes a NUL byte for the end of the text and would accept
    // whatever follows it unread; JSON never holds a raw NUL.
    if (text.find('\0') != std::string_view::npos)
        return base::fail("NUL byte in the text");
    Reader reader(type, target, limits.max_depth);
    // False comes from a refusal without recovery or from the parser's own error; both have set
    // the reader's reason. Text after the value counts as such an error.
    if (!nlohmann::json::sax_parse(text.data(), text.data() + text.size(), &reader))
        return base::fail(reader.reason());
    return base::ok();
}

// Writes the value at `value`, which must be of the C++ type that `type` describes, since the
// casts below are unchecked. Calls itself for inner values, so its recursion is as deep as the
// data.
void write_value(Writer& out, const Type& type, const void* value) {
    switch (type.kind) {
        case Kind::boolean:
            out.boolean(*static_cast<const bool*>(value));
            return;
        case Kind::integer:
            if (type.is_signed)
                out.number(static_cast<std::int64_t>(type.load(value)));
            else
                out.number(type.load(value));
            return;
        case Kind::floating:
            out.number(*static_cast<const double*>(value));
            return;
        case Kind::string:
            out.string(*static_cast<const std::string*>(value));
            return;
        case Kind::enumeration: {
            // The stored bits must equal one of the listed entries. Any other value is treated as
            // a programming error and panics, rather than producing JSON that the reader would
            // refuse.
            const std::uint64_t bits = type.load(value);
            for (const EnumSpec::Entry& entry : type.enumeration().entries) {
                if (entry.bits == bits) {
                    out.string(entry.text);
                    return;
                }
            }
            base::panic("an enumeration value has no JSON text");
        }
        case Kind::variant:
            // Just the held alternative's value is written, with no mark of which one it is.
            // Reading it back takes the first alternative that matches, which may be another one.
            write_value(out, *type.alternatives[type.held(value)], type.at(value, 0));
            return;
        case Kind::optional:
            if (type.count(value) == 0)
                out.null();
            else
                write_value(out, *type.inner, type.at(value, 0));
            return;
        case Kind::array: {
            out.begin_array();
            const std::size_t n = type.count(value);
            for (std::size_t i = 0; i < n; ++i) write_value(out, *type.inner, type.at(value, i));
            out.end_array();
            return;
        }
        case Kind::map: {
            // The callback captures nothing and gets its surroundings through a void pointer, so
            // the writer and the entry type travel in this struct. It lives on the stack until
            // each() has returned.
            struct Context {
                Writer& out;
                const Type& inner;
            } context{out, *type.inner};
            out.begin_object();
            type.each(value, &context, [](void* c, const std::string& key, const void* entry) {
                auto& [writer, inner] = *static_cast<Context*>(c);
                writer.key(key);
                write_value(writer, inner, entry);
            });
            out.end_object();
            return;
        }
        case Kind::record: {
            // Just the `only` form is written as an array; records that merely accept arrays are
            // written as objects. Fields follow declaration order, and an empty optional is
            // written as null instead of being left out, so array positions stay right.
            if (type.record().rules.array_form == ArrayForm::only) {
                out.begin_array();
                for (const FieldSpec& field : type.record().fields)
                    write_value(out, *field.type, field.of(value));
                out.end_array();
                return;
            }
            out.begin_object();
            for (const FieldSpec& field : type.record().fields) {
                out.key(field.key);
                write_value(out, *field.type, field.of(value));
            }
            out.end_object();
            return;
        }
    }
}

}  // namespace detail

// Runs before any value or opening bracket. It enforces a single top-level value and a key before
// each object member, then adds the comma between array elements. For a member the comma was
// already written by key(), so after_key_ suppresses a second one.
void Writer::before_value() {
    if (open_.empty())
        base::check(out_.empty(), "a JSON writer holds one top-level value");
    else if (open_.back() == '{')
        base::check(after_key_, "a JSON object member needs its key first");
    if (need_comma_ && !after_key_)
        out_ += ',';
    after_key_ = false;
}

Writer& Writer::begin_object() {
    before_value();
    out_ += '{';
    open_.push_back('{');
    // The first element of a new container takes no comma, whatever the state outside was.
    need_comma_ = false;
    return *this;
}

Writer& Writer::end_object() {
    // The after_key_ test stops an object from closing right after a key, which would give {"a":}.
    base::check(!open_.empty() && open_.back() == '{' && !after_key_,
                "a JSON object closed out of order");
    out_ += '}';
    open_.pop_back();
    // The closed container is itself an element of the one around it, so whatever follows there
    // needs a comma. That is why one flag is enough, with no stack of them.
    need_comma_ = true;
    return *this;
}

Writer& Writer::begin_array() {
    before_value();
    out_ += '[';
    open_.push_back('[');
    need_comma_ = false;
    return *this;
}

Writer& Writer::end_array() {
    base::check(!open_.empty() && open_.back() == '[', "a JSON array closed out of order");
    out_ += ']';
    open_.pop_back();
    need_comma_ = true;
    return *this;
}

Writer& Writer::key(std::string_view name) {
    base::check(!open_.empty() && open_.back() == '{' && !after_key_,
                "a JSON key belongs inside an object, before its value");
    if (need_comma_)
        out_ += ',';
    // Escaped like any string, so a map key may hold quotes, control characters or invalid UTF-8.
    detail::append_quoted(out_, name);
    out_ += ':';
    after_key_ = true;
    return *this;
}

Writer& Writer::string(std::string_view text) {
    before_value();
    detail::append_quoted(out_, text);
    need_comma_ = true;
    return *this;
}

Writer& Writer::boolean(bool value) {
    before_value();
    out_ += value ? "true" : "false";
    need_comma_ = true;
    return *this;
}

Writer& Writer::null() {
    before_value();
    out_ += "null";
    need_comma_ = true;
    return *this;
}

Writer& Writer::number(std::int64_t value) {
    before_value();
    // The longest 64-bit results, -9223372036854775808 and 18446744073709551615, take 20
    // characters each, so to_chars cannot run out of room. It writes no terminating NUL;
    // result.ptr marks the end.
    char buffer[24];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    out_.append(buffer, result.ptr);
    need_comma_ = true;
    return *this;
}

Writer& Writer::number(std::uint64_t value) {
    before_value();
    char buffer[24];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    out_.append(buffer, result.ptr);
    need_comma_ = true;
    return *this;
}

Writer& Writer::number(double value) {
    // JSON has no form for infinities and NaN.
    if (!std::isfinite(value))
        return null();
    before_value();
    char buffer[32];
    // Without a precision, to_chars gives the shortest text that reads back as the same double, at
    // most 24 characters. 5.0 comes out as "5" and gets ".0" below, whereas 1e+22 has its "e" and
    // stays as it is.
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    const std::string_view text(buffer, static_cast<std::size_t>(result.ptr - buffer));
    out_ += text;
    // Keep a whole double a fraction token, so that it never reads back as
    // an integer.
    if (text.find_first_of(".e") == std::string_view::npos)
        out_ += ".0";
    need_comma_ = true;
    return *this;
}

// Callable on an rvalue only, as in std::move(writer).take(), because it moves the text out and
// leaves the writer spent. The check keeps an unfinished document from being handed on.
std::string Writer::take() && {
    base::check(open_.empty() && !after_key_, "a JSON writer was taken with open containers");
    return std::move(out_);
}

}  // namespace strict_json
