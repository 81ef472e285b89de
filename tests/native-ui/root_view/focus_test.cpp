// Keyboard focus and the selectors: the keys on a trigger and in the open
// list, Tab and Shift+Tab through an open list, clicks on triggers and
// options, and what choosing a theme or a language sends.
#include "native-ui/root_view/focus.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "native-ui/kit/window/appearance.hpp"
#include "native-ui/root_view/root_view_fixture.hpp"
#include "native-ui/widgets/controls/controls.hpp"

namespace {
namespace focus_test {

using native_ui::OpenSelector;
using native_ui::Page;
using root_view_fixture::signed_in_view;
using selector::SelectorKind;

// The root view's window with the selectors as the settings page lays them
// out: tab stops around them, and the walking pad's scan button sharing the
// theme trigger's index after it in the tree.
class Window final : public ui::View {
  public:
    // Shares ownership of the root with the fixture, which keeps using it directly to read and set
    // selector state.
    explicit Window(std::shared_ptr<native_ui::NativeUi> root) : root_(std::move(root)) {}
    ui::Element render(ui::RenderContext& cx) override {
        native_ui::NativeUi& r = *root_;
        // The order matters: a row's position is the number used as the highlight and in option
        // ids, so System is 0, Light 1 and Dark 2. The flags are read from the root's state at
        // each render and therefore follow a new choice.
        const std::vector<selector::SelectorOption> theme = {
            {"System", r.state().preferences.theme == host::Theme::System},
            {"Light", r.state().preferences.theme == host::Theme::Light},
            {"Dark", r.state().preferences.theme == host::Theme::Dark}};
        const std::vector<selector::SelectorOption> language = {
            {"English", r.state().preferences.language == resources::Language::English},
            {"Português", r.state().preferences.language == resources::Language::Portuguese},
            {"Tiếng Việt", r.state().preferences.language == resources::Language::Vietnamese}};
        // The id doubles as the label, and the index sets the button's place in the Tab order.
        auto stop = [](const char* id, int index) {
            return native_ui::text_button(id, id, native_ui::ButtonVariant::Secondary, false, index,
                                          false);
        };
        // The page hangs below the element the root renders, so the root's own key and press
        // handling covers it. Its offset leaves the top left corner empty, which a later test uses
        // for a press outside the list.
        return r.render(cx).child(
            ui::div()
                .set_id("stand-in-page")
                .absolute()
                .top(ui::px(60))
                .left(ui::px(20))
                .flex_col()
                .items_start()
                .gap(ui::px(8))
                .child(stop("report", 60))
                .child(selector::render_selectors(r, SelectorKind::Theme, "Theme", theme))
                .child(stop("scan", 70))
                .child(selector::render_selectors(r, SelectorKind::Language, "Language", language))
                .child(stop("submit", 78)));
    }

  private:
    std::shared_ptr<native_ui::NativeUi> root_;
};

class FocusTest : public root_view_fixture::RootSurfaceTest {
  protected:
    // Builds a fresh root, window and surface on each call, so a table row inherits no open list
    // or focus. The recorder is kept, so commands would add up across calls.
    void open_settings(host::HostViewState view) {
        make(std::move(view));
        window_ = std::make_shared<Window>(root_);
        // The surface draws the wrapping window and not the bare root, which alone would lack the
        // surrounding tab stops.
        surface_ = std::make_unique<ui::Surface>(window_, clock_);
        surface_->set_viewport({600, 500}, 1);
        frame();
    }
    // The root view's redraws reach the stand-in window on the next frame.
    void redraw() {
        // The key, click, focus and set_open helpers all end here, so the next lookup by id sees
        // the layout after the change.
        surface_->redraw();
        frame();
    }
    bool key(std::string_view keystroke) {
        // The result is saved before redrawing because it tells whether the key was consumed,
        // which some rows expect to be false.
        const bool handled = surface_->input().key_down({ui::Keystroke::parse(keystroke)});
        redraw();
        return handled;
    }
    void click(std::string_view id) {
        click_at(centre(id));
        redraw();
    }
    void focus(std::string_view id) {
        const ui::LayoutTree& t = surface_->layout();
        std::optional<ui::FocusHandle> handle;
        // Focus handles are looked up by node index, so the id must first be found in the tree. A
        // matching node without a handle does not end the search.
        for (std::size_t i = 0; i < t.nodes.size() && !handle; ++i) {
            if (t.nodes[i].key == id)
                handle = surface_->input().focus_handle_of(static_cast<int>(i));
        }
        // A failed ASSERT in a helper returns from the helper only; the calling test carries on
        // with the focus unchanged.
        ASSERT_TRUE(handle.has_value()) << id;
        surface_->input().focus(*handle);
        redraw();
    }
    // The id of the focused element: "list" for the open list.
    std::string focused() {
        const auto f = surface_->input().focused();
        if (!f)
            return "";
        // The open list is recognised by the handle the root keeps for it, before the search by
        // node, so tests can name it without knowing its id.
        if (*f == root().selectors().list_focus)
            return "list";
        const ui::LayoutTree& t = surface_->layout();
        for (std::size_t i = 0; i < t.nodes.size(); ++i) {
            if (const auto h = surface_->input().focus_handle_of(static_cast<int>(i));
                h && *h == *f)
                return t.nodes[i].key;
        }
        // Something has the focus but no node in the current layout owns it, which is kept apart
        // from the empty string for no focus at all.
        return "?";
    }
    void set_open(std::optional<OpenSelector> open) {
        root().set_open_selector(open);
        redraw();
    }
    std::vector<host::UiCommand>& sent() { return recorder_->sent; }

    std::shared_ptr<Window> window_;
};

host::HostViewState with_theme(host::Theme theme) {
    host::HostViewState view = signed_in_view();
    view.preferences.theme = theme;
    return view;
}

TEST_F(FocusTest, KeysOnATrigger) {
    struct Case {
        const char* name;
        // Indexes selector::kThemeOptions, so it sets both the current theme and the row from
        // which the arrow keys count.
        std::uint8_t theme;                // the option row of the current theme
        std::optional<OpenSelector> open;  // before the key, focus on the theme trigger
        const char* key;
        bool consumed;
        std::optional<OpenSelector> after;
        const char* focus;
    };
    const auto theme = [](std::uint8_t i) { return OpenSelector{SelectorKind::Theme, i}; };
    // On a closed list the arrows step from the current choice and wrap over three rows: down from
    // 2 gives 0, up from 0 gives 2. With the language list open at 2, down on the theme trigger
    // gives 1, counted from the current theme 0 and not from the other list's highlight.
    const std::vector<Case> cases = {
        {"down from Dark highlights System", 2, std::nullopt, "down", true, theme(0), "list"},
        {"up from System highlights Dark", 0, std::nullopt, "up", true, theme(2), "list"},
        {"home", 1, std::nullopt, "home", true, theme(0), "list"},
        {"end", 1, std::nullopt, "end", true, theme(2), "list"},
        {"enter opens at the choice", 1, std::nullopt, "enter", true, theme(1), "list"},
        {"space opens at the choice", 2, std::nullopt, "space", true, theme(2), "list"},
        {"enter on the open trigger closes", 1, theme(0), "enter", true, std::nullopt,
         "theme-selector"},
        {"down with the other list open", 0, OpenSelector{SelectorKind::Language, 2}, "down", true,
         theme(1), "list"},
        {"escape while open", 0, theme(1), "escape", true, std::nullopt, "theme-selector"},
        {"escape while closed is not consumed", 0, std::nullopt, "escape", false, std::nullopt,
         "theme-selector"},
        {"another key", 0, std::nullopt, "a", false, std::nullopt, "theme-selector"},
        {"modifiers are ignored", 2, std::nullopt, "ctrl-down", true, theme(0), "list"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        open_settings(with_theme(selector::kThemeOptions[c.theme]));
        set_open(c.open);
        // The trigger is focused last, after any list has been opened, so the key goes to the
        // trigger and not to the list.
        focus("theme-selector");
        EXPECT_EQ(key(c.key), c.consumed);
        const auto& open = root().open_selector();
        ASSERT_EQ(open.has_value(), c.after.has_value());
        if (open) {
            EXPECT_EQ(open->kind, c.after->kind);
            EXPECT_EQ(open->highlighted, c.after->highlighted);
        }
        EXPECT_EQ(focused(), c.focus);
        // Opening, closing and moving the highlight are local to the root; the host hears only of
        // a choice.
        EXPECT_TRUE(sent().empty());
    }
}

TEST_F(FocusTest, KeysInTheOpenList) {
    struct Case {
        const char* name;
        std::uint8_t highlighted;
        const char* key;
        std::optional<std::uint8_t> after;  // none: closed
        const char* focus;
    };
    // The current theme is Light, row 1, so the enter and space rows pick what is already set: the
    // list closes and no command follows. Escape also returns to the trigger, but Tab closes the
    // list and moves on to the next stop.
    const std::vector<Case> cases = {
        {"up wraps", 0, "up", 2, "list"},
        {"down wraps", 2, "down", 0, "list"},
        {"control and home", 2, "ctrl-home", 0, "list"},
        {"end", 0, "end", 2, "list"},
        {"escape", 1, "escape", std::nullopt, "theme-selector"},
        {"enter chooses", 1, "enter", std::nullopt, "theme-selector"},
        {"space chooses", 1, "space", std::nullopt, "theme-selector"},
        {"tab", 1, "tab", std::nullopt, "scan"},
        {"a plain letter", 1, "x", 1, "list"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        open_settings(with_theme(host::Theme::Light));
        click("theme-selector");
        ASSERT_EQ(focused(), "list");
        // The click opened the list at Light and gave it the focus. Only the highlight is replaced
        // here, so each row starts where its table entry says.
        root().set_open_selector(OpenSelector{SelectorKind::Theme, c.highlighted});
        redraw();
        key(c.key);
        const auto& open = root().open_selector();
        ASSERT_EQ(open.has_value(), c.after.has_value());
        if (open) {
            EXPECT_EQ(open->highlighted, *c.after);
        }
        EXPECT_EQ(focused(), c.focus);
        EXPECT_TRUE(sent().empty()) << "the current choice sends nothing";
    }
}

TEST_F(FocusTest, TabLeavesAnOpenListThroughItsTrigger) {
    struct Case {
        const char* name;
        SelectorKind kind;
        // When set, the focus is moved to this element after the list opens, so the key is handled
        // outside the list.
        const char* focus_before;  // nullptr: the list keeps the focus
        const char* key;
        const char* focus;
    };
    // Each move counts from the list's trigger, not from where the focus was. Tab from "submit"
    // with the theme list open reaches "scan", the stop after the theme trigger, and Shift+Tab
    // from "report" with the language list open also reaches "scan", the stop before the language
    // trigger.
    const std::vector<Case> cases = {
        {"shift-tab in the language list", SelectorKind::Language, nullptr, "shift-tab", "scan"},
        {"tab in the language list", SelectorKind::Language, nullptr, "tab", "submit"},
        {"tab in the theme list: the tie goes by tree order", SelectorKind::Theme, nullptr, "tab",
         "scan"},
        {"shift-tab in the theme list", SelectorKind::Theme, nullptr, "shift-tab", "report"},
        // Focus moved elsewhere while the list stayed open: the root's own
        // Tab closes the list into its trigger and moves on from there.
        {"tab from elsewhere", SelectorKind::Theme, "submit", "tab", "scan"},
        {"shift-tab from elsewhere", SelectorKind::Language, "report", "shift-tab", "scan"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        open_settings(with_theme(host::Theme::System));
        click(selector::trigger_id(c.kind));
        ASSERT_EQ(focused(), "list");
        if (c.focus_before != nullptr)
            focus(c.focus_before);
        EXPECT_TRUE(key(c.key));
        EXPECT_FALSE(root().open_selector().has_value());
        EXPECT_EQ(focused(), c.focus);
    }
}

TEST_F(FocusTest, TriggerClicksToggleAndAnOptionClickChooses) {
    open_settings(with_theme(host::Theme::Dark));
    click("theme-selector");
    ASSERT_TRUE(root().open_selector().has_value());
    // The list opens with the current choice highlighted, and Dark is row 2.
    EXPECT_EQ(root().open_selector()->highlighted, 2);
    EXPECT_TRUE(has("preference-options"));
    // The press on the trigger is not an outside press: the click closes the
    // list once instead of reopening it.
    click("theme-selector");
    EXPECT_FALSE(root().open_selector().has_value());
    click("language-selector");
    ASSERT_TRUE(root().open_selector().has_value());
    EXPECT_EQ(root().open_selector()->kind, SelectorKind::Language);
    // One click is enough to switch: the language list closes and the theme list opens, without a
    // first click spent on closing.
    click("theme-selector");  // straight to the other list
    EXPECT_EQ(root().open_selector()->kind, SelectorKind::Theme);

    // A press on nothing that takes focus closes the list into its trigger.
    click_at({1, 1});
    EXPECT_FALSE(root().open_selector().has_value());
    EXPECT_EQ(focused(), "theme-selector");
    click("theme-selector");
    ASSERT_TRUE(root().open_selector().has_value());

    // Row 1 is Light while Dark is set, so this is a real change and must send a command.
    click("selector-Theme-1");
    EXPECT_FALSE(root().open_selector().has_value());
    EXPECT_EQ(focused(), "theme-selector");
    // This is the only command of the whole test; the toggling, the switch between lists and the
    // outside press sent none.
    ASSERT_EQ(sent().size(), 1u);
    EXPECT_EQ(std::get<host::UiCommand::SetTheme>(sent()[0].value).choice, host::Theme::Light);
}

TEST_F(FocusTest, ChoosingSendsTheChoiceWithTheNextThemeSequence) {
    host::HostViewState view = with_theme(host::Theme::System);
    view.preferences.theme_sequence = 7;
    view.preferences.language = resources::Language::English;
    open_settings(view);
    // The root's own count is deliberately lower than the host's. Counting from 3 would give 4, a
    // number the host's record has already passed.
    root().set_theme_sequence(3);
    // With a dark system, the light result below can come only from the explicit choice, and the
    // later return to System has a visible effect.
    appearance_->set(true);  // the system is dark

    // Light: the host's sequence 7 is the highest, so 8.
    click("theme-selector");
    // The list opens at System, row 0, so one step down highlights Light.
    key("down");
    key("enter");
    ASSERT_EQ(sent().size(), 1u);
    const auto& theme = std::get<host::UiCommand::SetTheme>(sent()[0].value);
    EXPECT_EQ(theme.choice, host::Theme::Light);
    EXPECT_EQ(theme.sequence, 8u);
    EXPECT_EQ(root().theme_sequence(), 8u);
    ASSERT_TRUE(root().pending_theme().has_value());
    // The pending theme carries the same number as the command, which ties the local change to the
    // request that was sent.
    EXPECT_EQ(root().pending_theme()->sequence, 8u);
    EXPECT_FALSE(root().pending_theme()->dark);
    // No new host record has been applied, so the root has changed its own state at once instead
    // of waiting for an answer.
    EXPECT_EQ(root().state().preferences.theme, host::Theme::Light);
    EXPECT_FALSE(root().state().preferences.explicit_dark);
    EXPECT_EQ(ui::appearance_override(), std::optional<bool>(false));

    // Back to System: the override goes and the system's dark applies.
    click("theme-selector");
    key("home");
    key("enter");
    ASSERT_EQ(sent().size(), 2u);
    // The root now counts on from its own 8, which has overtaken the host's 7. The next number is
    // one above the higher of the two.
    EXPECT_EQ(std::get<host::UiCommand::SetTheme>(sent()[1].value).sequence, 9u);
    EXPECT_EQ(ui::appearance_override(), std::nullopt);
    EXPECT_TRUE(root().pending_theme()->dark);
    EXPECT_TRUE(root().system_dark());

    // A language goes to the host; the labels wait for its next record.
    click("language-selector");
    key("end");
    key("space");
    ASSERT_EQ(sent().size(), 3u);
    EXPECT_EQ(std::get<host::UiCommand::SetLanguage>(sent()[2].value).language,
              resources::Language::Vietnamese);
    // Unlike the theme, the language is not changed ahead of the host, so the state still says
    // English although Vietnamese was sent.
    EXPECT_EQ(root().state().preferences.language, resources::Language::English);
    EXPECT_EQ(focused(), "language-selector");
}

TEST_F(FocusTest, AnExhaustedThemeSequenceSendsNothing) {
    host::HostViewState view = with_theme(host::Theme::System);
    // One more than the largest 64-bit value would wrap to 0 and rank below all earlier numbers,
    // so no further number can be given out.
    view.preferences.theme_sequence = std::numeric_limits<std::uint64_t>::max();
    open_settings(view);
    click("theme-selector");
    // Dark, row 2, differs from the current System, so the silence below is due to the sequence
    // and not to picking the current choice.
    key("end");
    key("enter");
    EXPECT_TRUE(sent().empty());
    // The theme must not change locally either, or the root would show a choice the host was not
    // told about. The list still closes and hands the focus back as usual.
    EXPECT_EQ(root().state().preferences.theme, host::Theme::System);
    EXPECT_FALSE(root().open_selector().has_value());
    EXPECT_EQ(focused(), "theme-selector");
}

}  // namespace focus_test
}  // namespace
