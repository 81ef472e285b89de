// Statements and rows over the checked layer of sqlite.hpp: parameters bound
// in order, the columns of a row read with the first failure kept, every row
// of a statement walked, and a write run in one immediate transaction. Every
// store of the program reads its rows through these, so that a text that is
// not UTF-8, a negative count or an unknown enumerator is refused the same
// way everywhere.
//
// No state of their own and no locks; blocking (they run SQL): the blocking
// pool only.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "native-core/base/result.hpp"
#include "native-core/sqlite/sqlite.hpp"

namespace sqlite {

// One value bound to a parameter: a text or an integer. Unsigned values above
// the signed 64-bit range cannot be stored, so their bind fails.
using Parameter = std::variant<std::string_view, std::uint64_t, std::int64_t>;

// Binds ?1, ?2, ... in the order given; the first failure is returned.
Status bind(Statement& statement, std::initializer_list<Parameter> parameters);

// Prepares `sql` and binds `parameters`.
Result<Statement> prepare(Connection& connection, std::string_view sql,
                          std::initializer_list<Parameter> parameters);

// The same with the connection's cached statement for `sql`
// (Connection::prepare_cached), for a statement that runs every few seconds.
Result<Statement> prepare_cached(Connection& connection, std::string_view sql,
                                 std::initializer_list<Parameter> parameters);

// Rebinds a prepared statement for its next run.
Status rebind(Statement& statement, std::initializer_list<Parameter> parameters);

// The failed form of an SQL result.
inline tl::unexpected<Error> failure(Error error) {
    return tl::unexpected<Error>(std::move(error));
}

// Reads the columns of the current row. The first failure is kept and the
// value read is left empty, so a row is read field by field and checked once.
// Texts must be UTF-8 (kMismatch otherwise).
class Reader {
  public:
    explicit Reader(const Statement& row) : row_(row) {}

    std::string text(int column);
    std::optional<std::string> optional_text(int column);
    std::int64_t int64(int column) { return take(row_.column_int64(column)); }
    // Negative values are read errors: times and counts are never below 0.
    std::uint64_t uint64(int column) { return take(row_.column_uint64(column)); }
    // 0 to 255; anything else is kRange.
    std::uint8_t uint8(int column);
    double real(int column) { return take(row_.column_double(column)); }

    // A text column read through `parse`, which gives an optional or a
    // result; a text it refuses is kMismatch and gives `fallback`.
    template <class T, class Parse>
    T parsed(int column, Parse&& parse, T fallback) {
        const std::string value = text(column);
        if (error_)
            return fallback;
        auto outcome = parse(value);
        if (outcome)
            return static_cast<T>(*outcome);
        mismatch(column);
        return fallback;
    }

    bool ok() const { return !error_.has_value(); }
    // The first failure, or success when every column read.
    Status status() const {
        if (error_)
            return failure(*error_);
        return {};
    }
    const std::optional<Error>& error() const { return error_; }

  private:
    template <class T>
    T take(Result<T> value) {
        if (value)
            return std::move(*value);
        if (!error_)
            error_ = std::move(value.error());
        return T{};
    }
    void mismatch(int column);

    const Statement& row_;
    std::optional<Error> error_;
};

// Steps `statement` to its end and hands each row to `read`, which returns a
// status; the first failure, of a step or of a row, ends the walk.
template <class Read>
Status for_each_row(Statement& statement, Read&& read) {
    for (;;) {
        const auto row = statement.step();
        if (!row)
            return failure(row.error());
        if (!*row)
            return {};
        if (auto status = read(statement); !status)
            return status;
    }
}

// Steps `statement` to its first row and reads it with `read`, which takes
// a Reader and returns the row's value: nothing when there is no row; the
// step's failure, or the first column that could not be read.
template <class Read>
auto first_row(Statement& statement, Read&& read)
    -> Result<std::optional<std::invoke_result_t<Read&, Reader&>>> {
    using Value = std::invoke_result_t<Read&, Reader&>;
    const auto row = statement.step();
    if (!row)
        return failure(row.error());
    if (!*row)
        return std::optional<Value>{};
    Reader reader(statement);
    Value value = read(reader);
    if (const auto& error = reader.error())
        return failure(*error);
    return std::optional<Value>(std::move(value));
}

// What a write answers when its transaction cannot begin, or cannot commit.
struct TransactionSentences {
    std::string_view busy;
    std::string_view not_saved;
};

// Runs `work` inside one "BEGIN IMMEDIATE" transaction on `connection`,
// which the caller has locked. `work` takes the open transaction and returns
// a base::Result; its failure is returned as it is and everything it wrote is
// rolled back. A transaction that cannot begin (another writer holds the
// database, or it is read-only) answers `busy` and runs nothing; a failed
// "COMMIT" rolls back and answers `not_saved`.
template <class Work>
auto in_immediate_transaction(Connection& connection, TransactionSentences sentences, Work&& work)
    -> std::invoke_result_t<Work&, Transaction&> {
    auto transaction = Transaction::begin(connection, Transaction::Kind::Immediate);
    if (!transaction)
        return base::fail(std::string(sentences.busy));
    auto outcome = work(*transaction);
    if (!outcome)
        return outcome;  // the transaction's guard rolls back
    if (!transaction->commit())
        return base::fail(std::string(sentences.not_saved));
    return outcome;
}

}  // namespace sqlite
