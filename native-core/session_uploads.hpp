// Records of the upload of finished game sessions, shared between the sync
// loop, which sends them, and the local store, which picks the sessions that
// are due and applies the service's reply to its rows.
//
// Plain values and pure functions: any thread, no locks, no I/O.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "base/strict_json.hpp"
#include "local_store.hpp"
#include "sqlite.hpp"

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

}  // namespace session_uploads
