// Strict reading of the small JSON records of the account module (the saved
// session, the get-session reply, the callback envelope). A document is
// refused when an object repeats a key, nests deeper than the limit, or has
// anything but white space after its value. A record arrives as an object
// (unknown keys skipped) or as an array of its fields in declaration order.
// Pure functions, any thread. Private to the account module until the
// shared strict reader of the base library replaces it.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace auth::json_records {

inline constexpr int default_depth_limit = 128;

std::optional<nlohmann::json> parse_document(std::string_view text,
                                             int depth_limit = default_depth_limit);

// The fields of one record, by position in the record's declaration.
class Record {
public:
    // `names` lists the keys in declaration order; the first `required` of
    // them must be present. The array form must have exactly one element
    // per name.
    static std::optional<Record> read(const nlohmann::json& value,
                                      std::initializer_list<std::string_view> names,
                                      std::size_t required);

    // The field, or null when an optional key was left out.
    const nlohmann::json* field(std::size_t index) const { return fields_[index]; }

private:
    std::vector<const nlohmann::json*> fields_;
};

std::optional<std::string> text(const nlohmann::json* value);
std::optional<std::int64_t> signed64(const nlohmann::json* value);
std::optional<bool> boolean(const nlohmann::json* value);

}  // namespace auth::json_records
