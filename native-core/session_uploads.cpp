#include "session_uploads.hpp"

#include <utility>

namespace session_uploads {

strict_json::Record<Reply> json_record(strict_json::Tag<Reply>) {
    return strict_json::Record<Reply>("Reply")
        .field("accepted", &Reply::accepted)
        .field("known", &Reply::known)
        .field("rejected", &Reply::rejected);
}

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
    auto source = local_store::parse_title_source(*title_source);
    if (!source)
        return tl::unexpected<sqlite::Error>({sqlite::kMismatch, std::move(source.error())});
    auto reason = local_store::parse_end_reason(*end_reason);
    if (!reason)
        return tl::unexpected<sqlite::Error>({sqlite::kMismatch, std::move(reason.error())});
    return UploadSession{std::move(*id), std::move(*title), *source, *started, *ended, *reason};
}

}  // namespace session_uploads
