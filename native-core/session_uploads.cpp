/*
 * Prepares finished sessions and walking-pad step intervals as JSON for the service and writes the
 * outcome of a step upload back to the store. On the session side, the upload_state row with id 1
 * holds the device id and the bound account; binding makes sure that row exists first, then due
 * sessions are read and wrapped in a body that carries the device id. On the step side, a batch
 * becomes a body, and the reply must match that same batch before its intervals are marked. Store
 * operations report failure as a plain sentence.
 */
#include "native-core/session_uploads.hpp"

#include <nlohmann/json.hpp>
#include <utility>

#include "native-core/local_store/rows.hpp"

namespace local_store {

// The JSON text comes from to_text, so changing a text there changes what is sent as well.
strict_json::Enum<EndReason> json_enum(strict_json::Tag<EndReason>) {
    return {{EndReason::UserStopped, to_text(EndReason::UserStopped)},
            {EndReason::ProcessExited, to_text(EndReason::ProcessExited)},
            {EndReason::CompanionClosed, to_text(EndReason::CompanionClosed)},
            {EndReason::Interrupted, to_text(EndReason::Interrupted)},
            {EndReason::Switched, to_text(EndReason::Switched)}};
}

strict_json::Enum<TitleSource> json_enum(strict_json::Tag<TitleSource>) {
    return {{TitleSource::Catalog, to_text(TitleSource::Catalog)},
            {TitleSource::Steam, to_text(TitleSource::Steam)},
            {TitleSource::Epic, to_text(TitleSource::Epic)},
            {TitleSource::Metadata, to_text(TitleSource::Metadata)},
            {TitleSource::Correction, to_text(TitleSource::Correction)}};
}

strict_json::Record<MovementStepInterval> json_record(strict_json::Tag<MovementStepInterval>) {
    return strict_json::Record<MovementStepInterval>("MovementStepInterval")
        .field("startedAtMs", &MovementStepInterval::started_at_ms)
        .field("endedAtMs", &MovementStepInterval::ended_at_ms)
        .field("steps", &MovementStepInterval::steps);
}

}  // namespace local_store

namespace session_uploads {
namespace {

namespace rows = local_store::rows;

// These sentences stand in for the underlying SQLite or JSON error, whose details are dropped
// where they are returned.
constexpr std::string_view kNotRead = "Local data could not be read.";
constexpr std::string_view kStorageUnavailable = "WalkingPad storage is unavailable.";
constexpr std::string_view kStepsNotRead = "WalkingPad data could not be read.";
constexpr std::string_view kUnexpectedStepReply = "Unexpected WalkingPad step sharing reply.";
constexpr std::string_view kStepReplyMismatch =
    "WalkingPad step sharing reply did not match the saved batch.";

// Two hexadecimal digits per byte make the device id 32 characters long.
constexpr std::size_t kDeviceIdBytes = 16;

tl::unexpected<std::string> fail(std::string_view sentence) {
    return base::fail(std::string(sentence));
}

// The records of `values` as an ordered JSON array, keys in field order.
// The writer turns bytes that are not UTF-8 into U+FFFD, so its text always
// parses.
template <class T>
nlohmann::ordered_json to_ordered_array(std::span<const T> values) {
    strict_json::Writer out;
    out.begin_array();
    for (const T& value : values) strict_json::write(out, value);
    out.end_array();
    // Parsing into ordered_json keeps the keys in the order written, where plain nlohmann::json
    // would sort them. An empty span gives an empty array, not null.
    return nlohmann::ordered_json::parse(std::move(out).take());
}

}  // namespace

strict_json::Record<UploadSession> json_record(strict_json::Tag<UploadSession>) {
    return strict_json::Record<UploadSession>("UploadSession")
        .field("id", &UploadSession::id)
        .field("title", &UploadSession::title)
        .field("titleSource", &UploadSession::title_source)
        .field("startedAtMs", &UploadSession::started_at_ms)
        .field("endedAtMs", &UploadSession::ended_at_ms)
        .field("endReason", &UploadSession::end_reason);
}

strict_json::Record<Reply> json_record(strict_json::Tag<Reply>) {
    return strict_json::Record<Reply>("Reply")
        .field("accepted", &Reply::accepted)
        .field("known", &Reply::known)
        .field("rejected", &Reply::rejected);
}

// The options make this record stricter than Reply, which keeps the defaults: an extra key or a
// reply in array form fails the read, so no intervals are marked from it.
strict_json::Record<MovementReply> json_record(strict_json::Tag<MovementReply>) {
    return strict_json::Record<MovementReply>("MovementReply",
                                              {.unknown_keys = strict_json::UnknownKeys::refuse,
                                               .array_form = strict_json::ArrayForm::refused})
        .field("schemaVersion", &MovementReply::schema_version)
        .field("id", &MovementReply::id)
        .field("accepted", &MovementReply::accepted);
}

// Columns are taken by position, so a query that feeds this function must select them in exactly
// this order; swapping the two times would go unnoticed, as both are plain integers.
sqlite::Result<UploadSession> read_session_row(const sqlite::Statement& row) {
    auto id = row.column_text(0);
    auto title = row.column_text(1);
    auto title_source = row.column_text(2);
    auto started = row.column_uint64(3);
    auto ended = row.column_uint64(4);
    auto end_reason = row.column_text(5);
    // The first column that failed to read is the row's failure.
    if (!id)
        return tl::unexpected<sqlite::Error>(id.error());
    if (!title)
        return tl::unexpected<sqlite::Error>(title.error());
    if (!title_source)
        return tl::unexpected<sqlite::Error>(title_source.error());
    if (!started)
        return tl::unexpected<sqlite::Error>(started.error());
    if (!ended)
        return tl::unexpected<sqlite::Error>(ended.error());
    if (!end_reason)
        return tl::unexpected<sqlite::Error>(end_reason.error());
    // The texts may be dereferenced only here, after every column has been checked. An unknown
    // text fails the row with kMismatch instead of falling back to the default enumerator.
    auto source = local_store::parse_title_source(*title_source);
    if (!source)
        return tl::unexpected<sqlite::Error>({sqlite::kMismatch, std::move(source.error())});
    auto reason = local_store::parse_end_reason(*end_reason);
    if (!reason)
        return tl::unexpected<sqlite::Error>({sqlite::kMismatch, std::move(reason.error())});
    return UploadSession{std::move(*id), std::move(*title), *source, *started, *ended, *reason};
}

// ------------------------------------------------------------ session side

std::string device_id_from_bytes(base::ByteView bytes) {
    return base::to_lower_hex(bytes);
}

// Looks for the row and inserts it within one transaction. Because an immediate transaction takes
// SQLite's write lock before the SELECT, two callers cannot both find no row and each make a
// different id.
base::Result<std::string> ensure_device_id(local_store::LocalStore& store) {
    auto cell = store.connection();
    if (!cell)
        return tl::unexpected<std::string>(std::move(cell.error()));
    return rows::in_immediate_transaction(
        **cell, [](sqlite::Transaction& transaction) -> base::Result<std::string> {
            sqlite::Connection& connection = transaction.connection();
            auto query = connection.prepare("SELECT device_id FROM upload_state WHERE id = 1");
            if (!query)
                return fail(rows::kNotSaved);
            const auto row = query->step();
            if (!row)
                return fail(rows::kNotSaved);
            // A successful step without a row is not an error: it means the id has not been made
            // yet, and control goes on to the insert.
            if (*row) {
                auto stored = query->column_text(0);
                if (!stored)
                    return fail(rows::kNotSaved);
                return std::move(*stored);
            }
            std::string made = device_id_from_bytes(base::random_bytes(kDeviceIdBytes));
            // The new row starts unbound, with a NULL account_key and since_ms 0, until
            // bind_upload_account fills both.
            auto insert = sqlite::prepare(connection,
                                          "INSERT INTO upload_state (id, device_id, account_key, "
                                          "since_ms) VALUES (1, ?1, NULL, 0)",
                                          {made});
            if (!insert || !insert->run())
                return fail(rows::kNotSaved);
            return made;
        });
}

base::Status bind_upload_account(local_store::LocalStore& store, std::string_view account_id,
                                 std::uint64_t bound_at_ms) {
    // The UPDATE below can only change an existing row, so the row has to be there first; without
    // it, the binding would match nothing and be lost. This call runs before the transaction below
    // because SQLite does not nest BEGIN.
    if (auto device = ensure_device_id(store); !device)
        return tl::unexpected<std::string>(std::move(device.error()));
    const std::string key = local_store::account_key(account_id);
    auto cell = store.connection();
    if (!cell)
        return tl::unexpected<std::string>(std::move(cell.error()));
    return rows::in_immediate_transaction(
        **cell, [&](sqlite::Transaction& transaction) -> base::Status {
            // A NULL key is distinct from every key, so the first binding
            // always writes; binding the bound account again keeps its time.
            auto update = sqlite::prepare(transaction.connection(),
                                          "UPDATE upload_state SET account_key = ?1, since_ms = ?2 "
                                          "WHERE id = 1 AND account_key IS NOT ?1",
                                          {key, bound_at_ms});
            // With key A stored since 1000, binding A at 5000 matches no row and leaves 1000,
            // while binding B at 5000 replaces both key and time.
            if (!update || !update->run())
                return fail(rows::kNotSaved);
            return base::ok();
        });
}

base::Result<std::vector<UploadSession>> pending_upload_sessions(local_store::LocalStore& store,
                                                                 std::string_view account_id) {
    // The store compares derived keys, not raw account ids; bind_upload_account derives its key
    // the same way, and the two must stay in step.
    const std::string key = local_store::account_key(account_id);
    // Only the movement connection sees the walking-pad rows that tie a
    // session to an account; the local connection's stand-in tables are
    // empty, so it still offers every session that ended after the binding.
    if (local_store::LocalStore::ConnectionCell* movement = store.movement_connection()) {
        // The guard lives only inside this block, so the movement lock is released before the
        // local connection is locked below.
        auto connection = movement->lock();
        // A poisoned connection or a failed query is not reported here; control falls through to
        // the local connection. An empty but successful result is returned as it is, without a
        // second read.
        if (!connection.poisoned()) {
            auto sessions = local_store::LocalStore::sessions_awaiting_upload(key, *connection);
            if (sessions)
                return std::move(*sessions);
        }
    }
    auto cell = store.connection();
    if (!cell)
        return tl::unexpected<std::string>(std::move(cell.error()));
    auto connection = (*cell)->lock();
    if (connection.poisoned())
        return fail(rows::kUnavailable);
    auto sessions = local_store::LocalStore::sessions_awaiting_upload(key, *connection);
    if (!sessions)
        return fail(kNotRead);
    return std::move(*sessions);
}

// Keys appear in the order they are assigned here. Asking for the device id may write the
// upload_state row, so building a body can change the database even when `sessions` is empty.
base::Result<nlohmann::ordered_json> build_upload_body(local_store::LocalStore& store,
                                                       std::span<const UploadSession> sessions) {
    nlohmann::ordered_json body = nlohmann::ordered_json::object();
    body["schemaVersion"] = 1;
    body["source"] = "desktop";
    auto device_id = ensure_device_id(store);
    if (!device_id)
        return tl::unexpected<std::string>(std::move(device_id.error()));
    body["deviceId"] = std::move(*device_id);
    body["sessions"] = to_ordered_array(sessions);
    return body;
}

// ------------------------------------------------------------- step side

nlohmann::ordered_json build_step_sharing_body(const local_store::StepUploadBatch& batch) {
    nlohmann::ordered_json body = nlohmann::ordered_json::object();
    body["schemaVersion"] = 1;
    body["id"] = batch.upload_id;
    body["startedAtMs"] = batch.started_at_ms;
    body["endedAtMs"] = batch.ended_at_ms;
    body["intervals"] =
        to_ordered_array(std::span<const local_store::MovementStepInterval>(batch.intervals));
    // The key is left out rather than sent as false, so its absence marks a batch with nothing
    // waiting behind it.
    if (batch.more)
        body["more"] = true;
    return body;
}

base::Result<std::uint64_t> confirm_step_sharing_reply(local_store::LocalStore& store,
                                                       std::string_view account_id,
                                                       const local_store::StepUploadBatch& batch,
                                                       std::string_view reply_body,
                                                       std::uint64_t now_ms) {
    // Text longer than kReplyMaxBytes, malformed JSON and a wrong shape all end in the same
    // sentence.
    const auto reply = strict_json::read<MovementReply>(reply_body, {.max_bytes = kReplyMaxBytes});
    if (!reply)
        return fail(kUnexpectedStepReply);
    // A reply for another session, another version or part of the batch
    // marks nothing: the same intervals are offered again later.
    if (reply->schema_version != 1 || reply->id != batch.upload_id ||
        reply->accepted != batch.intervals.size()) {
        // For a batch of three intervals, a reply with accepted 2 ends here, before the store is
        // touched.
        return fail(kStepReplyMismatch);
    }
    // Passes on the intervals of the batch that was sent, since the reply names only their number.
    return store.mark_step_intervals_uploaded(account_id, batch.upload_id, batch.intervals, now_ms);
}

// local_only outranks unsent: a summary with both set is LocalOnly, not Pending, because its
// waiting intervals will never be sent. Only when neither is set is the session Shared.
SessionStepTotal step_total(const local_store::SessionStepSummary& summary) {
    StepSharingState state = StepSharingState::LocalOnly;
    if (!summary.local_only)
        state = summary.unsent ? StepSharingState::Pending : StepSharingState::Shared;
    return SessionStepTotal{summary.session_id, summary.steps, state};
}

// Unlike pending_upload_sessions, a failure on the movement connection is returned and not retried
// locally. The local connection's walking-pad tables are empty, so falling back would show a read
// failure as a session list without steps.
base::Result<std::vector<SessionStepTotal>> session_step_totals(local_store::LocalStore& store,
                                                                std::string_view account_id) {
    // Shared by both connections below; it keeps the order of the summaries and yields one total
    // for each.
    const auto totals = [](std::vector<local_store::SessionStepSummary> summaries) {
        std::vector<SessionStepTotal> list;
        list.reserve(summaries.size());
        for (const auto& summary : summaries) list.push_back(step_total(summary));
        return list;
    };
    if (local_store::LocalStore::ConnectionCell* movement = store.movement_connection()) {
        auto connection = movement->lock();
        if (connection.poisoned())
            return fail(kStorageUnavailable);
        // Takes the raw account id, not the key that sessions_awaiting_upload expects.
        auto summaries = local_store::LocalStore::summarize_session_steps(account_id, *connection);
        if (!summaries)
            return fail(kStepsNotRead);
        return totals(std::move(*summaries));
    }
    // Reached only when the store has no movement connection.
    auto cell = store.connection();
    if (!cell)
        return tl::unexpected<std::string>(std::move(cell.error()));
    auto connection = (*cell)->lock();
    if (connection.poisoned())
        return fail(rows::kUnavailable);
    auto summaries = local_store::LocalStore::summarize_session_steps(account_id, *connection);
    if (!summaries)
        return fail(kNotRead);
    return totals(std::move(*summaries));
}

}  // namespace session_uploads
