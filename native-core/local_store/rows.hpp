// The local store's sentences and its writes' transactions, for the store
// itself and the upload records. Rows are read through sqlite/rows.hpp; no
// state of their own.
#pragma once

#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "native-core/base/guarded.hpp"
#include "native-core/base/result.hpp"
#include "native-core/sqlite/rows.hpp"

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

// Runs `work` in one immediate transaction on `connection`, which the caller
// has locked: kBusy when it cannot begin, kNotSaved when it cannot commit.
template <class Work>
auto in_immediate_transaction(sqlite::Connection& connection, Work&& work)
    -> std::invoke_result_t<Work&, sqlite::Transaction&> {
    return sqlite::in_immediate_transaction(connection, {kBusy, kNotSaved},
                                            std::forward<Work>(work));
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
