/*
 * Turns host state into what a screen shows: message keys with colour names, a capped percentage,
 * yes-or-no answers and optional lines. The functions keep no state of their own. report_in_flight
 * feeds both report_submit_enabled and report_line, so the two agree on when a report is under
 * way.
 */
#include "lib/preferences.hpp"

#include <algorithm>
#include <variant>

#include "base/text.hpp"
#include "lib/field_handlers.hpp"
#include "lib/root_view.hpp"
#include "resources.hpp"

namespace native_ui {

std::uint8_t download_percent(std::uint8_t progress) {
    return std::min<std::uint8_t>(progress, 100);
}

ConnectionLook connection_look(host::ConnectionState connection, host::AccountPhase phase) {
    switch (connection) {
        case host::ConnectionState::Connected:
            return {"native.connectionConnected", "success"};
        case host::ConnectionState::Checking:
            return {"native.connectionChecking", "textDim"};
        case host::ConnectionState::Failed:
            return {"native.connectionError", "error"};
        case host::ConnectionState::OfflinePreview:
            break;
    }
    // The offline text needs the account phase to agree; with another phase the state shows as
    // unknown.
    return {phase == kPhaseOfflinePreview ? "native.connectionOffline" : "native.connectionUnknown",
            "textDim"};
}

bool english_fallback_note(std::uint8_t language) {
    return resources::english_fallback_needed(language, kWindowKeyPrefixes);
}

std::size_t report_count(std::string_view text) {
    // Counts UTF-16 units, so a character outside the basic plane, such as most emoji, counts as
    // 2.
    return base::utf16_length(text);
}

bool report_in_flight(const host::ReportStatus& report, bool pending_report) {
    return pending_report || std::holds_alternative<host::ReportSending>(report.state);
}

bool report_submit_enabled(const host::HostViewState& view, bool pending_report,
                           std::string_view text) {
    // Text of white space alone is refused, but the length is taken untrimmed: outer spaces count,
    // and exactly kMaxReportUnits still passes.
    return !report_in_flight(view.report, pending_report) &&
           !base::trim_white_space(text).empty() && view.account.phase == kPhaseAuthenticated &&
           !view.account.busy && report_count(text) <= kMaxReportUnits;
}

std::optional<ReportLine> report_line(const host::ReportStatus& report, bool pending_report) {
    // Tested first, so that a new report hides the outcome of the one before.
    if (report_in_flight(report, pending_report))
        return ReportLine{"native.reportProblemSending", std::nullopt, false};
    if (std::holds_alternative<host::ReportSent>(report.state))
        return ReportLine{"native.reportProblemSent", std::nullopt, false};
    if (const auto* failed = std::get_if<host::ReportFailed>(&report.state))
        return ReportLine{"native.reportProblemFailed", failed->text, true};
    return std::nullopt;
}

std::optional<std::string> version_line(const host::CommandSink& sink) {
    const std::optional<std::string> version = sink.version();
    if (!version)
        return std::nullopt;
    return "Walkora v" + *version;
}

}  // namespace native_ui
