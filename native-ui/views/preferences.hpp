// The last blocks of the settings page: the preferences (update download,
// theme and language, open at login, the connection check, the English
// fallback note), the problem report form and the version line. The rules
// here are plain functions of the held view state so that the page and its
// tests read the same answers; the blocks themselves are built by
// `render_preferences`, `render_report` and `render_version_line`, which
// the settings page appends after its device sections.
//
// UI thread only (the builders); the rules are pure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "native-app/host/ui_command.hpp"
#include "native-app/host/view_state.hpp"
#include "native-ui/kit/tree/element.hpp"

namespace native_ui {

// The percent the download row shows: the updater's progress, at most 100.
std::uint8_t download_percent(std::uint8_t progress);

// The connection row's status text key and the colour token of its dot.
struct ConnectionLook {
    std::string_view text_key;
    std::string_view dot_token;
};
ConnectionLook connection_look(host::ConnectionState connection, host::AccountPhase phase);

// The key prefixes of the window's own texts; a language that lacks one of
// their English keys gets the note that some text is shown in English.
inline constexpr std::string_view kWindowKeyPrefixes[] = {"desktop.", "native."};
bool english_fallback_note(resources::Language language);

// The report counter's number: the UTF-16 code units of the whole,
// untrimmed text, the unit the report handler and the service limit use.
std::size_t report_count(std::string_view text);

// A report is in flight while the host sends one, or while the window
// waits for the host to settle the one it handed over.
bool report_in_flight(const host::ReportStatus& report, bool pending_report);

// Whether "submit-feedback" is enabled: nothing in flight, some text after
// trimming, signed in and idle (phase 1, not busy), and at most 2000 units.
bool report_submit_enabled(const host::HostViewState& view, bool pending_report,
                           std::string_view text);

// The status line under the report form; nothing while the report is idle.
struct ReportLine {
    std::string key;
    std::optional<std::string> reason;  // the "{{reason}}" of a failure
    bool error = false;
};
std::optional<ReportLine> report_line(const host::ReportStatus& report, bool pending_report);

// "Walkora v<version>" from the callback's version text; nothing without one.
std::optional<std::string> version_line(const host::CommandSink& sink);

class NativeUi;

// The three blocks, built for the settings page in the page's palette.
ui::Element render_preferences(NativeUi& root, bool dark);
ui::Element render_report(NativeUi& root, bool dark);
// "app-version", or nothing without a version text.
std::vector<ui::Element> render_version_line(NativeUi& root, bool dark);

}  // namespace native_ui
