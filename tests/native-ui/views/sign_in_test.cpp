// The sign-in panel: which blocks each phase and set of methods shows, when
// its buttons are enabled, the heading level, and the provider buttons'
// colours, logos, sizes and commands.
#include "native-ui/views/sign_in.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "native-ui/views/panel_fixture.hpp"

namespace {
namespace sign_in_test {

using element_probe::find;
using element_probe::get;
using element_probe::ids;

// Starting point for the sign-in tests: onboarding is already known to be done, and no sign-in
// method is switched on. It returns by value, so a test can edit its copy without touching
// another's.
host::HostViewState signed_out() {
    host::HostViewState view = host::HostViewState::initial(true);
    view.preferences.onboarding = host::OnboardingKnown{true};
    return view;
}

// Compares whole ids, so a block does not count as present because its id is part of a longer one.
bool has(const std::vector<std::string>& all, std::string_view id) {
    return std::find(all.begin(), all.end(), id) != all.end();
}

// Adds one helper to the panel fixture: it turns a view and three field texts into the rendered
// sign-in form.
class SignInTest : public panel_fixture::PanelTest {
  protected:
    // The order matters. The fields are reached through the root that make sets up, so make comes
    // first, and the texts must be in place before rebuild renders the form from them. The empty
    // defaults are written too, so a call that leaves out a text gets an empty field.
    ui::Element panel(host::HostViewState view, std::string email = {}, std::string code = {},
                      std::string browser = {}) {
        make(std::move(view));
        root().email_field().set_text(email);
        root().code_field().set_text(code);
        root().browser_code_field().set_text(browser);
        return rebuild(&native_ui::render_sign_in);
    }
};

TEST_F(SignInTest, WhatEachPhaseAndSetOfMethodsShows) {
    // The blocks whose presence is checked in both directions. A new block's id belongs here as
    // well as in the cases, because an id that stands only in a shown list is not looked up.
    const std::vector<std::string> all_blocks = {
        "riot-sign-in",        "google-sign-in", "apple-sign-in",       "sign-in-or-use-email",
        "field-label-Email",   "send-code",      "verify-code",         "resend-code",
        "redeem-browser-code", "cancel-sign-in", "sign-in-unavailable", "browser-sign-in-note",
        "sign-in-message"};
    // One situation: edit changes a fresh signed-out view, and shown names the blocks that must
    // appear. The others in all_blocks must then be absent.
    struct Case {
        const char* name;
        std::function<void(host::HostViewState&)> edit;
        std::vector<std::string> shown;
    };
    // Serves as a whole edit in one case and as the first half of another, which is why that later
    // lambda captures by reference.
    const auto providers = [](host::HostViewState& v) {
        v.account.riot_sign_in_available = true;
        v.account.google_sign_in_available = true;
        v.account.apple_sign_in_available = true;
    };
    // The rules behind the table: the unavailable notice needs no method and no request in flight,
    // and a message is shown beside it, not instead of it. The "or use e-mail" divider needs both
    // a provider and e-mail. The browser note comes with the provider buttons, not with the
    // browser phase.
    const std::vector<Case> cases = {
        {"no method, idle", [](host::HostViewState&) {}, {"sign-in-unavailable"}},
        {"no method, idle, a message",
         [](host::HostViewState& v) { v.account.message = "Code expired."; },
         {"sign-in-message", "sign-in-unavailable"}},
        {"no method, a request in flight",
         [](host::HostViewState& v) { v.account.busy = true; },
         {}},
        {"only e-mail",
         [](host::HostViewState& v) { v.account.email_sign_in_available = true; },
         {"field-label-Email", "send-code"}},
        {"providers without e-mail, phase 0",
         providers,
         {"riot-sign-in", "google-sign-in", "apple-sign-in", "browser-sign-in-note"}},
        {"providers and e-mail",
         [&](host::HostViewState& v) {
             // Both kinds of method together are what brings in the divider, which neither of the
             // two preceding cases shows.
             providers(v);
             v.account.email_sign_in_available = true;
         },
         {"riot-sign-in", "google-sign-in", "apple-sign-in", "sign-in-or-use-email",
          "field-label-Email", "send-code", "browser-sign-in-note"}},
        {"phase 3 without the e-mail method",
         [](host::HostViewState& v) { v.account.phase = host::AccountPhase::CodeSent; },
         {"field-label-Email", "verify-code", "resend-code", "cancel-sign-in",
          "sign-in-unavailable"}},
        {"phase 4 without providers",
         [](host::HostViewState& v) {
             // The pending browser phase adds the redeem and cancel buttons to the e-mail form and
             // does not replace it. With no provider on, the browser note stays away even in this
             // phase.
             v.account.phase = host::AccountPhase::BrowserPending;
             v.account.email_sign_in_available = true;
         },
         {"field-label-Email", "send-code", "redeem-browser-code", "cancel-sign-in"}},
        {"phase 4 with Google only",
         [](host::HostViewState& v) {
             // Here the provider button stays beside the redeem button, and the note returns with
             // it.
             v.account.phase = host::AccountPhase::BrowserPending;
             v.account.google_sign_in_available = true;
         },
         {"google-sign-in", "redeem-browser-code", "cancel-sign-in", "browser-sign-in-note"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new view for each case, so that one case's edit cannot leak into the next.
        host::HostViewState view = signed_out();
        c.edit(view);
        const ui::Element form = panel(view);
        EXPECT_EQ(form.id, "sign-in-form");
        const std::vector<std::string> present = ids(form);
        // Checked apart from the table because the heading must be there in each case, even when
        // no block is shown.
        EXPECT_TRUE(has(present, "sign-in-heading"));
        for (const std::string& block : all_blocks) {
            // Comparing presence with expectation catches a block too many as well as one missing.
            // The id is streamed so that a failure names the block.
            const bool expected = std::find(c.shown.begin(), c.shown.end(), block) != c.shown.end();
            EXPECT_EQ(has(present, block), expected) << block;
        }
    }
}

// Follows one view through the phases, changing it step by step. The settings pile up: e-mail
// stays on throughout, and the busy flag set in the code phase still holds in the browser phase.
// Moving a step therefore changes what the later ones prove.
TEST_F(SignInTest, ButtonsAreEnabledByTheFieldsAndThePhase) {
    using element_probe::clickable;
    using element_probe::tab_index_of;
    host::HostViewState view = signed_out();
    view.account.email_sign_in_available = true;

    // The send button follows the e-mail check.
    EXPECT_FALSE(clickable(get(panel(view, "ann@"), "send-code")));
    // The blanks around the address do not count against it, whereas the unfinished "ann@" above
    // is refused.
    const ui::Element ready = panel(view, " ann@example.com ");
    EXPECT_TRUE(clickable(get(ready, "send-code")));
    EXPECT_EQ(tab_index_of(get(ready, "send-code")), 65);

    // Phase 3: six digits with a valid address enable verify; five do not.
    view.account.phase = host::AccountPhase::CodeSent;
    // A code text and whether it should enable the verify button, given a valid address.
    struct Code {
        const char* code;
        bool enabled;
    };
    for (const Code& c : {Code{"12345", false}, Code{"123456", true}}) {
        const ui::Element form = panel(view, "ann@example.com", c.code);
        EXPECT_EQ(clickable(get(form, "verify-code")), c.enabled) << c.code;
        // An enabled button has its own place in the tab order, and a disabled one leaves it with
        // -1.
        EXPECT_EQ(tab_index_of(get(form, "verify-code")), c.enabled ? 66 : -1) << c.code;
    }
    // The field itself keeps only digits; the rule refuses anything else too.
    for (const char* code : {"12345a", " 123456", "1234567"}) {
        // Asks the plan directly, so the text arrives without passing through the code field. The
        // three codes fail differently: a letter among six characters, a blank before six good
        // digits, and seven digits. The code is thus not trimmed, although the address is.
        EXPECT_FALSE(
            native_ui::plan_sign_in(view, native_ui::Page::Overview, "ann@example.com", code, "")
                .code_ready)
            << code;
    }
    // The code-sent text shows the address without its surrounding blanks.
    const ui::Element sent = panel(view, "  ann@example.com\t", "123456");
    // The full stop directly after the address is part of the check: a trailing tab left in the
    // text would stand between them and the search would fail.
    EXPECT_NE(
        element_probe::text_of(sent).find("Enter the 6-digit code we sent to ann@example.com."),
        std::string::npos);

    // In flight: verify and resend are disabled, cancel is not.
    view.account.busy = true;
    // The same address and code enabled the verify button above, so the busy flag is the one thing
    // that can disable it here.
    const ui::Element busy = panel(view, "ann@example.com", "123456");
    EXPECT_FALSE(clickable(get(busy, "verify-code")));
    EXPECT_FALSE(clickable(get(busy, "resend-code")));
    EXPECT_TRUE(clickable(get(busy, "cancel-sign-in")));

    // Phase 4: 32 letters and digits redeem, also while busy; 31 do not.
    view.account.phase = host::AccountPhase::BrowserPending;
    // 26 letters and 6 digits make exactly 32 characters.
    const std::string code32 = "abcdefghijklmnopqrstuvwxyz012345";
    // Blanks around the code are ignored, and the empty address does not matter for redeeming.
    EXPECT_TRUE(clickable(get(panel(view, "", "", " " + code32 + " "), "redeem-browser-code")));
    // Dropping the first letter leaves 31 characters, one short of the required length.
    EXPECT_FALSE(clickable(get(panel(view, "", "", code32.substr(1)), "redeem-browser-code")));
}

// Asks the plan for the level without rendering, since page, profile and phase decide it and the
// field texts can stay empty.
TEST_F(SignInTest, HeadingLevelByPageProfileAndPhase) {
    struct Case {
        bool settings;
        bool profile;
        host::AccountPhase phase;
        int level;
    };
    using P = host::AccountPhase;
    // On the settings page the level is 2 in both cases. On the overview it is 2 when there is a
    // profile and the phase is Authenticated, Error or OfflinePreview. Without a profile, or in
    // the SignedOut, CodeSent and BrowserPending phases, it is 1.
    const Case cases[] = {
        {true, false, P::SignedOut, 2},      {true, true, P::CodeSent, 2},
        {false, false, P::Authenticated, 1}, {false, true, P::Authenticated, 2},
        {false, true, P::Error, 2},          {false, true, P::CodeSent, 1},
        {false, true, P::BrowserPending, 1}, {false, true, P::OfflinePreview, 2},
        {false, true, P::SignedOut, 1},
    };
    for (const Case& c : cases) {
        host::HostViewState view = signed_out();
        view.account.phase = c.phase;
        // Without this flag the view keeps the profile state that signed_out gave it.
        if (c.profile)
            view.account.profile = host::AccountProfile{false, "a", "Ann", "ann@example.com"};
        const native_ui::SignInPlan plan = native_ui::plan_sign_in(
            view, c.settings ? native_ui::Page::Settings : native_ui::Page::Overview, "", "", "");
        EXPECT_EQ(plan.heading_level, c.level)
            << c.settings << "/" << c.profile << "/" << int(c.phase);
    }
}

// The background is a variant that need not hold a plain colour. Falling back to transparent makes
// such a button fail the colour comparison instead of throwing.
ui::Rgba background_of(const ui::Element& e) {
    const auto* color = std::get_if<ui::Rgba>(&e.style.background);
    return color ? *color : ui::kTransparent;
}

TEST_F(SignInTest, ProviderButtonsTakeTheirColoursLogosAndSizes) {
    const resources::AuthProviderLogos& logos = resources::load_auth_provider_logos();
    // The command names the riot provider whatever the kind, so the look under test can come only
    // from the kind and the theme. The 60 is the tab index expected further down.
    const auto button = [&](oauth::Provider kind, bool dark, bool disabled) {
        return native_ui::provider_sign_in_button(
            "p", "Continue", kind, dark, recorder_,
            host::UiCommand::SignInWithProvider{oauth::Provider::riot}, disabled, 60, dark);
    };
    // The logo is a pointer into logos, which lives to the end of the test, so the table holds no
    // copies of the image texts.
    struct Case {
        oauth::Provider kind;
        bool dark;
        ui::Rgba background;
        ui::Rgba border;
        const std::string* logo;
        int weight;
        float size;
    };
    // Google keeps one logo and changes its background and border with the theme. Apple inverts: a
    // black button with the white logo in the light theme, a white button with the black logo in
    // the dark one.
    const Case cases[] = {
        {oauth::Provider::riot, false, ui::theme_color(false, "riotRed"),
         ui::theme_color(false, "riotRed"), &logos.riot_white, 600, 15},
        {oauth::Provider::google, false, ui::rgba(0xffffffff), ui::rgba(0xdadce0ff), &logos.google,
         500, 14},
        {oauth::Provider::google, true, ui::rgba(0x1f1f20ff), ui::rgba(0x5f6368ff), &logos.google,
         500, 14},
        {oauth::Provider::apple, false, ui::rgba(0x000000ff), ui::rgba(0x000000ff),
         &logos.apple_white, 500, 15},
        {oauth::Provider::apple, true, ui::rgba(0xffffffff), ui::rgba(0xffffffff),
         &logos.apple_black, 500, 15},
    };
    for (const Case& c : cases) {
        // Packs kind and theme into one number: the last digit is 1 for dark and 0 for light, and
        // the digits before it are the provider's value.
        SCOPED_TRACE(static_cast<int>(c.kind) * 10 + c.dark);
        const ui::Element b = button(c.kind, c.dark, false);
        EXPECT_EQ(background_of(b), c.background);
        EXPECT_EQ(b.style.border_color, c.border);
        EXPECT_EQ(b.style.text.weight, c.weight);
        EXPECT_EQ(b.style.text.size, ui::px(c.size));
        EXPECT_EQ(b.style.opacity, 1.0f);
        EXPECT_EQ(element_probe::tab_index_of(b), 60);
        const ui::Element& icon = get(b, "p-icon");
        // Must stop the test on failure, because the next line reads the first child.
        ASSERT_EQ(icon.children.size(), 1u);
        EXPECT_EQ(icon.children[0].text, *c.logo);
        // The spacer takes the side opposite the logo, and the layout test below measures the
        // label against both.
        EXPECT_NE(find(b, "p-spacer"), nullptr);
    }
    // Disabling dims the button, takes it out of the tab order and removes its click. The three
    // are checked together because dimming alone would leave it usable.
    const ui::Element disabled = button(oauth::Provider::google, false, true);
    EXPECT_EQ(disabled.style.opacity, 0.62f);
    EXPECT_EQ(element_probe::tab_index_of(disabled), -1);
    EXPECT_FALSE(element_probe::clickable(disabled));
}

// Runs a real layout, since centring and gaps cannot be read from the element tree alone.
TEST_F(SignInTest, AProviderButtonCentresItsLabelClearOfTheLogo) {
    make(root_view_fixture::signed_in_view());
    // Hosts the button alone in place of a whole panel, so the viewport below is the only thing
    // that constrains it. The root must exist by now, hence make before this.
    host_ = std::make_shared<panel_fixture::PanelHost>(
        root_, [](native_ui::NativeUi& r, ui::RenderContext&) {
            return native_ui::provider_sign_in_button(
                "p", "Continue with Google", oauth::Provider::google, false, r.on_command(),
                host::UiCommand::SignInWithProvider{oauth::Provider::riot}, false, 60, false);
        });
    surface_ = std::make_unique<ui::Surface>(host_, clock_);
    // The viewport is set before prepare, so the layout read afterwards is the one for this size.
    surface_->set_viewport({420, 200}, 1);
    surface_->prepare();
    const ui::LayoutTree& tree = surface_->layout();
    const ui::LayoutNode& icon = *tree.find("p-icon");
    const ui::LayoutNode& spacer = *tree.find("p-spacer");
    const ui::LayoutNode& button = *tree.find("p");
    // The label's box: the icon's next sibling.
    const ui::LayoutNode& parent = tree.nodes[static_cast<std::size_t>(icon.parent)];
    // Nodes refer to each other by index into the tree's list. The label has no id, so it is found
    // as the parent's second child; a new element between logo and label would shift this.
    const ui::LayoutNode& label = tree.nodes[static_cast<std::size_t>(parent.children.at(1))];
    // At least 8 units stay free on either side of the label, towards the logo here and towards
    // the spacer next.
    EXPECT_GE(label.bounds.x - icon.bounds.right(), 8.0f);
    EXPECT_GE(spacer.bounds.x - label.bounds.right(), 8.0f);
    // Its box is centred on the button, and so is its text.
    EXPECT_NEAR(label.bounds.x + label.bounds.width / 2, button.bounds.x + button.bounds.width / 2,
                0.5f);
    // The label box holds the text node as its first child, and the alignment is looked up through
    // that node's style index.
    const ui::LayoutNode& words = tree.nodes[static_cast<std::size_t>(label.children.at(0))];
    EXPECT_EQ(tree.text_styles[static_cast<std::size_t>(words.text_style)].align,
              ui::TextAlign::Center);
}

// Clicks the buttons in a real panel and reads back the recorded commands, which ties each id to
// its own provider.
TEST_F(SignInTest, ProviderButtonsSendTheirProviderByte) {
    host::HostViewState view = signed_out();
    view.account.riot_sign_in_available = true;
    view.account.google_sign_in_available = true;
    view.account.apple_sign_in_available = true;
    make(view);
    for (const char* id : {"riot-sign-in", "google-sign-in", "apple-sign-in"}) {
        click(&native_ui::render_sign_in, id);
    }
    // Guards the indexed reads below. One command per click is expected, in click order.
    ASSERT_EQ(sent().size(), 3u);
    const auto provider = [&](std::size_t i) {
        // The get throws if a button sent some other kind of command, which fails the test too.
        return std::get<host::UiCommand::SignInWithProvider>(sent()[i].value).provider;
    };
    EXPECT_EQ(provider(0), oauth::Provider::riot);
    EXPECT_EQ(provider(1), oauth::Provider::google);
    EXPECT_EQ(provider(2), oauth::Provider::apple);

    // Busy: the providers are disabled and send nothing.
    view.account.busy = true;
    // The changed view reaches the panel only through another make.
    make(view);
    // Drops the three earlier commands, so that an empty list afterwards proves the busy click
    // sent nothing.
    sent().clear();
    click(&native_ui::render_sign_in, "riot-sign-in");
    EXPECT_TRUE(sent().empty());
}

}  // namespace sign_in_test
}  // namespace
