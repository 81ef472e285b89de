/*
 * Lets tests open a SQLite database, run statements, read single values and hash a file. The
 * database helpers record a failure as a non-fatal gtest expectation and then return a fallback,
 * so the calling test runs on; sha256_of_file signals failure only through an empty string.
 */
#include "support/database_probe.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <fstream>
#include <iterator>
#include <vector>

namespace test_support {

sqlite::Connection raw_connection(const std::filesystem::path& path, int busy_timeout_ms) {
    sqlite::OpenOptions options;
    options.busy_timeout_ms = busy_timeout_ms;
    auto connection = sqlite::Connection::open(path.string(), options);
    // The message is evaluated only when the expectation fails, so error() is not reached on a
    // successful open.
    EXPECT_TRUE(connection) << path << ": " << connection.error().message;
    if (!connection)
        return {};
    return std::move(*connection);
}

void exec(sqlite::Connection& connection, std::string_view sql) {
    const auto status = connection.exec(sql);
    EXPECT_TRUE(status) << sql << ": " << status.error().message;
}

std::int64_t query_integer(sqlite::Connection& connection, std::string_view sql) {
    auto statement = connection.prepare(sql);
    EXPECT_TRUE(statement) << sql << ": " << statement.error().message;
    if (!statement)
        return -1;
    // Two layers are checked: the outer result fails on an SQL error, the inner bool is false when
    // no row came back.
    const auto row = statement->step();
    EXPECT_TRUE(row && *row) << sql << ": no row";
    if (!row || !*row)
        return -1;
    const auto value = statement->column_int64(0);
    EXPECT_TRUE(value) << sql << ": " << value.error().message;
    // A stored -1 looks the same as this fallback; only the recorded expectation tells them apart.
    return value.value_or(-1);
}

std::string query_text(sqlite::Connection& connection, std::string_view sql) {
    auto statement = connection.prepare(sql);
    EXPECT_TRUE(statement) << sql << ": " << statement.error().message;
    if (!statement)
        return {};
    const auto row = statement->step();
    EXPECT_TRUE(row && *row) << sql << ": no row";
    if (!row || !*row)
        return {};
    auto value = statement->column_text(0);
    EXPECT_TRUE(value) << sql << ": " << value.error().message;
    return value.value_or("");
}

std::string sha256_of_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    // An unreadable file gives an empty string, while an empty file still gives the 64-digit hash
    // of zero bytes.
    if (!in)
        return {};
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in)),
                                  std::istreambuf_iterator<char>());
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr) != 1)
        return {};
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < size; ++i) {
        // High half first: byte 0x3a adds '3', then 'a'.
        hex += kHex[digest[i] >> 4];
        hex += kHex[digest[i] & 0xf];
    }
    return hex;
}

}  // namespace test_support
