// Private helpers of the local store and of the upload records: binding the
// parameters of a statement in order, reading the columns of a row with the
// first failure kept, and running a write in one immediate transaction on a
// locked connection. Wrappers over sqlite.hpp; no state of their own.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/guarded.hpp"
#include "base/result.hpp"
#include "sqlite.hpp"

namespace local_store::rows {

// What a write answers when it cannot run or cannot be kept.
inline constexpr std::string_view kUnavailable = "Local data is unavailable.";
inline constexpr std::string_view kBusy = "Local data is busy or not writable; retry available.";
inline constexpr std::string_view kNotSaved = "Local data could not be saved.";
inline constexpr std::string_view kNotRead = "Local data could not be read.";
inline constexpr std::string_view kRetentionFailed =
    "Expired local data could not be removed; retry available.";
inline constexpr std::string_view kStorageUnavailable = "WalkingPad storage is unavailable.";
inline constexpr std::string_view kDataNotRead = "WalkingPad data could not be read.";

// The failure that carries one of the sentences above.
inline tl::unexpected<std::string> fail(std::string_view sentence) {
    return base::fail(std::string(sentence));
}

// One value bound to a parameter: a text or an integer. Unsigned values above
// the signed 64-bit range cannot be stored, so their bind fails.
using Parameter = std::variant<std::string_view, std::uint64_t, std::int64_t>;

// Binds ?1, ?2, ... in the order given; the first failure is returned.
inline sqlite::Status bind(sqlite::Statement& statement,
                           std::initializer_list<Parameter> parameters) {
    int index = 1;
    for (const Parameter& parameter : parameters) {
        const auto bound = std::visit(
            [&](auto value) -> sqlite::Status {
                using T = decltype(value);
                if constexpr (std::is_same_v<T, std::string_view>) {
                    return statement.bind_text(index, value);
                } else if constexpr (std::is_same_v<T, std::uint64_t>) {
                    return statement.bind_uint64(index, value);
                } else {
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

// Prepares `sql` and binds `parameters`.
inline sqlite::Result<sqlite::Statement> prepare(sqlite::Connection& connection,
                                                 std::string_view sql,
                                                 std::initializer_list<Parameter> parameters) {
    auto statement = connection.prepare(sql);
    if (!statement)
        return statement;
    if (auto bound = bind(*statement, parameters); !bound)
        return tl::unexpected<sqlite::Error>(std::move(bound.error()));
    return statement;
}

// Rebinds a prepared statement for its next run.
inline sqlite::Status rebind(sqlite::Statement& statement,
                             std::initializer_list<Parameter> parameters) {
    if (auto reset = statement.reset(); !reset)
        return reset;
    return bind(statement, parameters);
}

// Reads the columns of the current row. The first failure is kept and the
// value read is left empty, so a row is read field by field and checked once.
class Reader {
  public:
    explicit Reader(const sqlite::Statement& row) : row_(row) {}

    std::string text(int column) { return take(row_.column_text(column)); }
    std::int64_t int64(int column) { return take(row_.column_int64(column)); }
    // Negative values are read errors: times and counts are never below 0.
    std::uint64_t uint64(int column) { return take(row_.column_uint64(column)); }

    // The first failure, or success when every column read.
    sqlite::Status status() const {
        if (error_)
            return tl::unexpected<sqlite::Error>(*error_);
        return {};
    }

  private:
    template <class T>
    T take(sqlite::Result<T> value) {
        if (value)
            return std::move(*value);
        if (!error_)
            error_ = std::move(value.error());
        return T{};
    }

    const sqlite::Statement& row_;
    std::optional<sqlite::Error> error_;
};

// Steps `statement` to its end and hands each row to `read`, which returns a
// status; the first failure, of a step or of a row, ends the walk.
template <class Read>
sqlite::Status for_each_row(sqlite::Statement& statement, Read&& read) {
    for (;;) {
        const auto row = statement.step();
        if (!row)
            return tl::unexpected<sqlite::Error>(row.error());
        if (!*row)
            return {};
        if (auto status = read(statement); !status)
            return status;
    }
}

// The failed form of an SQL result.
inline tl::unexpected<sqlite::Error> failure(sqlite::Error error) {
    return tl::unexpected<sqlite::Error>(std::move(error));
}

// Runs `work` inside one "BEGIN IMMEDIATE" transaction on `connection`,
// which the caller has locked. `work` takes the open transaction and returns
// a base::Result; its failure is returned as it is and everything it wrote is
// rolled back. A transaction that cannot begin (another writer holds the
// database, or it is read-only) answers kBusy and runs nothing; a failed
// "COMMIT" rolls back and answers kNotSaved.
template <class Work>
auto in_immediate_transaction(sqlite::Connection& connection, Work&& work)
    -> std::invoke_result_t<Work&, sqlite::Transaction&> {
    auto transaction = sqlite::Transaction::begin(connection, sqlite::Transaction::Kind::Immediate);
    if (!transaction)
        return base::fail(std::string(kBusy));
    auto outcome = work(*transaction);
    if (!outcome)
        return outcome;  // the transaction's guard rolls back
    if (!transaction->commit())
        return base::fail(std::string(kNotSaved));
    return outcome;
}

// The same on the connection behind `cell`, held locked for the whole
// transaction; a poisoned lock answers kUnavailable.
template <class Work>
auto in_immediate_transaction(base::Guarded<sqlite::Connection>& cell, Work&& work)
    -> std::invoke_result_t<Work&, sqlite::Transaction&> {
    auto connection = cell.lock();
    if (connection.poisoned())
        return base::fail(std::string(kUnavailable));
    return in_immediate_transaction(*connection, std::forward<Work>(work));
}

}  // namespace local_store::rows
