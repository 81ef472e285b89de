// The selectors' triggers and option rows, and the chevron of the icon font.
#include "native-ui/widgets/selector.hpp"

#include <gtest/gtest.h>

#include <QFont>
#include <QFontMetrics>
#include <QRawFont>
#include <optional>
#include <string>
#include <vector>

#include "native-ui/kit/tree/color.hpp"
#include "native-ui/kit/tree/handlers.hpp"
#include "native-ui/resources/resources.hpp"
#include "support/ui/qt_app.hpp"

namespace {
namespace selector_test {

using selector::SelectorKind;
using selector::SelectorOption;

class Owner final : public selector::SelectorOwner {
  public:
    selector::SelectorState& selector_state() override { return state; }
    bool dark() const override { return is_dark; }
    std::optional<SelectorKind> open_kind() const override { return open; }
    void toggle_selector(SelectorKind kind, ui::EventContext&) override { toggled.push_back(kind); }
    void selector_key_down(SelectorKind, const ui::KeyDownEvent&, ui::EventContext&) override {}
    void choose_selector_option(SelectorKind kind, std::size_t index, ui::EventContext&) override {
        chosen.emplace_back(kind, index);
    }
    ui::Element render(ui::RenderContext&) override { return ui::div(); }

    selector::SelectorState state = selector::SelectorState::create();
    bool is_dark = false;
    // Empty means that no selector is open, the state in which the triggers are rendered here.
    std::optional<SelectorKind> open;
    std::vector<SelectorKind> toggled;
    std::vector<std::pair<SelectorKind, std::size_t>> chosen;
};

// Depth-first search that tests the element before its children and returns the first match, or
// null if there is none. The pointer leads into the given tree and is valid only while that tree
// lives.
const ui::Element* find(const ui::Element& e, const std::string& id) {
    if (e.id == id) {
        return &e;
    }
    for (const ui::Element& child : e.children) {
        if (const ui::Element* found = find(child, id)) {
            return found;
        }
    }
    return nullptr;
}

// Glyphs are text elements too, so a trigger's text ends with its chevron.
std::string text_of(const ui::Element& e) {
    std::string out = e.kind == ui::Element::Kind::Text ? e.text : "";
    for (const ui::Element& child : e.children) {
        out += text_of(child);
    }
    return out;
}

class SelectorTest : public ::testing::Test {
  protected:
    SelectorTest() {
        test_support::ensure_qt_app();
        resources::install_theme_lookup();
    }
    // The test framework builds a new fixture for each test, so focus handles and recorded calls
    // do not carry over.
    std::shared_ptr<Owner> owner = std::make_shared<Owner>();
};

TEST_F(SelectorTest, TriggersShowTheSelectedLabelAndKeepTabOrder) {
    const std::vector<SelectorOption> themes = {
        {"System", false}, {"Light", false}, {"Dark", true}};
    const ui::Element theme =
        selector::render_selectors(*owner, SelectorKind::Theme, "Theme", themes);
    const ui::Element language =
        selector::render_selectors(*owner, SelectorKind::Language, "Language",
                                   std::vector<SelectorOption>{{"English", false}});

    EXPECT_EQ(theme.id, "theme-selector");
    EXPECT_EQ(language.id, "language-selector");
    EXPECT_EQ(theme.handlers->tab_index, 70);
    EXPECT_EQ(language.handlers->tab_index, 73);
    EXPECT_EQ(owner->state.theme_focus.tab_index(), 70);
    EXPECT_EQ(owner->state.language_focus.tab_index(), 73);
    EXPECT_TRUE(owner->state.theme_focus.tab_stop());
    // The list's own handle is no Tab stop, so Tab moves between the triggers without landing on
    // it.
    EXPECT_FALSE(owner->state.list_focus.tab_stop());
    EXPECT_EQ(theme.handlers->accessibility->label, "Theme");
    // The cell is shared, not copied: bounds recorded for the drawn trigger are then visible
    // through the owner's state.
    EXPECT_EQ(theme.bounds_cell, owner->state.theme_bounds);

    // U+F232 lies in Unicode's private use area, so it has a meaning only in the icon font; hence
    // the check of the family below.
    const std::string chevron = ui::glyph_text(0xF232);
    EXPECT_EQ(text_of(theme), "Dark" + chevron);
    // Nothing selected: an empty label, but the chevron and the width stay.
    EXPECT_EQ(text_of(language), chevron);
    // Ends the test if the chevron is absent, because its style is read through the same lookup
    // below.
    ASSERT_NE(find(language, "language-selector-chevron"), nullptr);
    EXPECT_EQ(language.style.min_width, ui::px(128));
    EXPECT_EQ(find(language, "language-selector-chevron")->style.text.family, "Ionicons");
}

TEST_F(SelectorTest, OptionRowsColourByHighlightAndSelection) {
    struct Case {
        bool dark, selected, highlighted;
        const char* text;
        std::optional<const char*> border;  // highlighted rows only
    };
    // Selection alone sets the text colour, and only in the dark theme: a selected row is "tint"
    // there but plain "text" in the light one. Highlighting adds the border and background. The
    // second and third rows differ in selection only, and neither gets a border.
    const std::vector<Case> cases = {
        {true, true, true, "tint", "tint"},         {true, false, false, "text", std::nullopt},
        {true, true, false, "tint", std::nullopt},  {false, false, true, "text", "textDim"},
        {false, true, false, "text", std::nullopt},
    };
    for (const auto& c : cases) {
        const ui::Element row = selector::render_options(
            *owner, SelectorKind::Language, 2, {"Tiếng Việt", c.selected}, c.highlighted, c.dark);
        EXPECT_EQ(row.id, "selector-Language-2");
        EXPECT_EQ(row.style.text.color, ui::theme_color(c.dark, c.text));
        // A screen reader is on the row the keys are on, not on the choice.
        EXPECT_EQ(row.handlers->accessibility->selected, c.highlighted);
        if (c.border) {
            EXPECT_EQ(row.style.border_color, ui::theme_color(c.dark, *c.border));
            // The background is a variant, so the colour alternative is confirmed before std::get
            // reads it.
            ASSERT_TRUE(std::holds_alternative<ui::Rgba>(row.style.background));
            EXPECT_EQ(std::get<ui::Rgba>(row.style.background),
                      ui::theme_color(c.dark, "surfaceOverlay"));
        } else {
            EXPECT_EQ(row.style.border.top, 0.0f);
        }
    }
    EXPECT_EQ(
        selector::render_options(*owner, SelectorKind::Theme, 0, {"System", false}, false, false)
            .id,
        "selector-Theme-0");
}

TEST(IconFont, MapsTheChevron) {
    test_support::ensure_qt_app();
    // Registration comes before the font is built; without it Qt could not find the family and
    // would substitute another.
    ASSERT_TRUE(resources::register_embedded_fonts());
    // The family name is passed with its length, so the conversion does not depend on a
    // terminating zero.
    QFont font(QString::fromUtf8(resources::kIconFontFamily.data(),
                                 static_cast<qsizetype>(resources::kIconFontFamily.size())));
    const QRawFont raw = QRawFont::fromFont(font);
    // Qt substitutes a missing family silently. Checking the name of the resolved font makes sure
    // that the glyph test below asks the icon font and not a fallback.
    EXPECT_EQ(raw.familyName(), "Ionicons");
    EXPECT_TRUE(raw.supportsCharacter(char32_t(selector::kChevronCodePoint)));
}

}  // namespace selector_test
}  // namespace
