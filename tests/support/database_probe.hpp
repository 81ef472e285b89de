// Looking into database files from tests: raw connections that bypass the
// program's checks, single values of a query, and file digests that show a
// refused file was left untouched.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "native-core/sqlite/sqlite.hpp"

namespace test_support {

// Opens `path` read-write without any of the program's checks. Fails the
// calling test (and returns a closed connection) when it cannot.
sqlite::Connection raw_connection(const std::filesystem::path& path, int busy_timeout_ms = 5000);

// Runs fixed SQL; fails the calling test on error.
void exec(sqlite::Connection& connection, std::string_view sql);

// The integer or text in column 0 of the first row; fails the test otherwise.
std::int64_t query_integer(sqlite::Connection& connection, std::string_view sql);
std::string query_text(sqlite::Connection& connection, std::string_view sql);

// Lower-case hex SHA-256 of the file's bytes; "" when it cannot be read.
std::string sha256_of_file(const std::filesystem::path& path);

}  // namespace test_support
