// The UI's start-up: the 32 key bindings in their two batches and what
// they resolve to inside and outside a text field, the embedded fonts (the
// icon font's check glyph included), and the main window opened with its
// options, its placement and the title-bar fallback.
#include "native-ui/window/startup.hpp"

#include <gtest/gtest.h>

#include <QFontDatabase>
#include <QRawFont>
#include <QWidget>
#include <string>
#include <vector>

#include "native-ui/input/actions.hpp"
#include "native-ui/kit/input/keymap.hpp"
#include "native-ui/resources/resources.hpp"
#include "native-ui/root_view/root_view_fixture.hpp"
#include "native-ui/window/main_window.hpp"
#include "support/ui/paint_surface.hpp"

namespace {
namespace startup_test {

struct Row {
    // Parsed before it is compared, so the spelling here need not be the one a keystroke prints.
    const char* keys;
    // The full action name with its namespace, as name() returns it.
    const char* action;
    bool field;  // bound in the text field's context
};

// The bindings, in the order they are installed.
const Row kBindings[] = {
    {"tab", "walkora_native_ui::FocusNext", false},
    {"shift-tab", "walkora_native_ui::FocusPrevious", false},
    {"enter", "walkora_native_ui::Activate", false},
    {"space", "walkora_native_ui::Activate", false},
    {"enter", "walkora_text_input::InputSubmit", true},
    {"backspace", "walkora_text_input::InputBackspace", true},
    {"delete", "walkora_text_input::InputDelete", true},
    {"left", "walkora_text_input::InputLeft", true},
    {"right", "walkora_text_input::InputRight", true},
    {"shift-left", "walkora_text_input::InputSelectLeft", true},
    {"shift-right", "walkora_text_input::InputSelectRight", true},
    {"home", "walkora_text_input::InputHome", true},
    {"end", "walkora_text_input::InputEnd", true},
    {"shift-home", "walkora_text_input::InputSelectHome", true},
    {"shift-end", "walkora_text_input::InputSelectEnd", true},
    {"cmd-a", "walkora_text_input::InputSelectAll", true},
    {"ctrl-a", "walkora_text_input::InputSelectAll", true},
    {"cmd-c", "walkora_text_input::InputCopy", true},
    {"ctrl-c", "walkora_text_input::InputCopy", true},
    {"cmd-x", "walkora_text_input::InputCut", true},
    {"ctrl-x", "walkora_text_input::InputCut", true},
    {"cmd-v", "walkora_text_input::InputPaste", true},
    {"ctrl-v", "walkora_text_input::InputPaste", true},
    {"ctrl-z", "walkora_text_input::InputUndo", true},
    {"ctrl-y", "walkora_text_input::InputRedo", true},
    {"ctrl-shift-z", "walkora_text_input::InputRedo", true},
    {"ctrl-left", "walkora_text_input::InputWordLeft", true},
    {"ctrl-right", "walkora_text_input::InputWordRight", true},
    {"ctrl-shift-left", "walkora_text_input::InputSelectWordLeft", true},
    {"ctrl-shift-right", "walkora_text_input::InputSelectWordRight", true},
    {"ctrl-backspace", "walkora_text_input::InputDeleteWordBackward", true},
    {"ctrl-delete", "walkora_text_input::InputDeleteWordForward", true},
};

// The order is part of what is checked: the first batch is rows 1 to 23, up to "ctrl-v", and the
// second is rows 24 to 32, from "ctrl-z" on. A new binding needs its row at the same place and the
// right one of the two sizes raised.
TEST(StartupBindings, ThirtyTwoBindingsInTwoBatchesInTableOrder) {
    const native_ui::KeyBindingBatches batches = native_ui::key_binding_batches();
    // The sizes are asserted first, as the loop below uses its index for kBindings and must not
    // run past the table.
    ASSERT_EQ(batches.first.size(), 23u);
    ASSERT_EQ(batches.second.size(), 9u);
    // Points into the two batches, which outlive it, so that both can be walked with one running
    // index.
    std::vector<const ui::KeyBinding*> all;
    for (const auto& b : batches.first) all.push_back(&b);
    for (const auto& b : batches.second) all.push_back(&b);
    for (std::size_t i = 0; i < all.size(); ++i) {
        // Counted from 1, so a failure names the row as one counts it in the table.
        SCOPED_TRACE(i + 1);
        const Row& row = kBindings[i];
        EXPECT_EQ(all[i]->keystroke.to_string(), ui::Keystroke::parse(row.keys).to_string());
        EXPECT_EQ(all[i]->action->name(), row.action);
        // A binding of the text field carries the field's context; the others carry none and so
        // hold everywhere.
        EXPECT_EQ(all[i]->context, row.field
                                       ? std::optional<std::string>(std::string(input::kKeyContext))
                                       : std::nullopt);
    }
}

// Installs both batches and asks which action comes first for a key, given the contexts from the
// outermost to the innermost.
TEST(StartupBindings, TheFieldsBindingsWinInsideAFieldAndFocusMovesEverywhere) {
    // The bindings are shared by the whole process, so whatever an earlier test installed has to
    // go first.
    ui::clear_key_bindings();
    native_ui::KeyBindingBatches batches = native_ui::key_binding_batches();
    // The batches go in one after the other in their own order, and are moved, so they must not be
    // read after this.
    ui::bind_keys(std::move(batches.first));
    ui::bind_keys(std::move(batches.second));

    const std::string_view outside[] = {"WalkoraNativeUi"};
    // The field's own context comes last, as the innermost level of the path.
    const std::string_view inside[] = {"WalkoraNativeUi", "", input::kKeyContext};
    // Gives the name of the first action found, the one that takes precedence, or an empty name
    // when no binding fits the path.
    const auto best = [](std::string_view keys, std::span<const std::string_view> path) {
        const auto found = ui::actions_for_keystroke(ui::Keystroke::parse(keys), path);
        return found.empty() ? std::string() : std::string(found.front()->name());
    };
    struct Case {
        const char* keys;
        bool in_field;
        const char* action;
    };
    // Inside a field both bindings of "enter" fit, and InputSubmit must come before Activate.
    // "tab" has no binding of the field's own, so FocusNext is found there too. "ctrl-z" is bound
    // in the field alone, so outside it nothing is found.
    const Case cases[] = {
        {"enter", true, "walkora_text_input::InputSubmit"},
        {"enter", false, "walkora_native_ui::Activate"},
        {"space", false, "walkora_native_ui::Activate"},
        {"tab", true, "walkora_native_ui::FocusNext"},
        {"shift-tab", true, "walkora_native_ui::FocusPrevious"},
        {"ctrl-y", true, "walkora_text_input::InputRedo"},
        {"ctrl-shift-z", true, "walkora_text_input::InputRedo"},
        {"cmd-v", true, "walkora_text_input::InputPaste"},
        {"ctrl-v", true, "walkora_text_input::InputPaste"},
        {"ctrl-z", false, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(best(c.keys, c.in_field ? std::span<const std::string_view>(inside)
                                          : std::span<const std::string_view>(outside)),
                  c.action)
            << c.keys << (c.in_field ? " in a field" : "");
    }
    // Leaves no bindings behind for the tests that follow in this process.
    ui::clear_key_bindings();
}

// Opens real main windows from one common set of options and counts how often the caption is asked
// for; a test changes what it needs before it opens the window.
class StartupWindowTest : public root_view_fixture::RootViewTest {
  protected:
    void SetUp() override {
        RootViewTest::SetUp();
        // Comes after the base set-up, in addition to what that prepares for the root view.
        resources::install_theme_lookup();
    }
    void TearDown() override {
        // The windows go before the base fixture is taken down, because their options hold the
        // fixture's recorder and a callback that points back to this test.
        native_ui::destroy_all_windows();
        RootViewTest::TearDown();
    }
    // A signed-in window without a placement; tests that need one, or another caption installer,
    // set it on the returned copy.
    native_ui::MainWindowOptions options(ui::TitleBarMode mode) {
        native_ui::MainWindowOptions o;
        o.state = root_view_fixture::signed_in_view();
        o.on_command = recorder_;
        o.app_id = "com.walkora.desktop";
        o.title = "Walkora";
        o.title_bar = mode;
        // Captures this, so the answer is read when the window opens and not when the options are
        // made: accept_caption has to be set before the call to open_main_window.
        o.install_caption = [this](ui::Window&, native_ui::NativeUi&) {
            ++caption_installs;
            return accept_caption;
        };
        return o;
    }
    // Raised on each call of the installer, refused ones included.
    int caption_installs = 0;
    // What the installer answers; false stands for a system that does not take the custom caption.
    bool accept_caption = true;
};

// Checks the icon font in three steps: the family is registered, the font's own data has the
// character, and drawing it by family name leaves dark pixels.
TEST_F(StartupWindowTest, FontsRegisterAndTheIconFontHasTheCheckGlyph) {
    ASSERT_TRUE(resources::register_embedded_fonts());
    const QStringList families = QFontDatabase::families();
    for (const char* family : {"Bebas Neue", "Outfit", "Ionicons"}) {
        EXPECT_TRUE(families.contains(QString::fromUtf8(family))) << family;
    }
    const auto fonts = resources::embedded_fonts();
    ASSERT_EQ(fonts.size(), 8u);
    // Taken by position: the icon font has to stay last in the list, which the family name checked
    // below confirms.
    const auto& ionicons = fonts.back();
    // fromRawData does not copy, so the font bytes must stay in place while raw is used. This
    // reads the embedded data directly, without going through the font database.
    const QRawFont raw(QByteArray::fromRawData(reinterpret_cast<const char*>(ionicons.data()),
                                               static_cast<qsizetype>(ionicons.size())),
                       18);
    ASSERT_TRUE(raw.isValid());
    EXPECT_EQ(raw.familyName(), "Ionicons");
    // A font without the character would still load, and a fallback font or an empty box could
    // then be drawn in its place.
    EXPECT_TRUE(raw.supportsCharacter(char32_t{0xF518}));

    // Drawn in the family the check button names, the glyph leaves ink.
    const QImage painted = test_support::paint_tree(
        [] {
            return ui::div().size_full().child(ui::text(ui::glyph_text(0xF518))
                                                   .font_family("Ionicons")
                                                   .text_size(ui::px(18))
                                                   .text_color(ui::kBlack));
        },
        {28, 28});
    // Counts the pixels darker than mid-grey; each comparison adds 0 or 1. The text is black, so
    // these are the strokes of the glyph.
    int ink = 0;
    for (int y = 0; y < painted.height(); ++y) {
        for (int x = 0; x < painted.width(); ++x) ink += qGray(painted.pixel(x, y)) < 128;
    }
    // A low bar on purpose of a thin glyph: more than 10 dark pixels out of 28 x 28, which a blank
    // picture does not reach.
    EXPECT_GT(ink, 10);
}

// No placement is given here, so the window has to open at its own default size, which is the
// minimum as well.
TEST_F(StartupWindowTest, OpensCentredAtTheMinimumWithTheCustomCaption) {
    auto opened = native_ui::open_main_window(options(ui::TitleBarMode::Custom));
    ASSERT_TRUE(opened) << opened.error();
    native_ui::MainWindow* window = opened->get();
    ASSERT_NE(window, nullptr);
    // One window asks for its caption once; a second call would put the filter in twice.
    EXPECT_EQ(caption_installs, 1);
    EXPECT_EQ(window->root->title_bar_mode(), ui::TitleBarMode::Custom);
    EXPECT_EQ(window->window->title_bar(), ui::TitleBarMode::Custom);
    const ui::Placement placement = window->window->placement();
    EXPECT_EQ(placement.state, ui::WindowState::Windowed);
    EXPECT_EQ(placement.bounds.width, 420);
    EXPECT_EQ(placement.bounds.height, 500);
    // Asks for less than the minimum: the content must stay at 420 x 500 instead of becoming 200 x
    // 200.
    window->window->widget()->resize(200, 200);
    EXPECT_EQ(window->window->content_size(), (ui::Size{420, 500}));
    // The state given in the options reaches the root view unchanged.
    EXPECT_EQ(window->root->state(), root_view_fixture::signed_in_view());
}

TEST_F(StartupWindowTest, ARememberedMaximizedPlacementKeepsItsRestoreBounds) {
    native_ui::MainWindowOptions o = options(ui::TitleBarMode::Custom);
    // The bounds are laid out from the display's available area, so they lie on a real screen: an
    // area that starts at 0, 0 gives 30, 20 with a size of 460 x 540.
    const ui::Rect area = ui::displays().front().available;
    const ui::Rect bounds{area.x + 30, area.y + 20, 460, 540};
    o.placement = ui::Placement{ui::displays().front().id, ui::WindowState::Maximized, bounds};
    auto opened = native_ui::open_main_window(std::move(o));
    ASSERT_TRUE(opened);
    ui::Window& window = *opened->get()->window;
    // A window system may maximize only after the call has returned, so the state is waited for
    // and not read once.
    EXPECT_TRUE(
        test_support::wait_until([&] { return window.state() == ui::WindowState::Maximized; }));
    // While the window is maximized its placement must still give the bounds to go back to, not
    // the size it fills now; saving the latter would lose the user's own size.
    EXPECT_EQ(window.placement().bounds, bounds);
}

TEST_F(StartupWindowTest, TheSystemTitleBarWhenAskedOrWhenTheCaptionIsRefused) {
    auto system = native_ui::open_main_window(options(ui::TitleBarMode::System));
    ASSERT_TRUE(system);
    EXPECT_EQ(caption_installs, 0);  // no caption filter on the system title bar
    EXPECT_EQ(system->get()->root->title_bar_mode(), ui::TitleBarMode::System);
    EXPECT_EQ(system->get()->window->title_bar(), ui::TitleBarMode::System);

    // Set between the two openings: the first window did not ask at all, so the count of 1 below
    // comes from the second alone.
    accept_caption = false;
    auto refused = native_ui::open_main_window(options(ui::TitleBarMode::Custom));
    ASSERT_TRUE(refused);
    EXPECT_EQ(caption_installs, 1);
    // The caller compares and replaces this window by one with the system's.
    EXPECT_EQ(refused->get()->root->title_bar_mode(), ui::TitleBarMode::System);
}

// With no installer in the options, the window has to find the filter by itself and keep the
// custom title bar.
TEST_F(StartupWindowTest, TheProgramsCaptionFilterIsTakenByTheFramelessWindow) {
    native_ui::MainWindowOptions o = options(ui::TitleBarMode::Custom);
    o.install_caption = nullptr;  // the program's own filter
    auto opened = native_ui::open_main_window(std::move(o));
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->get()->root->title_bar_mode(), ui::TitleBarMode::Custom);
}

// Texts held outside the drawn page, the window menu's labels and the placeholders of two fields,
// have to be replaced when a new state brings another language.
TEST_F(StartupWindowTest, TheWindowMenuAndTheFieldsFollowALanguageSwitch) {
    native_ui::MainWindowOptions o = options(ui::TitleBarMode::Custom);
    o.install_caption = nullptr;
    auto opened = native_ui::open_main_window(std::move(o));
    ASSERT_TRUE(opened);
    native_ui::MainWindow& main = *opened->get();
    // Looks up the expected word in the same resources as the program, so a reworded translation
    // does not break this test.
    const auto word = [](resources::Language language, const char* key) {
        return resources::localize(language, key).for_view();
    };
    // English last, so a switch back is seen too.
    for (resources::Language language :
         {resources::Language::Portuguese, resources::Language::Vietnamese,
          resources::Language::English}) {
        SCOPED_TRACE(static_cast<int>(language));
        // A copy of the state in force with just the language changed, so no other difference can
        // be the reason for new labels.
        host::HostViewState view = main.root->state();
        view.preferences.language = language;
        main.root->apply_state(view);
        // Read directly after apply_state, with no frame drawn in between: the labels have to
        // follow the state itself.
        const ui::WindowMenuLabels labels = main.window->window_menu_labels();
        EXPECT_EQ(labels.restore, word(language, "native.restoreWindow"));
        EXPECT_EQ(labels.move, word(language, "native.moveWindow"));
        EXPECT_EQ(labels.size, word(language, "native.sizeWindow"));
        EXPECT_EQ(labels.minimize, word(language, "native.minimizeWindow"));
        EXPECT_EQ(labels.maximize, word(language, "native.maximizeWindow"));
        EXPECT_EQ(labels.close, word(language, "native.closeWindow"));
        EXPECT_EQ(main.root->report_field().placeholder(),
                  word(language, "native.reportProblemPlaceholder"));
        EXPECT_EQ(main.root->browser_code_field().placeholder(),
                  word(language, "native.browserCode"));
    }
    // The loop compares words from one source with each other and would pass if each language gave
    // English. These two lines make sure that the translations do differ.
    EXPECT_NE(word(resources::Language::Portuguese, "native.moveWindow"), "Move");
    EXPECT_NE(word(resources::Language::Vietnamese, "native.sizeWindow"), "Size");
}

}  // namespace startup_test
}  // namespace
