/*
 * Fills statement parameters from a list by position and reads typed columns through a Reader that
 * holds an error. The checks here keep the first error, so later columns do not hide the cause.
 */
#include "native-core/sqlite/rows.hpp"

#include <fmt/format.h>

#include <limits>

#include "native-core/base/text.hpp"

namespace sqlite {

// SQLite numbers parameters from 1, so {key, 1000} puts key in ?1 and 1000 in ?2. The first
// failure stops the loop and leaves later parameters unset.
Status bind(Statement& statement, std::initializer_list<Parameter> parameters) {
    int index = 1;
    for (const Parameter& parameter : parameters) {
        const auto bound = std::visit(
            [&](auto value) -> Status {
                using T = decltype(value);
                if constexpr (std::is_same_v<T, std::string_view>) {
                    return statement.bind_text(index, value);
                } else if constexpr (std::is_same_v<T, std::uint64_t>) {
                    return statement.bind_uint64(index, value);
                } else {
                    // Any other alternative of Parameter lands here, so a new type needs its own
                    // branch.
                    return statement.bind_int64(index, value);
                }
            },
            parameter);
        if (!bound)
            return bound;
        ++index;
    }
    return {};
}

namespace {

// A failed prepare passes through unchanged; a failed bind drops the statement.
Result<Statement> bound(Result<Statement> statement, std::initializer_list<Parameter> parameters) {
    if (!statement)
        return statement;
    if (auto status = bind(*statement, parameters); !status)
        return failure(std::move(status.error()));
    return statement;
}

}  // namespace

Result<Statement> prepare(Connection& connection, std::string_view sql,
                          std::initializer_list<Parameter> parameters) {
    return bound(connection.prepare(sql), parameters);
}

Result<Statement> prepare_cached(Connection& connection, std::string_view sql,
                                 std::initializer_list<Parameter> parameters) {
    return bound(connection.prepare_cached(sql), parameters);
}

Status rebind(Statement& statement, std::initializer_list<Parameter> parameters) {
    // SQLite refuses to bind to a statement that has been stepped and not reset.
    if (auto reset = statement.reset(); !reset)
        return reset;
    return bind(statement, parameters);
}

// SQLite does not check that stored text is UTF-8, so it is checked here. Empty text can be a real
// value or a failure; error_ tells which.
std::string Reader::text(int column) {
    std::string value = take(row_.column_text(column));
    if (!error_ && !base::is_valid_utf8(value)) {
        mismatch(column);
        return {};
    }
    return value;
}

std::optional<std::string> Reader::optional_text(int column) {
    std::optional<std::string> value = take(row_.column_optional_text(column));
    if (!error_ && value && !base::is_valid_utf8(*value)) {
        mismatch(column);
        return std::nullopt;
    }
    return value;
}

std::uint8_t Reader::uint8(int column) {
    const std::int64_t value = int64(column);
    // Returning early keeps the first error, which the assignment below would overwrite.
    if (error_)
        return 0;
    // Without this check, 256 would narrow to 0.
    if (value < 0 || value > std::numeric_limits<std::uint8_t>::max()) {
        error_ = Error{kRange, fmt::format("column {} is out of range", column)};
        return 0;
    }
    return static_cast<std::uint8_t>(value);
}

void Reader::mismatch(int column) {
    if (!error_)
        error_ = Error{kMismatch, fmt::format("column {} holds an unexpected text", column)};
}

}  // namespace sqlite
