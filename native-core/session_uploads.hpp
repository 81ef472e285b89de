// Records of the upload of finished game sessions and of their walking-pad
// steps, shared between the sync loop, which sends them, and the account
// task, which posts the step bodies. The local store picks what is due; the
// service's replies are read and checked here before the store marks its
// rows.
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
// One finished session in an upload: keys "id", "title", "titleSource",
// "startedAtMs", "endedAtMs", "endReason".
strict_json::Record<UploadSession> json_record(strict_json::Tag<UploadSession>);
}  // namespace local_store

namespace session_uploads {

// One finished session in an upload, read from its row in `sessions`.
using UploadSession = local_store::UploadSession;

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

// Applies the service's reply to a sent batch: accepted and known
// sessions are marked uploaded at `now_ms` (1 when it is 0), rejected ones
// local only; rows already marked keep their mark. The reply must name
// every session of the batch exactly once, or nothing is written. Then
// retention runs for `now_ms`; its failure is returned although the marks
// stay. Returns the number of distinct sessions in the batch.
base::Result<std::uint64_t> mark_session_uploaded(local_store::LocalStore& store,
                                                  std::span<const UploadSession> batch,
                                                  std::string_view reply_body,
                                                  std::uint64_t now_ms);

// mark_session_uploaded after a session upload, under the account guard of
// local_store::write_for_account.
base::Result<std::uint64_t> mark_session_uploaded_for_account(
    local_store::LocalStore& store, local_store::AccountGate& gate,
    const local_store::AccountIdentity& captured, std::span<const UploadSession> batch,
    std::string_view reply_body, const base::Clock& clock = base::system_clock());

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
// mark_step_intervals_uploaded_for_account, under the account guard.
base::Result<std::uint64_t> confirm_step_sharing_reply(local_store::LocalStore& store,
                                                       std::string_view account_id,
                                                       const local_store::StepUploadBatch& batch,
                                                       std::string_view reply_body,
                                                       std::uint64_t now_ms);

// confirm_step_sharing_reply after a step upload, under the account guard
// of local_store::write_for_account: the reply to the sent `batch` is
// checked and its intervals of the account of `identity` are marked.
base::Result<std::uint64_t> mark_step_intervals_uploaded_for_account(
    local_store::LocalStore& store, local_store::AccountGate& gate,
    const local_store::AccountIdentity& captured, std::string_view identity,
    const local_store::StepUploadBatch& batch, std::string_view reply_body,
    const base::Clock& clock = base::system_clock());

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
