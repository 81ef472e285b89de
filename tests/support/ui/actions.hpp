// The views' own actions for the kit's tests of key bindings and input: the
// root view's three, and stand-ins for four of the text field's, under the
// names the views register them by.
#pragma once

#include "native-ui/kit/input/action.hpp"
#include "native-ui/widgets/controls/commands.hpp"

namespace walkora_text_input {
WALKORA_UI_ACTION(walkora_text_input, InputSubmit)
WALKORA_UI_ACTION(walkora_text_input, InputRedo)
WALKORA_UI_ACTION(walkora_text_input, InputCopy)
WALKORA_UI_ACTION(walkora_text_input, InputPaste)
}  // namespace walkora_text_input
