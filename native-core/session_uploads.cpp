#include "session_uploads.hpp"

#include <utility>

#include "local_store_rows.hpp"

namespace session_uploads {

strict_json::Record<Reply> json_record(strict_json::Tag<Reply>) {
    return strict_json::Record<Reply>("Reply")
        .field("accepted", &Reply::accepted)
        .field("known", &Reply::known)
        .field("rejected", &Reply::rejected);
}

sqlite::Result<UploadSession> read_session_row(const sqlite::Statement& row) {
    local_store::rows::Reader reader(row);
    UploadSession session;
    session.id = reader.text(0);
    session.title = reader.text(1);
    const std::string title_source = reader.text(2);
    session.started_at_ms = reader.uint64(3);
    session.ended_at_ms = reader.uint64(4);
    const std::string end_reason = reader.text(5);
    if (auto read = reader.status(); !read)
        return local_store::rows::failure(std::move(read.error()));

    auto source = local_store::parse_title_source(title_source);
    if (!source)
        return local_store::rows::failure({sqlite::kMismatch, std::move(source.error())});
    session.title_source = *source;
    auto reason = local_store::parse_end_reason(end_reason);
    if (!reason)
        return local_store::rows::failure({sqlite::kMismatch, std::move(reason.error())});
    session.end_reason = *reason;
    return session;
}

}  // namespace session_uploads
