// The editing actions of a text field as actions of the UI kit, in the
// namespace "walkora_text_input", and their key bindings, active only inside
// the key context "WalkoraTextInput" that a field's element declares. The
// action kinds are registered once at program start; the root view's
// start-up adds the bindings in two batches. UI thread only.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>
#include <vector>

#include "native-ui/input/editing.hpp"
#include "native-ui/kit/input/action.hpp"
#include "native-ui/kit/input/keymap.hpp"

namespace walkora_text_input {
WALKORA_UI_ACTION(walkora_text_input, InputLeft)
WALKORA_UI_ACTION(walkora_text_input, InputRight)
WALKORA_UI_ACTION(walkora_text_input, InputWordLeft)
WALKORA_UI_ACTION(walkora_text_input, InputWordRight)
WALKORA_UI_ACTION(walkora_text_input, InputHome)
WALKORA_UI_ACTION(walkora_text_input, InputEnd)
WALKORA_UI_ACTION(walkora_text_input, InputSelectLeft)
WALKORA_UI_ACTION(walkora_text_input, InputSelectRight)
WALKORA_UI_ACTION(walkora_text_input, InputSelectWordLeft)
WALKORA_UI_ACTION(walkora_text_input, InputSelectWordRight)
WALKORA_UI_ACTION(walkora_text_input, InputSelectHome)
WALKORA_UI_ACTION(walkora_text_input, InputSelectEnd)
WALKORA_UI_ACTION(walkora_text_input, InputSelectAll)
WALKORA_UI_ACTION(walkora_text_input, InputBackspace)
WALKORA_UI_ACTION(walkora_text_input, InputDelete)
WALKORA_UI_ACTION(walkora_text_input, InputDeleteWordBackward)
WALKORA_UI_ACTION(walkora_text_input, InputDeleteWordForward)
WALKORA_UI_ACTION(walkora_text_input, InputCopy)
WALKORA_UI_ACTION(walkora_text_input, InputCut)
WALKORA_UI_ACTION(walkora_text_input, InputPaste)
WALKORA_UI_ACTION(walkora_text_input, InputUndo)
WALKORA_UI_ACTION(walkora_text_input, InputRedo)
WALKORA_UI_ACTION(walkora_text_input, InputSubmit)
}  // namespace walkora_text_input

namespace input {

inline constexpr std::string_view kKeyContext = "WalkoraTextInput";

// "walkora_text_input::InputLeft" and so on.
std::string_view registered_name(EditAction action);

// Registers the 23 action kinds with the kit.
void register_text_input_actions();

// The field's 28 bindings, in order. The root view's start-up adds the first
// kFirstBatch together with its own global bindings, then the rest.
std::vector<ui::KeyBinding> text_input_key_bindings();
inline constexpr std::size_t kFirstBatch = 19;

}  // namespace input
