/*
 * Turns the text of the sign-in and report fields into host commands. For codes, the button and
 * Enter meet in one method that does the checking and sending: verify_email_code for the e-mailed
 * code, redeem_browser_code for the browser one. A report stays in its field after it is sent;
 * pending_report_ remembers it until NativeUi::apply_state sees the answer.
 */
#include "native-ui/root_view/field_handlers.hpp"

#include <algorithm>
#include <atomic>
#include <string>

#include "native-core/base/text.hpp"
#include "native-ui/root_view/root_view.hpp"

namespace native_ui {
namespace {

bool ascii_digit(char c) {
    return c >= '0' && c <= '9';
}

bool ascii_alphanumeric(char c) {
    return ascii_digit(c) || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

bool has_white_space(std::string_view text) {
    // The loop has no step of its own: decode_utf8 moves i past the character it reads.
    for (std::size_t i = 0; i < text.size();) {
        if (base::is_white_space(base::decode_utf8(text, i)))
            return true;
    }
    return false;
}

std::atomic<std::uint64_t> report_counter{1};

}  // namespace

bool is_valid_email(const host::AccountPanel& account, std::string_view text) {
    if (!account.email_sign_in_available || account.busy)
        return false;
    const std::string_view t = base::trim_white_space(text);
    const std::size_t at = t.find('@');
    if (at == std::string_view::npos || at == 0)
        return false;
    const std::string_view domain = t.substr(at + 1);
    if (domain.find('.') == std::string_view::npos || domain.starts_with('.') || t.ends_with('.'))
        return false;
    return !has_white_space(t);
}

bool is_one_time_code(std::string_view code) {
    // The size counts bytes, so two full-width digits of 3 bytes each have the right size and are
    // turned away by the digit test.
    return code.size() == kOneTimeCodeLength && std::ranges::all_of(code, ascii_digit);
}

bool is_browser_code(std::string_view code) {
    return code.size() == kBrowserCodeLength && std::ranges::all_of(code, ascii_alphanumeric);
}

std::uint64_t next_report_id() {
    return report_counter.fetch_add(1);
}

void NativeUi::send_email_code() {
    const std::string_view email = base::trim_white_space(email_field_->text());
    if (is_valid_email(view_.account, email))
        on_command_->dispatch(host::UiCommand::SendEmailCode{std::string(email)});
}

void NativeUi::on_email_field_event(const input::TextFieldSubmitted& event) {
    const std::string_view email = base::trim_white_space(event.text);
    if (is_valid_email(view_.account, email))
        on_command_->dispatch(host::UiCommand::SendEmailCode{std::string(email)});
}

// The code is not trimmed, so " 12345" is refused. The result tells the caller whether to empty
// the code field; a refused code stays there for correction.
bool NativeUi::verify_email_code(std::string_view email, std::string_view code) {
    if (!is_one_time_code(code) || !is_valid_email(view_.account, email) ||
        view_.account.phase != host::AccountPhase::CodeSent)
        return false;
    on_command_->dispatch(host::UiCommand::VerifyEmailCode{std::string(email), std::string(code)});
    return true;
}

void NativeUi::verify_code_from_fields() {
    // Copies: the send may reach a callback that edits the fields.
    const std::string email(base::trim_white_space(email_field_->text()));
    const std::string code(code_field_->text());
    if (verify_email_code(email, code))
        clear_field(*code_field_);
}

void NativeUi::on_code_field_event(const input::TextFieldSubmitted& event) {
    const std::string email(base::trim_white_space(email_field_->text()));
    if (verify_email_code(email, event.text))
        clear_field(*code_field_);
}

void NativeUi::redeem_browser_code(std::string_view text) {
    const std::string code(base::trim_white_space(text));
    if (!is_browser_code(code))
        return;
    // While the account is busy, only the wait for the browser lets a code through, the same rule
    // that enables the field.
    if (view_.account.busy && view_.account.phase != host::AccountPhase::BrowserPending)
        return;
    on_command_->dispatch(host::UiCommand::RedeemBrowserCode{code});
    clear_field(*browser_code_field_);
}

void NativeUi::on_browser_code_field_event(const input::TextFieldSubmitted& event) {
    redeem_browser_code(event.text);
}

void NativeUi::cancel_sign_in() {
    clear_field(*code_field_);
    clear_field(*browser_code_field_);
    on_command_->dispatch(host::UiCommand::CancelSignIn{});
}

void NativeUi::submit_feedback() {
    if (view_.account.phase != host::AccountPhase::Authenticated || view_.account.busy ||
        pending_report_ || std::holds_alternative<host::ReportSending>(view_.report.state))
        return;
    std::string whole(report_field_->text());
    // trimmed points into whole, so message has to be copied from it before whole is moved away
    // below.
    const std::string_view trimmed = base::trim_white_space(whole);
    if (trimmed.empty() || base::utf16_length(trimmed) > kMaxReportUnits)
        return;
    const std::uint64_t id = next_report_id();
    std::string message(trimmed);
    // The untrimmed text is kept because apply_state compares it with the field to see whether the
    // user has typed since. It is set before the dispatch, so the id is already held when the
    // command goes out.
    pending_report_ = PendingReport{std::move(whole), id};
    on_command_->dispatch(host::UiCommand::SubmitFeedback{id, std::move(message)});
    redraw();
}

}  // namespace native_ui
