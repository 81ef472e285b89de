// Records of the upload of finished game sessions and of their walking-pad
// steps, shared between the sync loop, which sends them, the account task,
// which posts the step bodies, and the local store, which picks what is due
// and applies the service's replies to its rows.
//
// The record types and body builders are plain values and pure functions.
// The operations that take a `LocalStore` block on SQLite: call them on the
// blocking pool, with the session-tracker lock held where the caller says
// so; each holds one connection lock of the store at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "native-core/base/bytes.hpp"
#include "native-core/base/result.hpp"
#include "native-core/base/strict_json.hpp"
#include "native-core/local_store/local_store.hpp"
#include "native-core/sqlite/sqlite.hpp"

namespace local_store {
// Enumerations travel as their stored texts.
strict_json::Enum<EndReason> json_enum(strict_json::Tag<EndReason>);
strict_json::Enum<TitleSource> json_enum(strict_json::Tag<TitleSource>);
// {"startedAtMs":…,"endedAtMs":…,"steps":…}
strict_json::Record<MovementStepInterval> json_record(strict_json::Tag<MovementStepInterval>);
}  // namespace local_store

namespace session_uploads {

// One finished session in an upload, read from its row in `sessions`.
struct UploadSession {
    std::string id;  // the row's upload_id
    std::string title;
    local_store::TitleSource title_source = local_store::TitleSource::Catalog;
    std::uint64_t started_at_ms = 0;
    std::uint64_t ended_at_ms = 0;
    local_store::EndReason end_reason = local_store::EndReason::UserStopped;

    bool operator==(const UploadSession&) const = default;
};
// Keys "id", "title", "titleSource", "startedAtMs", "endedAtMs", "endReason".
strict_json::Record<UploadSession> json_record(strict_json::Tag<UploadSession>);

// The service's answer to a session upload: every sent session id, each in
// exactly one of the three lists. Other keys are ignored.
struct Reply {
    std::vector<std::string> accepted;  // uploaded now
    std::vector<std::string> known;     // the service had it already: uploaded now
    std::vector<std::string> rejected;  // never sent again; local only

    bool operator==(const Reply&) const = default;
};
strict_json::Record<Reply> json_record(strict_json::Tag<Reply>);

// Replies of the service are never longer than this.
inline constexpr std::size_t kReplyMaxBytes = 131072;

// Reads one row of the due-sessions query: upload_id, title, title_source,
// started_at_ms, ended_at_ms and end_reason, in this order. Times must be
// non-negative integers and the two enumerated columns exactly one of their
// texts; anything else fails the row.
sqlite::Result<UploadSession> read_session_row(const sqlite::Statement& row);

// The installation's upload identity: 32 lower-case hexadecimal digits,
// two per byte in byte order, so a first byte below 16 gives a leading "0".
std::string device_id_from_bytes(base::ByteView bytes);

// The device id of the local database, made from 16 random bytes and stored
// the first time it is asked for; the same text for the life of the
// database afterwards.
base::Result<std::string> ensure_device_id(local_store::LocalStore& store);

// Binds uploads to the account of `account_id`, bound since `bound_at_ms`
// (Unix ms): sessions that ended before then are not sent for it unless it
// walked during them. Binding the account already bound keeps its first time.
base::Status bind_upload_account(local_store::LocalStore& store, std::string_view account_id,
                                 std::uint64_t bound_at_ms);

// The sessions due for upload for the account, at most
// local_store::kSessionUploadBatchLimit,
// ended first. Read on the movement connection when there is one, where the
// walking-pad rows decide; if that fails for any reason, once more on the
// local connection, whose failure is the one reported.
base::Result<std::vector<UploadSession>> pending_upload_sessions(local_store::LocalStore& store,
                                                                 std::string_view account_id);

// {"schemaVersion":1,"source":"desktop","deviceId":…,"sessions":[…]} in this
// order; fails only when the device id cannot be had.
base::Result<nlohmann::ordered_json> build_upload_body(local_store::LocalStore& store,
                                                       std::span<const UploadSession> sessions);

// ------------------------------------------------------------ step sharing

// {"schemaVersion":1,"id":…,"startedAtMs":…,"endedAtMs":…,"intervals":[…]}
// and "more": true last, only when more intervals of the session wait.
nlohmann::ordered_json build_step_sharing_body(const local_store::StepUploadBatch& batch);

// The service's answer to a step upload: an object with exactly these keys;
// any other key, or the array form, makes it unreadable.
struct MovementReply {
    std::uint8_t schema_version = 0;  // "schemaVersion"
    std::string id;                   // the session's upload id
    std::uint64_t accepted = 0;       // intervals taken

    bool operator==(const MovementReply&) const = default;
};
strict_json::Record<MovementReply> json_record(strict_json::Tag<MovementReply>);

// Checks the reply against the sent batch (version 1, the batch's session,
// every interval accepted) and only then marks the batch's intervals of the
// account uploaded at `now_ms`. Returns the number of rows marked, which is
// 0 when the same batch is confirmed twice. Reached only through
// local_store::mark_step_intervals_uploaded_for_account, under the account
// guard.
base::Result<std::uint64_t> confirm_step_sharing_reply(local_store::LocalStore& store,
                                                       std::string_view account_id,
                                                       const local_store::StepUploadBatch& batch,
                                                       std::string_view reply_body,
                                                       std::uint64_t now_ms);

// Whether a session's steps reach the service.
enum class StepSharingState : std::uint8_t {
    LocalOnly = 0,  // no title, no title source, or refused by the service: never sent
    Pending = 1,    // some of its intervals wait for upload
    Shared = 2,     // every interval is uploaded
};

// The walking-pad steps of one session of the account, uploaded or not.
struct SessionStepTotal {
    std::string session_id;
    std::uint64_t steps = 0;
    StepSharingState state = StepSharingState::LocalOnly;

    bool operator==(const SessionStepTotal&) const = default;
};

// The total of one summary row of the store.
SessionStepTotal step_total(const local_store::SessionStepSummary& summary);

// One total per session with step intervals of the account, in no order.
// Without a walking-pad file the list is empty.
base::Result<std::vector<SessionStepTotal>> session_step_totals(local_store::LocalStore& store,
                                                                std::string_view account_id);

}  // namespace session_uploads
