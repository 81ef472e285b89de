// What a press of a sign-in or report button, or Enter in a sign-in field,
// sends: each handler of the root view reads its field, checks the text and
// the held account state, and sends one command or nothing at all. A
// refused input gives no message; the panels enable their buttons with the
// same checks. The handlers themselves are NativeUi members
// (root_view.hpp), defined in field_handlers.cpp.
//
// UI thread only; the report id counter is process-wide and atomic.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "native-app/host/view_state.hpp"

namespace native_ui {

inline constexpr std::size_t kOneTimeCodeLength = 6;
inline constexpr std::size_t kBrowserCodeLength = 32;
// A report is counted in UTF-16 code units, as the service counts it.
inline constexpr std::size_t kMaxReportUnits = 2000;

// E-mail sign-in is offered and idle, and the trimmed text looks like an
// address: something before its first "@", a "." after it but not right
// after it, no "." at the end, and no white space anywhere.
bool is_valid_email(const host::AccountPanel& account, std::string_view text);

// Exactly six ASCII digits.
bool is_one_time_code(std::string_view code);
// Exactly 32 ASCII letters and digits.
bool is_browser_code(std::string_view code);

// The next problem-report id: 1 for the first report of the run.
std::uint64_t next_report_id();

}  // namespace native_ui
