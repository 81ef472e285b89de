// Opening, creating and checking the database files of the data folder.
// Nothing here is ever migrated: a file is either made complete by this
// program in one step, or it must carry exactly this program's identity,
// version and schema. Anything else is refused without being written, so a
// newer or foreign file is never damaged.

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>
#include <system_error>
#include <tuple>
#include <vector>

#include "native-core/base/files/fd.hpp"
#include "native-core/base/files/private_folder.hpp"
#include "native-core/base/panic.hpp"
#include "native-core/local_store/local_store.hpp"
#include "native-core/local_store/rows.hpp"

namespace local_store {
namespace {

using rows::fail;
using rows::kUnavailable;

constexpr std::string_view kCouldNotInspect =
    "Local data could not be inspected; original retained.";
constexpr std::string_view kDirectoryUnavailable = "Local data directory unavailable.";
constexpr std::string_view kCouldNotCreate = "Local data could not be created.";
constexpr std::string_view kSchemaNotCreated = "Local data schema could not be created.";
constexpr std::string_view kSchemaNotCommitted = "Local data schema could not be committed.";
constexpr std::string_view kCouldNotOpen = "Local data could not be opened; original retained.";
constexpr std::string_view kUnreadable = "Local data is unreadable or corrupt; original retained.";
constexpr std::string_view kIdentityUnreadable =
    "Local data identity is unreadable; original retained.";
constexpr std::string_view kForeign =
    "Local data belongs to a different or newer version; original retained.";
constexpr std::string_view kSchemaUnreadable = "Local data schema is unreadable.";
constexpr std::string_view kSchemaUnsupported =
    "Local data schema is unsupported; original retained.";

constexpr int kCreateBusyTimeoutMs = 5000;
constexpr int kBusyTimeoutMs = 2000;
constexpr int kTemporaryNameAttempts = 64;

bool is_identifier(std::string_view word) {
    if (word.empty())
        return false;
    for (std::size_t i = 0; i < word.size(); ++i) {
        const char c = word[i];
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
        const bool digit = c >= '0' && c <= '9';
        if (!letter && !(digit && i > 0))
            return false;
    }
    return true;
}

std::string pragma_text(std::optional<std::string_view> schema, std::string_view name) {
    base::check(is_identifier(name), "pragma names are plain identifiers");
    base::check(!schema || is_identifier(*schema), "schema names are plain identifiers");
    std::string sql = "PRAGMA ";
    if (schema) {
        sql += *schema;
        sql += '.';
    }
    sql += name;
    return sql;
}

sqlite::Status run_pragma(sqlite::Connection& connection, const std::string& sql) {
    auto statement = connection.prepare(sql);
    if (!statement)
        return tl::unexpected<sqlite::Error>(std::move(statement.error()));
    return statement->run();
}

// The temporary sibling a new file is built in. It goes, with any journal
// SQLite left beside it, unless the file was published under its real name.
class TemporaryFile {
  public:
    explicit TemporaryFile(std::filesystem::path path) : path_(std::move(path)) {}
    ~TemporaryFile() {
        if (!keep_)
            remove();
    }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    const std::filesystem::path& path() const { return path_; }
    void keep() { keep_ = true; }
    void remove() const {
        for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
            ::unlink((path_.string() + suffix).c_str());
        }
    }

  private:
    std::filesystem::path path_;
    bool keep_ = false;
};

enum class Publish { Published, TakenByAnother, Failed };

// Moves the finished file to `target` without ever replacing a file there.
// File systems that do not know the no-replace rename get a hard link, which
// refuses an existing name just the same, and the temporary name is dropped.
Publish publish(const std::filesystem::path& temporary, const std::filesystem::path& target) {
    if (::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
        return Publish::Published;
    }
    if (errno == EEXIST)
        return Publish::TakenByAnother;
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP)
        return Publish::Failed;
    if (::link(temporary.c_str(), target.c_str()) != 0) {
        return errno == EEXIST ? Publish::TakenByAnother : Publish::Failed;
    }
    ::unlink(temporary.c_str());
    return Publish::Published;
}

// Makes the new name durable; a failure only costs durability across a
// power loss, never correctness, so it is not reported.
void sync_folder(const std::filesystem::path& folder) {
    const base::UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.valid())
        (void)base::fsync_retrying(fd.get());
}

// A "file:" URI naming `path` with the immutable flag: SQLite then reads the
// main file only, takes no lock, ignores any journal or log beside it and
// creates nothing. Only `path` itself is encoded; it is always absolute here.
std::string immutable_uri(const std::filesystem::path& path) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string uri = "file:";
    for (const char c : path.native()) {
        const auto byte = static_cast<unsigned char>(c);
        const bool plain = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
                           (byte >= '0' && byte <= '9') || byte == '/' || byte == '-' ||
                           byte == '.' || byte == '_' || byte == '~';
        if (plain) {
            uri += c;
        } else {
            uri += '%';
            uri += kHex[byte >> 4];
            uri += kHex[byte & 0x0F];
        }
    }
    uri += "?immutable=1";
    return uri;
}

std::uint32_t big_endian_at(const std::array<std::uint8_t, 100>& header, std::size_t offset) {
    return (std::uint32_t{header[offset]} << 24) | (std::uint32_t{header[offset + 1]} << 16) |
           (std::uint32_t{header[offset + 2]} << 8) | std::uint32_t{header[offset + 3]};
}

}  // namespace

bool has_nul(const std::filesystem::path& path) {
    return path.native().find('\0') != std::string::npos;
}

tl::expected<FileHeader, FileRefusal> inspect_database_file(const std::filesystem::path& path) {
    if (has_nul(path))
        return tl::unexpected(FileRefusal::Unreadable);
    for (const char* suffix : {"-journal", "-wal", "-shm"}) {
        struct stat sibling {};
        if (::stat((path.native() + suffix).c_str(), &sibling) == 0) {
            if (!S_ISREG(sibling.st_mode))
                return tl::unexpected(FileRefusal::NotRegular);
        } else if (errno != ENOENT) {
            return tl::unexpected(FileRefusal::Unreadable);
        }
    }
    // Non-blocking, so that a FIFO put in place after any check cannot
    // stall this open; the descriptor's own type is what counts.
    const base::UniqueFd file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!file.valid())
        return tl::unexpected(errno == ENXIO ? FileRefusal::NotRegular : FileRefusal::Unreadable);
    const int fd = file.get();
    struct stat metadata {};
    if (::fstat(fd, &metadata) != 0)
        return tl::unexpected(FileRefusal::Unreadable);
    if (!S_ISREG(metadata.st_mode))
        return tl::unexpected(FileRefusal::NotRegular);

    FileHeader result;
    if (metadata.st_size == 0) {
        result.empty = true;
        return result;
    }
    std::array<std::uint8_t, 100> header{};
    const auto read = base::read_at(fd, 0, header);
    if (!read)
        return tl::unexpected(FileRefusal::Unreadable);
    const std::size_t done = *read;
    static constexpr std::string_view kMagic{"SQLite format 3\0", 16};
    if (done < header.size() ||
        !std::equal(kMagic.begin(), kMagic.end(), header.begin(),
                    [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; })) {
        return result;
    }
    result.database = true;
    result.write_ahead_log = header[18] == 2 || header[19] == 2;
    result.user_version = big_endian_at(header, 60);
    result.application_id = big_endian_at(header, 68);
    return result;
}

const CreationRules kLocalCreation{
    .write_ahead_log = true,
    .directory_unavailable = kDirectoryUnavailable,
    .could_not_create = kCouldNotCreate,
    .schema_not_created = kSchemaNotCreated,
    .schema_not_committed = kSchemaNotCommitted,
};

std::optional<std::filesystem::path> create_temporary(const std::filesystem::path& folder,
                                                      TemporaryKind kind) {
    static constexpr std::string_view kAlphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    for (int attempt = 0; attempt < kTemporaryNameAttempts; ++attempt) {
        unsigned char random[6];
        if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
            return std::nullopt;
        }
        std::string name = ".tmp";
        for (const unsigned char byte : random) name += kAlphabet[byte % kAlphabet.size()];
        const auto candidate = folder / name;
        if (kind == TemporaryKind::Folder) {
            if (::mkdir(candidate.c_str(), 0700) == 0)
                return candidate;
        } else {
            const int fd =
                ::open(candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
            if (fd >= 0) {
                ::close(fd);
                return candidate;
            }
        }
        if (errno != EEXIST)
            return std::nullopt;
    }
    return std::nullopt;
}

base::Status create_database_file(const std::filesystem::path& path, std::uint32_t application_id,
                                  std::span<const SchemaEntry> expected,
                                  const CreationRules& rules) {
    if (!path.has_parent_path())
        return fail(rules.directory_unavailable);
    std::error_code error;
    // Absolute, so that no folder name can be read as a "file:" URI below.
    const auto folder = std::filesystem::absolute(path.parent_path(), error);
    if (error)
        return fail(rules.directory_unavailable);
    error = base::create_private_directories(folder);
    if (error)
        return fail(rules.directory_unavailable);

    const auto temporary_path = create_temporary(folder, TemporaryKind::File);
    if (!temporary_path)
        return fail(rules.could_not_create);
    TemporaryFile temporary(*temporary_path);

    {
        sqlite::OpenOptions options;
        options.create = true;
        options.uri = true;
        options.no_mutex = true;
        options.busy_timeout_ms = kCreateBusyTimeoutMs;
        auto connection = sqlite::Connection::open(temporary.path().string(), options);
        if (!connection)
            return fail(rules.could_not_create);

        if (rules.write_ahead_log) {
            // auto_vacuum only takes effect before the first table exists,
            // and WAL is recorded in the header, so both come first.
            if (!set_pragma(*connection, std::nullopt, "auto_vacuum", PragmaText{"INCREMENTAL"})) {
                return fail(rules.could_not_create);
            }
            if (!set_pragma(*connection, std::nullopt, "journal_mode", PragmaText{"WAL"})) {
                return fail(rules.could_not_create);
            }
            // A file system without shared memory keeps the old journal mode
            // without an error; such a file would not be the file we promise.
            auto mode = connection->prepare("PRAGMA journal_mode");
            if (!mode || !mode->step().value_or(false) ||
                mode->column_text(0).value_or("") != "wal") {
                return fail(rules.could_not_create);
            }
        }

        {
            auto transaction =
                sqlite::Transaction::begin(*connection, sqlite::Transaction::Kind::Deferred);
            if (!transaction)
                return fail(rules.schema_not_created);
            for (const auto& entry : expected) {
                if (!connection->exec(entry.sql))
                    return fail(rules.schema_not_created);
            }
            const auto signed_id = static_cast<std::int32_t>(application_id);
            if (!set_pragma(*connection, std::nullopt, "application_id",
                            PragmaInteger{signed_id}) ||
                !set_pragma(*connection, std::nullopt, "user_version",
                            PragmaInteger{kUserVersion})) {
                return fail(rules.schema_not_created);
            }
            if (!transaction->commit())
                return fail(rules.schema_not_committed);
        }

        if (rules.write_ahead_log) {
            // Everything must be in the main file before it is renamed: a log
            // left under the temporary name would not follow the file.
            auto checkpoint = connection->prepare("PRAGMA wal_checkpoint(TRUNCATE)");
            if (!checkpoint || !checkpoint->step().value_or(false) ||
                checkpoint->column_int64(0).value_or(1) != 0) {
                return fail(rules.could_not_create);
            }
        }
    }

    switch (publish(temporary.path(), path)) {
        case Publish::Published:
            temporary.keep();
            sync_folder(folder);
            return base::ok();
        case Publish::TakenByAnother:
            return base::ok();
        case Publish::Failed:
            break;
    }
    return fail(rules.could_not_create);
}

namespace {

// Decides from the raw header and an immutable read of the schema whether the
// file is ours, before any connection that could write to it exists: a
// read-write open would roll a foreign file's hot journal back in place, or
// leave a new log and shared-memory file beside it.
base::Status inspect_existing(const std::filesystem::path& path, std::uint32_t application_id,
                              std::span<const SchemaEntry> expected) {
    const auto header = inspect_database_file(path);
    if (!header) {
        return base::fail(std::string(
            header.error() == FileRefusal::NotRegular ? kCouldNotOpen : kCouldNotInspect));
    }
    if (header->empty)
        return base::fail(std::string(kForeign));  // version and identity read as 0
    if (!header->database)
        return base::fail(std::string(kUnreadable));
    if (header->user_version != kUserVersion || header->application_id != application_id) {
        return base::fail(std::string(kForeign));
    }

    sqlite::OpenOptions options;
    options.read_only = true;
    options.uri = true;
    options.busy_timeout_ms = kBusyTimeoutMs;
    auto connection = sqlite::Connection::open(immutable_uri(path), options);
    if (!connection)
        return base::fail(std::string(kCouldNotOpen));
    const auto stored = read_schema(*connection);
    if (!stored)
        return base::fail(std::string(kSchemaUnreadable));
    if (!schema_matches(*stored, expected))
        return base::fail(std::string(kSchemaUnsupported));
    return base::ok();
}

base::Result<sqlite::Connection> open_existing(const std::filesystem::path& path,
                                               std::uint32_t application_id,
                                               std::span<const SchemaEntry> expected) {
    if (auto ours = inspect_existing(path, application_id, expected); !ours)
        return tl::unexpected<std::string>(std::move(ours.error()));

    sqlite::OpenOptions options;  // read-write, no create, no URI, serialized
    options.busy_timeout_ms = kCreateBusyTimeoutMs;
    auto opened = sqlite::Connection::open(path.string(), options);
    if (!opened)
        return base::fail(std::string(kCouldNotOpen));
    sqlite::Connection connection = std::move(*opened);
    // Until the file is accepted, closing must not fold a log into it.
    connection.set_checkpoint_on_close(false);
    // SQLite quietly falls back to read-only for a file it may not write;
    // every write would then fail later with a misleading sentence.
    if (sqlite3_db_readonly(connection.handle(), "main") != 0)
        return base::fail(std::string(kCouldNotOpen));

    if (!connection.set_busy_timeout(kBusyTimeoutMs))
        return base::fail(std::string(kUnavailable));

    // The same checks again on what a rolled-back journal or a replayed log
    // of our own file leaves.
    const auto user_version = read_pragma_integer(connection, std::nullopt, "user_version");
    if (!user_version)
        return base::fail(std::string(kUnreadable));
    const auto stored_id = read_pragma_integer(connection, std::nullopt, "application_id");
    if (!stored_id)
        return base::fail(std::string(kIdentityUnreadable));
    if (*user_version != kUserVersion || *stored_id != static_cast<std::int32_t>(application_id)) {
        return base::fail(std::string(kForeign));
    }

    const auto stored = read_schema(connection);
    if (!stored)
        return base::fail(std::string(kSchemaUnreadable));
    if (!schema_matches(*stored, expected))
        return base::fail(std::string(kSchemaUnsupported));

    if (!set_pragma(connection, std::nullopt, "synchronous", PragmaText{"NORMAL"})) {
        return base::fail(std::string(kUnavailable));
    }
    connection.set_checkpoint_on_close(true);
    return connection;
}

}  // namespace

base::Result<sqlite::Connection> open_or_create_database(const std::filesystem::path& path,
                                                         std::uint32_t application_id,
                                                         std::span<const SchemaEntry> expected) {
    // A name cut short at a NUL byte would be another file.
    if (has_nul(path))
        return base::fail(std::string(kCouldNotInspect));
    struct stat metadata {};
    if (::stat(path.c_str(), &metadata) != 0) {
        if (errno != ENOENT)
            return base::fail(std::string(kCouldNotInspect));
        if (auto created = create_database_file(path, application_id, expected, kLocalCreation);
            !created) {
            return tl::unexpected<std::string>(std::move(created.error()));
        }
    }
    return open_existing(path, application_id, expected);
}

sqlite::Result<StoredSchemaEntry> read_schema_row(const sqlite::Statement& statement) {
    auto name = statement.column_text(0);
    if (!name)
        return tl::unexpected<sqlite::Error>(std::move(name.error()));
    auto sql = statement.column_text(1);
    if (!sql)
        return tl::unexpected<sqlite::Error>(std::move(sql.error()));
    return StoredSchemaEntry{std::move(*name), std::move(*sql)};
}

sqlite::Result<std::vector<StoredSchemaEntry>> read_schema(sqlite::Connection& connection) {
    auto query = connection.prepare(kSchemaQuery);
    if (!query)
        return tl::unexpected<sqlite::Error>(std::move(query.error()));
    std::vector<StoredSchemaEntry> stored;
    for (;;) {
        const auto row = query->step();
        if (!row)
            return tl::unexpected<sqlite::Error>(row.error());
        if (!*row)
            return stored;
        auto entry = read_schema_row(*query);
        if (!entry)
            return tl::unexpected<sqlite::Error>(std::move(entry.error()));
        stored.push_back(std::move(*entry));
    }
}

bool schema_matches(std::span<const StoredSchemaEntry> stored,
                    std::span<const SchemaEntry> expected) {
    // Both lists in byte order of name, then text: the file's rows come in
    // SQLite's binary collation, which is the same order.
    std::vector<SchemaEntry> wanted(expected.begin(), expected.end());
    std::sort(wanted.begin(), wanted.end(), [](const SchemaEntry& a, const SchemaEntry& b) {
        return std::tie(a.name, a.sql) < std::tie(b.name, b.sql);
    });
    return stored.size() == wanted.size() &&
           std::equal(stored.begin(), stored.end(), wanted.begin(),
                      [](const StoredSchemaEntry& row, const SchemaEntry& entry) {
                          return row.name == entry.name && row.sql == entry.sql;
                      });
}

sqlite::Status set_pragma(sqlite::Connection& connection, std::optional<std::string_view> schema,
                          std::string_view name, PragmaText value) {
    std::string sql = pragma_text(schema, name) + " = '";
    for (const char c : value.value) {
        sql += c;
        if (c == '\'')
            sql += '\'';
    }
    sql += '\'';
    return run_pragma(connection, sql);
}

sqlite::Status set_pragma(sqlite::Connection& connection, std::optional<std::string_view> schema,
                          std::string_view name, PragmaFlag value) {
    return run_pragma(connection, pragma_text(schema, name) + (value.value ? " = 1" : " = 0"));
}

sqlite::Status set_pragma(sqlite::Connection& connection, std::optional<std::string_view> schema,
                          std::string_view name, PragmaInteger value) {
    return run_pragma(connection, pragma_text(schema, name) + " = " + std::to_string(value.value));
}

sqlite::Result<std::int64_t> read_pragma_integer(sqlite::Connection& connection,
                                                 std::optional<std::string_view> schema,
                                                 std::string_view name) {
    auto statement = connection.prepare(pragma_text(schema, name));
    if (!statement)
        return tl::unexpected<sqlite::Error>(std::move(statement.error()));
    const auto row = statement->step();
    if (!row)
        return tl::unexpected<sqlite::Error>(row.error());
    if (!*row)
        return tl::unexpected<sqlite::Error>(sqlite::Error{sqlite::kError, "no row"});
    return statement->column_int64(0);
}

}  // namespace local_store
