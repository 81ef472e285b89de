// Stand-ins for the views' own actions, under the names the views register
// them by, for the kit's tests of key bindings and input.
#pragma once

#include "kit/action.hpp"

namespace walkora_native_ui {
WALKORA_UI_ACTION(walkora_native_ui, Activate)
WALKORA_UI_ACTION(walkora_native_ui, FocusNext)
WALKORA_UI_ACTION(walkora_native_ui, FocusPrevious)
}  // namespace walkora_native_ui

namespace walkora_text_input {
WALKORA_UI_ACTION(walkora_text_input, InputSubmit)
WALKORA_UI_ACTION(walkora_text_input, InputRedo)
WALKORA_UI_ACTION(walkora_text_input, InputCopy)
WALKORA_UI_ACTION(walkora_text_input, InputPaste)
}  // namespace walkora_text_input
