// What the sign-in and report handlers send, and what they refuse in
// silence.
#include "native-ui/root_view/field_handlers.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "native-ui/root_view/root_view.hpp"
#include "native-ui/root_view/root_view_fixture.hpp"

namespace {
namespace field_handlers_test {

using root_view_fixture::RootViewTest;
using root_view_fixture::signed_in_view;

// The defaults give the account state in which an address can be accepted, with e-mail sign-in
// offered and nothing in progress. A table row passes a flag only when that flag should cause the
// refusal.
host::AccountPanel email_account(bool available = true, bool busy = false) {
    host::AccountPanel account;
    account.email_sign_in_available = available;
    account.busy = busy;
    return account;
}

// Validity depends on the account as well as the text. The last two rows repeat an address
// accepted in the first row and are refused for the account's state alone.
TEST(IsValidEmail, Table) {
    struct Case {
        const char* text;
        host::AccountPanel account;
        bool valid;
    };
    // Blanks at either end are dropped before the check, but one inside the address, plain or
    // U+2028, makes it invalid.
    const std::vector<Case> cases = {
        {"ann@example.com", email_account(), true},
        {"  ann@example.com\t", email_account(), true},
        {"\u00a0ann@example.com\u3000", email_account(), true},  // Unicode blanks trimmed
        {"a@b@example.com", email_account(), true},              // later at signs allowed
        {"ann @example.com", email_account(), false},
        {"ann@exam\u2028ple.com", email_account(), false},
        {"@example.com", email_account(), false},
        {"ann@.example.com", email_account(), false},
        {"ann@example.com.", email_account(), false},
        {"ann@example", email_account(), false},
        {"ann.smith@example", email_account(), false},  // the full stop must follow the at sign
        {"annexample.com", email_account(), false},
        {"", email_account(), false},
        {"ann@example.com", email_account(false), false},
        {"ann@example.com", email_account(true, true), false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(native_ui::is_valid_email(c.account, c.text), c.valid) << c.text;
}

// Two routes lead to the same command: send_email_code reads the field, while on_email_field_event
// uses the text carried by the event.
TEST_F(RootViewTest, EmailCodeIsSentTrimmedAndOnlyWhileIdle) {
    host::HostViewState view = signed_in_view();
    view.account.phase = host::AccountPhase::SignedOut;
    native_ui::NativeUi& ui = make(view);
    ui.email_field().set_text("ann@example.com");
    ui.send_email_code();
    // The event's text differs from the field's on purpose. The second command must name bob,
    // which shows that the handler took the event's text and trimmed its trailing blank.
    ui.on_email_field_event({"bob@example.org "});
    ASSERT_EQ(sent().size(), 2U);
    EXPECT_EQ(std::get<host::UiCommand::SendEmailCode>(sent()[0].value).email, "ann@example.com");
    EXPECT_EQ(std::get<host::UiCommand::SendEmailCode>(sent()[1].value).email, "bob@example.org");
    EXPECT_EQ(ui.email_field().text(), "ann@example.com");  // the field is left alone

    // The same root gets a busy record, and both routes are tried again. The count stays at the
    // two commands sent before, so neither route added one.
    view.account.busy = true;
    ui.apply_state(view);
    ui.send_email_code();
    ui.on_email_field_event({"ann@example.com"});
    EXPECT_EQ(sent().size(), 2U);
}

// verify_email_code returns whether it sent anything, so each row checks the return value and the
// recorded commands against the same flag.
TEST_F(RootViewTest, SixDigitCodeOnlyWhileACodeIsOutstanding) {
    struct Case {
        const char* name;
        host::AccountPhase phase;
        std::string code;
        bool sent;
    };
    // The last two rows get past a simple count of characters: "123 56" is six characters long,
    // and so is the one ending in U+0661, though that one takes seven bytes in UTF-8. Each
    // character has to be an ASCII digit.
    const std::vector<Case> cases = {
        {"code sent", host::AccountPhase::CodeSent, "123456", true},
        {"signed out", host::AccountPhase::SignedOut, "123456", false},
        {"authenticated", host::AccountPhase::Authenticated, "123456", false},
        {"five digits", host::AccountPhase::CodeSent, "12345", false},
        {"seven digits", host::AccountPhase::CodeSent, "1234567", false},
        {"blank inside", host::AccountPhase::CodeSent, "123 56", false},
        {"Arabic-Indic digit", host::AccountPhase::CodeSent, "12345\u0661", false},
    };
    for (const Case& c : cases) {
        host::HostViewState view = signed_in_view();
        view.account.phase = c.phase;
        view.account.code_sent_to = "ann@example.com";
        native_ui::NativeUi& ui = make(view);
        // The recorder belongs to the fixture and outlives the root that make replaces, so without
        // this a command from an earlier row would be counted again.
        sent().clear();
        EXPECT_EQ(ui.verify_email_code("ann@example.com", c.code), c.sent) << c.name;
        ASSERT_EQ(sent().size(), c.sent ? 1U : 0U) << c.name;
        if (c.sent) {
            const auto& verify = std::get<host::UiCommand::VerifyEmailCode>(sent()[0].value);
            EXPECT_EQ(verify.email, "ann@example.com");  // the address first
            EXPECT_EQ(verify.code, c.code);
        }
    }

    // From the fields: the code field is emptied only after a send.
    host::HostViewState view = signed_in_view();
    view.account.phase = host::AccountPhase::CodeSent;
    // The stored address starts with a blank, and both good codes below are still sent, so such
    // padding must not block verification.
    view.account.code_sent_to = " ann@example.com";
    native_ui::NativeUi& ui = make(view);
    sent().clear();
    ui.code_field().set_text("12345");
    ui.verify_code_from_fields();
    EXPECT_EQ(ui.code_field().text(), "12345");
    ui.code_field().set_text("123456");
    ui.verify_code_from_fields();
    EXPECT_EQ(ui.code_field().text(), "");
    // 999 would be refused if the field were read. The event's 654321 is sent instead, and the
    // field is emptied although its own text was not what went out.
    ui.code_field().set_text("999");
    ui.on_code_field_event({"654321"});
    ASSERT_EQ(sent().size(), 2U);
    EXPECT_EQ(std::get<host::UiCommand::VerifyEmailCode>(sent()[1].value).code, "654321");
    EXPECT_EQ(ui.code_field().text(), "");
}

TEST_F(RootViewTest, BrowserCodeIs32LettersAndDigits) {
    // 26 capitals, four small letters and two digits make 32. Dropping the first leaves 31, and
    // adding a hyphen to those brings the length back to 32, so that row can fail only on the
    // character.
    const std::string code32 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcd12";
    struct Case {
        const char* name;
        std::string text;
        bool busy;
        host::AccountPhase phase;
        bool sent;
    };
    // Busy normally blocks the code, but not while a browser sign-in is pending, since the code is
    // what completes that sign-in.
    const std::vector<Case> cases = {
        {"32 with blanks around", "  " + code32 + "\n", false, host::AccountPhase::SignedOut, true},
        {"31", code32.substr(1), false, host::AccountPhase::SignedOut, false},
        {"33", code32 + "x", false, host::AccountPhase::SignedOut, false},
        {"with a hyphen", code32.substr(1) + "-", false, host::AccountPhase::SignedOut, false},
        {"busy", code32, true, host::AccountPhase::SignedOut, false},
        {"busy, browser sign-in pending", code32, true, host::AccountPhase::BrowserPending, true},
    };
    for (const Case& c : cases) {
        host::HostViewState view = signed_in_view();
        view.account.busy = c.busy;
        view.account.phase = c.phase;
        native_ui::NativeUi& ui = make(view);
        sent().clear();
        // Text already in the field lets the last check tell an emptied field from an untouched
        // one: it must be empty exactly when the code was sent.
        ui.browser_code_field().set_text("typed");
        ui.on_browser_code_field_event({c.text});
        ASSERT_EQ(sent().size(), c.sent ? 1U : 0U) << c.name;
        if (c.sent) {
            // The comparison is with the bare code, not the row's text, so the padded row also
            // proves the trimming.
            EXPECT_EQ(std::get<host::UiCommand::RedeemBrowserCode>(sent()[0].value).code, code32);
        }
        EXPECT_EQ(ui.browser_code_field().text().empty(), c.sent) << c.name;
    }
}

// The record is already authenticated, with no sign-in under way, yet the command is sent and both
// fields are emptied: cancelling does not depend on the phase.
TEST_F(RootViewTest, CancelSignInEmptiesBothCodeFields) {
    native_ui::NativeUi& ui = make(signed_in_view());
    ui.code_field().set_text("123456");
    ui.browser_code_field().set_text("ABC");
    ui.cancel_sign_in();
    EXPECT_EQ(ui.code_field().text(), "");
    EXPECT_EQ(ui.browser_code_field().text(), "");
    ASSERT_EQ(sent().size(), 1U);
    EXPECT_TRUE(std::holds_alternative<host::UiCommand::CancelSignIn>(sent()[0].value));
}

TEST_F(RootViewTest, ReportsAreCheckedCountedAndNumbered) {
    struct Case {
        const char* name;
        std::string text;
        // Edits a signed-in, idle record before the root is built, so a row states only the
        // condition that should block the report.
        std::function<void(host::HostViewState&)> change;
        bool sent;
    };
    const auto none = [](host::HostViewState&) {};
    const std::vector<Case> cases = {
        {"2000 ASCII characters", std::string(2000, 'a'), none, true},
        {"blanks only", " \t\u3000 ", none, false},
        {"signed out", "It crashed",
         [](auto& v) { v.account.phase = host::AccountPhase::SignedOut; }, false},
        {"busy", "It crashed", [](auto& v) { v.account.busy = true; }, false},
        {"host still sending", "It crashed",
         [](auto& v) {
             v.report = {77, host::ReportSending{}};
         },
         false},
    };
    for (const Case& c : cases) {
        host::HostViewState view = signed_in_view();
        c.change(view);
        native_ui::NativeUi& ui = make(view);
        sent().clear();
        ui.report_field().set_text(c.text);
        ui.submit_feedback();
        EXPECT_EQ(sent().size(), c.sent ? 1U : 0U) << c.name;
        // A pending report must appear only together with a send. One left by a refused attempt
        // would hold back the next report with nothing on its way.
        EXPECT_EQ(ui.pending_report().has_value(), c.sent) << c.name;
    }

    // The message is trimmed, the pending text is the whole field, ids
    // count up by one, and a second press waits for the first report.
    native_ui::NativeUi& ui = make(signed_in_view());
    sent().clear();
    ui.report_field().set_text("  It crashed ");
    ui.submit_feedback();
    ui.submit_feedback();
    ASSERT_EQ(sent().size(), 1U);
    const auto& first = std::get<host::UiCommand::SubmitFeedback>(sent()[0].value);
    EXPECT_EQ(first.message, "It crashed");
    EXPECT_EQ(ui.pending_report()->text, "  It crashed ");
    EXPECT_EQ(ui.pending_report()->request_id, first.request_id);
    EXPECT_EQ(ui.report_field().text(), "  It crashed ");
    // The counter is a free function, not part of a root, and the accepted table row has already
    // drawn from it, so the test compares with the first id and not a fixed number. A result of
    // exactly one more also shows that the ignored second press used up no id.
    EXPECT_EQ(native_ui::next_report_id(), first.request_id + 1);
}

}  // namespace field_handlers_test
}  // namespace
