// The rules every database file of the program is held to, whichever store
// owns it: the file's identity (application id, user_version), its schema
// compared byte for byte, creation in a temporary sibling published without
// replacing anything, a look at the header before SQLite touches the file,
// and the pragmas that are set and read back.
//
// Blocking (file system and SQLite): the blocking pool or start-up only. No
// locks.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "native-core/base/result.hpp"
#include "native-core/sqlite/sqlite.hpp"

namespace local_store {

// ------------------------------------------------------------ file identity

// Four ASCII letters read as a big-endian 32-bit integer, so that bytes 68 to
// 71 of the file header spell them in order.
constexpr std::uint32_t application_id_from_letters(std::string_view letters) {
    std::uint32_t id = 0;
    for (const char letter : letters.substr(0, 4)) {
        id = (id << 8) | static_cast<unsigned char>(letter);
    }
    return id;
}

inline constexpr std::uint32_t kLocalApplicationId = application_id_from_letters("WKCS");
inline constexpr std::uint32_t kMovementApplicationId = application_id_from_letters("WKWP");
inline constexpr std::uint32_t kRecognitionApplicationId = application_id_from_letters("WKRC");
inline constexpr std::int64_t kUserVersion = 1;

inline constexpr std::string_view kLocalFileName = "local.sqlite";
inline constexpr std::string_view kMovementFileName = "walkingpad.sqlite";

// One object of an expected schema: its name and its CREATE text exactly as
// SQLite keeps it in sqlite_master.sql.
struct SchemaEntry {
    std::string_view name;
    std::string_view sql;
};

// ----------------------------------------------------------- database files

// Opens the database file at `path`, or creates it complete when it is
// missing, and returns a checked read-write connection (busy timeout 2000 ms,
// synchronous NORMAL). A file is accepted only with `application_id`,
// user_version 1 and a schema equal to `expected` byte for byte; anything
// else is refused with a sentence ending "original retained." and the file is
// not written. A new file is built in a temporary sibling and renamed into
// place without replacing anything, so `path` never holds half a file.
base::Result<sqlite::Connection> open_or_create_database(const std::filesystem::path& path,
                                                         std::uint32_t application_id,
                                                         std::span<const SchemaEntry> expected);

// What building a new file writes besides its schema, and the sentences its
// failures return. The local files keep a write-ahead log; a file with the
// default rollback journal gets neither WAL nor auto_vacuum.
struct CreationRules {
    bool write_ahead_log = true;  // incremental auto_vacuum and WAL, folded in before the move
    std::string_view directory_unavailable;
    std::string_view could_not_create;
    std::string_view schema_not_created;
    std::string_view schema_not_committed;
};

// The rules of "local.sqlite" and "walkingpad.sqlite".
extern const CreationRules kLocalCreation;

// Builds a complete file for a missing `path`: a temporary sibling gets the
// schema, `application_id` and user_version 1 in one deferred transaction and
// is then moved to `path` without replacing anything. Losing that move to
// another creator is success; the caller opens and checks their file. The
// temporary file is deleted on every path that does not publish it.
base::Status create_database_file(const std::filesystem::path& path, std::uint32_t application_id,
                                  std::span<const SchemaEntry> expected,
                                  const CreationRules& rules);

// A new, exclusively created entry in `folder` named ".tmp" and six random
// letters and digits: an empty file (mode 0600) or an empty folder (0700).
enum class TemporaryKind { File, Folder };
std::optional<std::filesystem::path> create_temporary(const std::filesystem::path& folder,
                                                      TemporaryKind kind);

// The raw identity of an existing database file, read from its first 100
// bytes without SQLite, so that nothing rolls back a journal or replays a log
// into a file before it is known to be ours.
struct FileHeader {
    bool empty = false;            // zero bytes: SQLite reads version and id as 0
    bool database = false;         // at least 100 bytes starting with SQLite's magic
    bool write_ahead_log = false;  // the header's read and write versions say WAL
    std::uint32_t user_version = 0;
    std::uint32_t application_id = 0;
};

// Why a database file cannot be looked at.
enum class FileRefusal {
    NotRegular,  // a folder, FIFO, socket or device at the path or beside it
    Unreadable,  // the metadata or the header could not be read
};

// Checks that `path` (links followed) is a regular file, and that each of its
// journal, log and shared-memory siblings is either absent or regular: SQLite
// opens them blocking, and a FIFO there would stall every later opening.
// Then reads the header through a non-blocking descriptor.
tl::expected<FileHeader, FileRefusal> inspect_database_file(const std::filesystem::path& path);

// True when `path` holds a NUL byte: no system call could name that file.
bool has_nul(const std::filesystem::path& path);

// One object of a file's schema as sqlite_master keeps it.
struct StoredSchemaEntry {
    std::string name;
    std::string sql;
};

// The query whose rows are compared with an expected schema.
inline constexpr std::string_view kSchemaQuery =
    "SELECT name, sql FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' ORDER BY name";

// Reads the current row of kSchemaQuery: both columns must be text.
sqlite::Result<StoredSchemaEntry> read_schema_row(const sqlite::Statement& statement);

// Runs kSchemaQuery to its end.
sqlite::Result<std::vector<StoredSchemaEntry>> read_schema(sqlite::Connection& connection);

// True when `stored` (in the name order of kSchemaQuery) holds exactly the
// objects of `expected`, byte for byte; the creation order does not matter.
bool schema_matches(std::span<const StoredSchemaEntry> stored,
                    std::span<const SchemaEntry> expected);

// The three written forms of a PRAGMA value.
struct PragmaText {
    std::string_view value;  // written as a quoted SQL string literal
};
struct PragmaFlag {
    bool value;  // written as 1 or 0
};
struct PragmaInteger {
    std::int64_t value;
};

// Runs "PRAGMA [schema.]name = value". Schema and pragma names are the
// program's own words; anything but a plain identifier there is a
// programming error.
sqlite::Status set_pragma(sqlite::Connection& connection, std::optional<std::string_view> schema,
                          std::string_view name, PragmaText value);
sqlite::Status set_pragma(sqlite::Connection& connection, std::optional<std::string_view> schema,
                          std::string_view name, PragmaFlag value);
sqlite::Status set_pragma(sqlite::Connection& connection, std::optional<std::string_view> schema,
                          std::string_view name, PragmaInteger value);

// Runs "PRAGMA [schema.]name" and returns column 0 of its first row.
sqlite::Result<std::int64_t> read_pragma_integer(sqlite::Connection& connection,
                                                 std::optional<std::string_view> schema,
                                                 std::string_view name);

}  // namespace local_store
