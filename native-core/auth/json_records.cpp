/*
 * Parses JSON text while refusing repeated keys and deep nesting, then picks a record's fields out
 * of the document and converts them to typed values. Callers go in that order: `parse_document`,
 * `Record::read`, then a typed reader for each field. A Record holds pointers into the parsed
 * document, so the document must outlive it unchanged. Refused input gives an empty optional
 * without a reason.
 */
#include "auth/json_records.hpp"

#include <limits>
#include <set>
#include <stdexcept>

namespace auth::json_records {
namespace {

// Thrown out of the parser callback to end the parse at once; returning false there would only
// discard the value and carry on.
struct Refused : std::runtime_error {
    Refused() : std::runtime_error("refused JSON document") {}
};

}  // namespace

std::optional<nlohmann::json> parse_document(std::string_view text, int depth_limit) {
    // One key set per open container; arrays hold an empty, unused set so
    // the stack mirrors the nesting.
    std::vector<std::set<std::string>> open;
    const auto check = [&](int depth, nlohmann::json::parse_event_t event,
                           nlohmann::json& parsed) {
        using Event = nlohmann::json::parse_event_t;
        switch (event) {
        case Event::object_start:
        case Event::array_start:
            // The outermost container is reported at depth 0, so a limit of 128 admits depths 0 to
            // 127 and refuses the 129th level.
            if (depth >= depth_limit) throw Refused();
            open.emplace_back();
            break;
        case Event::object_end:
        case Event::array_end:
            open.pop_back();
            break;
        case Event::key:
            // Each object has its own set, so {"a":{"a":1}} passes and {"a":1,"a":2} is refused;
            // the parser alone would accept the repeat.
            if (!open.back().insert(parsed.get<std::string>()).second) throw Refused();
            break;
        case Event::value:
            break;
        }
        return true;
    };
    try {
        // The parser itself refuses invalid UTF-8, comments and anything
        // other than white space after the value.
        return nlohmann::json::parse(text.begin(), text.end(), check, /*allow_exceptions=*/true,
                                     /*ignore_comments=*/false);
    } catch (const Refused&) {
        return std::nullopt;
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
}

std::optional<Record> Record::read(const nlohmann::json& value,
                                   std::initializer_list<std::string_view> names,
                                   std::size_t required) {
    Record record;
    if (value.is_array()) {
        // The array form cannot leave out optional fields: three names need three elements even
        // when `required` is 1.
        if (value.size() != names.size()) return std::nullopt;
        for (const auto& element : value) record.fields_.push_back(&element);
        return record;
    }
    if (!value.is_object()) return std::nullopt;
    std::size_t index = 0;
    for (const std::string_view name : names) {
        const auto found = value.find(std::string(name));
        if (found == value.end()) {
            // With three names and `required` at 2, a missing second key refuses the record, while
            // a missing third stores null to keep later positions aligned.
            if (index < required) return std::nullopt;
            record.fields_.push_back(nullptr);
        } else {
            record.fields_.push_back(&*found);
        }
        ++index;
    }
    return record;
}

std::optional<std::string> text(const nlohmann::json* value) {
    if (value == nullptr || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

std::optional<std::int64_t> signed64(const nlohmann::json* value) {
    if (value == nullptr) return std::nullopt;
    // The parser stores non-negative integers as unsigned, and `is_number_integer` is true for
    // both kinds, hence the second test. Floats such as 1.0 fall through and are refused.
    if (value->is_number_integer() && !value->is_number_unsigned())
        return value->get<std::int64_t>();
    if (value->is_number_unsigned()) {
        const auto number = value->get<std::uint64_t>();
        if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return std::nullopt;
        return static_cast<std::int64_t>(number);
    }
    return std::nullopt;
}

std::optional<bool> boolean(const nlohmann::json* value) {
    if (value == nullptr || !value->is_boolean()) return std::nullopt;
    return value->get<bool>();
}

}  // namespace auth::json_records
