#include "native-core/recognition_store.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "native-core/base/files/fd.hpp"
#include "native-core/base/files/file_lock.hpp"

namespace recognition_store {
namespace {

constexpr std::string_view kCouldNotInspect =
    "Recognition database could not be inspected; original retained.";
constexpr std::string_view kDirectoryUnavailable = "Recognition directory unavailable.";
constexpr std::string_view kCouldNotCreate = "Recognition database could not be created.";
constexpr std::string_view kSchemaNotCreated = "Recognition schema could not be created.";
constexpr std::string_view kSchemaNotCommitted = "Recognition schema could not be committed.";
constexpr std::string_view kCouldNotRead =
    "Recognition database could not be read; original retained.";
constexpr std::string_view kInspectionUnavailable = "Recognition inspection unavailable.";
constexpr std::string_view kRecoveryFileUnreadable = "Recognition recovery file unreadable.";
constexpr std::string_view kHeaderCorrupt =
    "Recognition database header is corrupt; original retained.";
constexpr std::string_view kRecoveryIdentityUnsupported =
    "Recognition recovery identity/version is unsupported; original retained.";
constexpr std::string_view kJournalUnavailable =
    "Recognition journal unavailable; retry available.";
constexpr std::string_view kJournalCorrupt = "Recognition journal is corrupt; original retained.";
constexpr std::string_view kMultiDatabaseJournal =
    "Recognition multi-database journal is unsupported; original retained.";
constexpr std::string_view kFilesUnavailable =
    "Recognition recovery files unavailable; retry available.";
constexpr std::string_view kFilesUnreadable =
    "Recognition recovery files unreadable; original retained.";
constexpr std::string_view kValidationUnavailableRetry =
    "Recognition recovery validation unavailable; retry available.";
constexpr std::string_view kValidationUnavailable = "Recognition recovery validation unavailable.";
constexpr std::string_view kFilesChanged = "Recognition recovery files changed; retry available.";
constexpr std::string_view kCouldNotOpenForPersistence =
    "Recognition database could not be opened for persistence.";
constexpr std::string_view kPersistenceUnavailable = "Recognition persistence unavailable.";
constexpr std::string_view kUnreadable = "Recognition database is unreadable or corrupt.";
constexpr std::string_view kVersionUnsupported =
    "Recognition database version is unsupported; original retained.";
constexpr std::string_view kIdentityUnreadable = "Recognition database identity is unreadable.";
constexpr std::string_view kIdentityUnsupported =
    "Recognition database identity is unsupported; original retained.";
constexpr std::string_view kCorruptRetained = "Recognition database is corrupt; original retained.";
constexpr std::string_view kCorrupt = "Recognition database is corrupt.";
constexpr std::string_view kSchemaUnreadable = "Recognition schema is unreadable.";
constexpr std::string_view kSchemaUnsupported =
    "Recognition schema is unsupported; original retained.";
constexpr std::string_view kBusy = "Recognition database is busy or not writable; retry available.";

constexpr int kBusyTimeoutMs = 2000;
constexpr int kRehearsalBusyTimeoutMs = 5000;
constexpr std::size_t kHeaderSize = 100;
constexpr std::size_t kFingerprintBlock = 65536;
constexpr std::int64_t kUserVersion = 1;

// Every database file starts with these 16 bytes.
constexpr std::array<std::uint8_t, 16> kHeaderMagic{'S', 'Q', 'L', 'i', 't', 'e', ' ', 'f',
                                                    'o', 'r', 'm', 'a', 't', ' ', '3', 0};
// The last 8 bytes of a journal that names a super-journal: its transaction
// spanned several databases, and rolling back this file alone would tear it.
constexpr std::array<std::uint8_t, 8> kJournalMagic{0xD9, 0xD5, 0x05, 0xF9, 0x20, 0xA1, 0x63, 0xD7};
// user_version at header offset 60, application_id at 68, both big-endian.
constexpr std::size_t kUserVersionOffset = 60;
constexpr std::size_t kApplicationIdOffset = 68;

base::Status fail(std::string_view sentence) {
    return base::fail(std::string(sentence));
}

// Openings of this file, one at a time in this process (see the header).
std::mutex& opening_mutex() {
    static std::mutex mutex;
    return mutex;
}

using Descriptor = base::UniqueFd;

// Copies everything readable from `source` to the new file `target`.
bool copy_file(int source, const std::filesystem::path& target) {
    Descriptor out(
        ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!out.valid())
        return false;
    std::vector<std::uint8_t> buffer(kFingerprintBlock);
    for (std::uint64_t offset = 0;;) {
        const auto n = base::read_at(source, offset, buffer);
        if (!n)
            return false;
        if (*n == 0)
            return true;
        if (base::write_all(out.get(), std::span(buffer.data(), *n)))
            return false;
        offset += *n;
    }
}

// The rehearsal folder. It holds full copies of the user's data, so it goes
// with its contents on every path out of a recovery, not only on success.
class TemporaryFolder {
  public:
    explicit TemporaryFolder(std::filesystem::path path) : path_(std::move(path)) {}
    ~TemporaryFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

// The "sqlite.recovery" operation: recorded once when it goes out of scope,
// as a failure unless the store was handed out.
class RecoveryMeasurement {
  public:
    explicit RecoveryMeasurement(const OpenObservers& observers)
        : observers_(observers),
          record_{std::chrono::steady_clock::now(), std::chrono::system_clock::now(), false} {}
    ~RecoveryMeasurement() {
        if (observers_.record_recovery)
            observers_.record_recovery(record_);
    }
    RecoveryMeasurement(const RecoveryMeasurement&) = delete;
    RecoveryMeasurement& operator=(const RecoveryMeasurement&) = delete;

    void succeed() { record_.success = true; }

  private:
    const OpenObservers& observers_;
    RecoveryRecord record_;
};

// Rehearses the rollback of the hot journal on a copy and proves that
// neither file changed meanwhile. The database and its journal are only read.
base::Status rehearse_recovery(const std::filesystem::path& path, const OpenObservers& observers) {
    const Descriptor database(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!database.valid())
        return fail(kRecoveryFileUnreadable);
    std::array<std::uint8_t, kHeaderSize> header{};
    if (base::read_at(database.get(), 0, header) != header.size())
        return fail(kHeaderCorrupt);
    if (!std::equal(kHeaderMagic.begin(), kHeaderMagic.end(), header.begin()))
        return fail(kHeaderCorrupt);
    constexpr std::array<std::uint8_t, 4> kVersionBytes{0, 0, 0, 1};
    constexpr std::array<std::uint8_t, 4> kIdentityBytes{'W', 'K', 'R', 'C'};
    if (!std::equal(kVersionBytes.begin(), kVersionBytes.end(),
                    header.begin() + kUserVersionOffset) ||
        !std::equal(kIdentityBytes.begin(), kIdentityBytes.end(),
                    header.begin() + kApplicationIdOffset)) {
        return fail(kRecoveryIdentityUnsupported);
    }

    const auto journal_file = journal_path(path);
    const Descriptor journal(::open(journal_file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!journal.valid())
        return fail(kJournalUnavailable);
    struct stat journal_metadata {};
    if (::fstat(journal.get(), &journal_metadata) != 0 ||
        journal_metadata.st_size < static_cast<off_t>(kJournalMagic.size())) {
        return fail(kJournalCorrupt);
    }
    std::array<std::uint8_t, kJournalMagic.size()> tail{};
    const auto tail_offset = static_cast<std::uint64_t>(journal_metadata.st_size) - tail.size();
    if (base::read_at(journal.get(), tail_offset, tail) != tail.size())
        return fail(kJournalCorrupt);
    if (tail == kJournalMagic)
        return fail(kMultiDatabaseJournal);

    const auto database_before = fingerprint_file(path);
    if (!database_before)
        return tl::unexpected<std::string>(database_before.error());
    const auto journal_before = fingerprint_file(journal_file);
    if (!journal_before)
        return tl::unexpected<std::string>(journal_before.error());

    if (!path.has_parent_path())
        return fail(kDirectoryUnavailable);
    const auto folder_path =
        local_store::create_temporary(path.parent_path(), local_store::TemporaryKind::Folder);
    if (!folder_path)
        return fail(kValidationUnavailableRetry);
    const TemporaryFolder folder(*folder_path);

    {
        const auto copy_path = folder.path() / kFileName;
        if (!copy_file(database.get(), copy_path) ||
            !copy_file(journal.get(), journal_path(copy_path))) {
            return fail(kValidationUnavailable);
        }
        sqlite::OpenOptions options;  // read-write, no create
        options.busy_timeout_ms = kRehearsalBusyTimeoutMs;
        auto copy = sqlite::Connection::open(copy_path.string(), options);
        if (!copy)
            return fail(kValidationUnavailable);
        // The first read rolls the copied journal back into the copy, so the
        // checks judge the database as the real rollback would leave it.
        if (auto valid = validate_database(*copy, Checks::Full); !valid)
            return valid;
    }

    if (observers.after_rehearsal)
        observers.after_rehearsal();

    // Another writer may have touched either file while the copy was being
    // checked; the rehearsal then proves nothing about them.
    const auto database_after = fingerprint_file(path);
    if (!database_after)
        return tl::unexpected<std::string>(database_after.error());
    const auto journal_after = fingerprint_file(journal_file);
    if (!journal_after)
        return tl::unexpected<std::string>(journal_after.error());
    if (*database_after != *database_before || *journal_after != *journal_before)
        return fail(kFilesChanged);
    return base::ok();
}

// Opens the checked read-write connection that callers get. Its first read
// rolls back a hot journal in place, once the rehearsal has shown that safe.
base::Result<RecognitionStore> open_for_use(const std::filesystem::path& path) {
    sqlite::OpenOptions options;  // read-write, no create, serialized
    options.busy_timeout_ms = kBusyTimeoutMs;
    auto connection = sqlite::Connection::open(path.string(), options);
    if (!connection)
        return base::fail(std::string(kCouldNotOpenForPersistence));
    // SQLite quietly falls back to read-only for a file it may not write;
    // every write would then fail later as if the file were busy.
    if (sqlite3_db_readonly(connection->handle(), "main") != 0)
        return base::fail(std::string(kCouldNotOpenForPersistence));
    if (!connection->set_busy_timeout(kBusyTimeoutMs))
        return base::fail(std::string(kPersistenceUnavailable));
    if (auto valid = validate_database(*connection, Checks::IdentityOnly); !valid)
        return tl::unexpected<std::string>(std::move(valid.error()));
    if (!local_store::set_pragma(*connection, std::nullopt, "foreign_keys",
                                 local_store::PragmaFlag{true})) {
        return base::fail(std::string(kPersistenceUnavailable));
    }
    return RecognitionStore(std::move(*connection));
}

enum class Inspection { Healthy, HotJournal };

// Looks at the existing file without writing to it.
base::Result<Inspection> inspect(const std::filesystem::path& path) {
    sqlite::OpenOptions options;
    options.read_only = true;
    options.busy_timeout_ms = kBusyTimeoutMs;
    auto connection = sqlite::Connection::open(path.string(), options);
    if (!connection)
        return base::fail(std::string(kCouldNotRead));
    if (!connection->set_busy_timeout(kBusyTimeoutMs))
        return base::fail(std::string(kInspectionUnavailable));
    // A read-only connection may not roll back a hot journal; SQLite says so
    // with this extended code instead of rolling back.
    const auto version =
        local_store::read_pragma_integer(*connection, std::nullopt, "user_version");
    if (!version && version.error().code == SQLITE_READONLY_ROLLBACK)
        return Inspection::HotJournal;
    if (auto valid = validate_database(*connection, Checks::Full); !valid)
        return tl::unexpected<std::string>(std::move(valid.error()));
    return Inspection::Healthy;
}

}  // namespace

const local_store::CreationRules kCreation{
    .write_ahead_log = false,
    .directory_unavailable = kDirectoryUnavailable,
    .could_not_create = kCouldNotCreate,
    .schema_not_created = kSchemaNotCreated,
    .schema_not_committed = kSchemaNotCommitted,
};

RecognitionStore::RecognitionStore(sqlite::Connection connection)
    : connection_(std::make_unique<sqlite::Connection>(std::move(connection))) {}

base::Result<RecognitionStore> open_recognition_store(const std::filesystem::path& path,
                                                      const OpenObservers& observers) {
    // Declared before the lock so that the record is delivered after the
    // lock is released: a receiver may not wait on other openings.
    std::optional<RecoveryMeasurement> recovery;
    const std::lock_guard lock(opening_mutex());

    // A name cut short at a NUL byte would be another file.
    if (local_store::has_nul(path))
        return base::fail(std::string(kCouldNotInspect));
    struct stat metadata {};
    if (::stat(path.c_str(), &metadata) != 0) {
        if (errno != ENOENT)
            return base::fail(std::string(kCouldNotInspect));
        if (auto created =
                local_store::create_database_file(path, kApplicationId, kSchema, kCreation);
            !created) {
            return tl::unexpected<std::string>(std::move(created.error()));
        }
    } else {
        // Special files are refused before anything opens them blocking. A
        // read-only connection never writes to a file with a rollback
        // journal, but beside a file in WAL mode it leaves a log and a
        // shared-memory file, so such a file's identity is judged from its
        // header first (this file is never in WAL mode itself).
        const auto header = local_store::inspect_database_file(path);
        if (!header) {
            return base::fail(std::string(header.error() == local_store::FileRefusal::NotRegular
                                              ? kCouldNotRead
                                              : kCouldNotInspect));
        }
        if (header->database && header->write_ahead_log) {
            if (header->user_version != kUserVersion)
                return base::fail(std::string(kVersionUnsupported));
            if (header->application_id != kApplicationId)
                return base::fail(std::string(kIdentityUnsupported));
        }
        const auto inspection = inspect(path);
        if (!inspection)
            return tl::unexpected<std::string>(inspection.error());
        if (*inspection == Inspection::HotJournal) {
            recovery.emplace(observers);
            if (auto rehearsed = rehearse_recovery(path, observers); !rehearsed)
                return tl::unexpected<std::string>(std::move(rehearsed.error()));
        }
    }

    auto store = open_for_use(path);
    if (store && recovery)
        recovery->succeed();
    return store;
}

base::Result<sqlite::Transaction> begin_write(RecognitionStore& store) {
    auto transaction =
        sqlite::Transaction::begin(store.connection(), sqlite::Transaction::Kind::Immediate);
    if (!transaction)
        return base::fail(std::string(kBusy));
    if (auto valid = validate_database(store.connection(), Checks::IdentityOnly); !valid) {
        transaction->rollback();
        return tl::unexpected<std::string>(std::move(valid.error()));
    }
    return std::move(*transaction);
}

base::Status validate_database(sqlite::Connection& connection, Checks checks) {
    const auto version = local_store::read_pragma_integer(connection, std::nullopt, "user_version");
    if (!version)
        return fail(kUnreadable);
    if (*version != kUserVersion)
        return fail(kVersionUnsupported);

    const auto identity =
        local_store::read_pragma_integer(connection, std::nullopt, "application_id");
    if (!identity)
        return fail(kIdentityUnreadable);
    if (*identity != static_cast<std::int32_t>(kApplicationId))
        return fail(kIdentityUnsupported);

    if (checks == Checks::Full) {
        const auto verdict = quick_check(connection);
        if (!verdict || *verdict != "ok")
            return fail(kCorruptRetained);
    }

    const auto stored = local_store::read_schema(connection);
    if (!stored)
        return fail(kSchemaUnreadable);
    if (!local_store::schema_matches(*stored, kSchema))
        return fail(kSchemaUnsupported);

    if (checks == Checks::Full) {
        const auto violated = foreign_key_check(connection);
        if (!violated)
            return fail(kCorrupt);
        if (*violated)
            return fail(kCorruptRetained);
    }
    return base::ok();
}

sqlite::Result<std::string> quick_check(sqlite::Connection& connection) {
    auto statement = connection.prepare("PRAGMA quick_check");
    if (!statement)
        return tl::unexpected<sqlite::Error>(std::move(statement.error()));
    const auto row = statement->step();
    if (!row)
        return tl::unexpected<sqlite::Error>(row.error());
    if (!*row)
        return tl::unexpected<sqlite::Error>(sqlite::Error{sqlite::kError, "no row"});
    return statement->column_text(0);
}

sqlite::Result<bool> foreign_key_check(sqlite::Connection& connection) {
    auto statement = connection.prepare("PRAGMA foreign_key_check");
    if (!statement)
        return tl::unexpected<sqlite::Error>(std::move(statement.error()));
    return statement->step();
}

base::Result<base::Sha256Digest> fingerprint_file(const std::filesystem::path& path) {
    const Descriptor file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!file.valid())
        return base::fail(std::string(kFilesUnavailable));
    base::Sha256 hasher;
    std::vector<std::uint8_t> block(kFingerprintBlock);
    for (;;) {
        const auto n = base::read_some(file.get(), block);
        if (!n)
            return base::fail(std::string(kFilesUnreadable));
        if (*n == 0)
            return hasher.finish();
        hasher.update(base::ByteView(block.data(), *n));
    }
}

std::filesystem::path journal_path(const std::filesystem::path& database) {
    return std::filesystem::path(database.native() + "-journal");
}

}  // namespace recognition_store
