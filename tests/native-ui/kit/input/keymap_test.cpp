// Keystroke notation, the action registry and the key map's choice among
// bindings of one keystroke (deeper context first, later binding first).
#include "native-ui/kit/input/keymap.hpp"

#include <gtest/gtest.h>

#include "support/ui/actions.hpp"

namespace {
namespace keymap_test {

using walkora_native_ui::Activate;
using walkora_native_ui::FocusNext;
using walkora_text_input::InputRedo;
using walkora_text_input::InputSubmit;

TEST(Keystroke, ParsesTheNotation) {
    struct Case {
        const char* text;
        const char* key;
        ui::Modifiers modifiers;
        const char* written;
    };
    const Case cases[] = {
        {"ctrl-shift-z", "z", {.control = true, .shift = true}, "ctrl-shift-z"},
        {"secondary-q", "q", {.control = true}, "ctrl-q"},  // Ctrl on Linux
        {"shift-tab", "tab", {.shift = true}, "shift-tab"},
        {"cmd-a", "a", {.platform = true}, "cmd-a"},
        {"super-a", "a", {.platform = true}, "cmd-a"},
        {"enter", "enter", {}, "enter"},
        {"space", "space", {}, "space"},
        {"alt-f4", "f4", {.alt = true}, "alt-f4"},
        {"ctrl--", "-", {.control = true}, "ctrl--"},
        {"-", "-", {}, "-"},
        {"ctrl-backspace", "backspace", {.control = true}, "ctrl-backspace"},
        {"ctrl-shift-right", "right", {.control = true, .shift = true}, "ctrl-shift-right"},
        {"é", "é", {}, "é"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const ui::Keystroke k = ui::Keystroke::parse(c.text);
        EXPECT_EQ(k.key, c.key);
        EXPECT_EQ(k.modifiers, c.modifiers);
        EXPECT_EQ(k.to_string(), c.written);
    }
    // Space types a space; a bare character types itself.
    EXPECT_EQ(ui::Keystroke::parse("space").key_char, " ");
    EXPECT_EQ(ui::Keystroke::parse("a").key_char, "a");
    EXPECT_EQ(ui::Keystroke::parse("ctrl-a").key_char, "");
}

TEST(Keystroke, RefusesWhatDoesNotParse) {
    for (const char* text : {"", "ctrl-", "hyper-a", "ctrl-ctrl-a", "A", "shift-A", "f25", "f0",
                             "enter-ctrl", "ctrl--a", "tab ", "ctrl-shift-"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(ui::Keystroke::try_parse(text).has_value());
    }
}

TEST(KeystrokeDeathTest, AnUnparsableBindingStopsTheProgram) {
    EXPECT_DEATH(ui::KeyBinding("ctrl-shfit-z", Activate{}),
                 "unparsable keystroke \"ctrl-shfit-z\"");
}

TEST(Actions, AreBuiltByNameAndComparedByKind) {
    ui::register_actions<Activate, FocusNext>();
    auto built = ui::build_action("walkora_native_ui::Activate", R"({"ignored": true})");
    ASSERT_TRUE(built.has_value());
    EXPECT_EQ((*built)->name(), "walkora_native_ui::Activate");
    EXPECT_TRUE(**built == Activate{});
    EXPECT_FALSE(**built == FocusNext{});
    EXPECT_TRUE(*(*built)->clone() == Activate{});

    auto unknown = ui::build_action("walkora_native_ui::Explode");
    ASSERT_FALSE(unknown.has_value());
    EXPECT_EQ(unknown.error(), "No action is registered as walkora_native_ui::Explode.");
}

class KeyMap : public ::testing::Test {
  protected:
    void SetUp() override { ui::clear_key_bindings(); }
    void TearDown() override { ui::clear_key_bindings(); }

    static std::vector<std::string> names(std::string_view keystroke,
                                          std::vector<std::string_view> contexts) {
        std::vector<std::string> out;
        for (const auto& a : ui::actions_for_keystroke(ui::Keystroke::parse(keystroke), contexts))
            out.emplace_back(a->name());
        return out;
    }
};

TEST_F(KeyMap, TheDeeperMatchingContextWins) {
    // As the window installs them: the global bindings first, then the
    // text field's, in two batches.
    ui::bind_keys({{"enter", Activate{}},
                   {"space", Activate{}},
                   {"tab", FocusNext{}},
                   {"enter", InputSubmit{}, "WalkoraTextInput"}});
    ui::bind_keys({{"ctrl-y", InputRedo{}, "WalkoraTextInput"},
                   {"ctrl-shift-z", InputRedo{}, "WalkoraTextInput"}});
    EXPECT_EQ(ui::key_binding_count(), 6u);

    // Outside any field only the global binding matches.
    EXPECT_EQ(names("enter", {"WalkoraNativeUi", ""}),
              (std::vector<std::string>{"walkora_native_ui::Activate"}));
    // Inside a field the field's binding comes first; the global one stays
    // as the fall-back when the field does not handle it.
    EXPECT_EQ(names("enter", {"WalkoraNativeUi", "", "WalkoraTextInput"}),
              (std::vector<std::string>{"walkora_text_input::InputSubmit",
                                        "walkora_native_ui::Activate"}));
    // Even when a context-free binding was added after it.
    ui::bind_keys({{"enter", FocusNext{}}});
    EXPECT_EQ(names("enter", {"WalkoraTextInput"}).front(), "walkora_text_input::InputSubmit");
    // Among context-free bindings the later one wins.
    EXPECT_EQ(names("enter", {""}), (std::vector<std::string>{"walkora_native_ui::FocusNext",
                                                              "walkora_native_ui::Activate"}));
    // Modifiers must match exactly; both redo forms work in a field only.
    EXPECT_TRUE(names("shift-tab", {""}).empty());
    EXPECT_EQ(names("ctrl-shift-z", {"WalkoraTextInput"}),
              (std::vector<std::string>{"walkora_text_input::InputRedo"}));
    EXPECT_EQ(names("ctrl-y", {"WalkoraTextInput"}),
              (std::vector<std::string>{"walkora_text_input::InputRedo"}));
    EXPECT_TRUE(names("ctrl-y", {"WalkoraNativeUi"}).empty());
}

TEST_F(KeyMap, TheTypedTextDoesNotTakePartInMatching) {
    ui::bind_keys({{"shift-a", Activate{}}});
    ui::Keystroke typed = ui::Keystroke::parse("shift-a");
    typed.key_char = "A";
    EXPECT_EQ(ui::actions_for_keystroke(typed, {}).size(), 1u);
}

}  // namespace keymap_test
}  // namespace
