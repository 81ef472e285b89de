/*
 * Ties the editing actions to the UI kit: it gives their registered names, registers their types
 * and lists the keys that trigger them. The name table, the registration list and the bindings
 * each name the action types separately, so a new action has to be added to each by hand. The
 * bindings carry the field's key context, and their order matters because they are added in two
 * batches split by count.
 */
#include "native-ui/input/actions.hpp"

#include <array>
#include <utility>

namespace input {
namespace {

namespace act = walkora_text_input;

// Entries stand in the order of EditAction, since registered_name indexes by the enumerator's
// value: InputWordLeft is 2 and finds the third entry. One entry too many fails to compile, but
// one too few leaves an empty name at the end.
constexpr std::array<std::string_view, kEditActionCount> kRegistered{
    act::InputLeft::kName,
    act::InputRight::kName,
    act::InputWordLeft::kName,
    act::InputWordRight::kName,
    act::InputHome::kName,
    act::InputEnd::kName,
    act::InputSelectLeft::kName,
    act::InputSelectRight::kName,
    act::InputSelectWordLeft::kName,
    act::InputSelectWordRight::kName,
    act::InputSelectHome::kName,
    act::InputSelectEnd::kName,
    act::InputSelectAll::kName,
    act::InputBackspace::kName,
    act::InputDelete::kName,
    act::InputDeleteWordBackward::kName,
    act::InputDeleteWordForward::kName,
    act::InputCopy::kName,
    act::InputCut::kName,
    act::InputPaste::kName,
    act::InputUndo::kName,
    act::InputRedo::kName,
    act::InputSubmit::kName,
};

}  // namespace

std::string_view registered_name(EditAction action) {
    return kRegistered[static_cast<std::size_t>(action)];
}

void register_text_input_actions() {
    ui::register_actions<act::InputLeft, act::InputRight, act::InputWordLeft, act::InputWordRight,
                         act::InputHome, act::InputEnd, act::InputSelectLeft, act::InputSelectRight,
                         act::InputSelectWordLeft, act::InputSelectWordRight, act::InputSelectHome,
                         act::InputSelectEnd, act::InputSelectAll, act::InputBackspace,
                         act::InputDelete, act::InputDeleteWordBackward,
                         act::InputDeleteWordForward, act::InputCopy, act::InputCut,
                         act::InputPaste, act::InputUndo, act::InputRedo, act::InputSubmit>();
}

std::vector<ui::KeyBinding> text_input_key_bindings() {
    const std::string context(kKeyContext);
    std::vector<ui::KeyBinding> out;
    const auto bind = [&](std::string_view keys, const ui::Action& action) {
        out.emplace_back(keys, action, context);
    };
    // The first 19 calls, up to ctrl-v, make up kFirstBatch; a binding added or moved among them
    // shifts the split unless that count changes too.
    bind("enter", act::InputSubmit{});
    bind("backspace", act::InputBackspace{});
    bind("delete", act::InputDelete{});
    bind("left", act::InputLeft{});
    bind("right", act::InputRight{});
    bind("shift-left", act::InputSelectLeft{});
    bind("shift-right", act::InputSelectRight{});
    bind("home", act::InputHome{});
    bind("end", act::InputEnd{});
    bind("shift-home", act::InputSelectHome{});
    bind("shift-end", act::InputSelectEnd{});
    bind("cmd-a", act::InputSelectAll{});
    bind("ctrl-a", act::InputSelectAll{});
    bind("cmd-c", act::InputCopy{});
    bind("ctrl-c", act::InputCopy{});
    bind("cmd-x", act::InputCut{});
    bind("ctrl-x", act::InputCut{});
    bind("cmd-v", act::InputPaste{});
    bind("ctrl-v", act::InputPaste{});
    // The remaining nine bindings form the second batch; redo has two of them, ctrl-y and
    // ctrl-shift-z.
    bind("ctrl-z", act::InputUndo{});
    bind("ctrl-y", act::InputRedo{});
    bind("ctrl-shift-z", act::InputRedo{});
    bind("ctrl-left", act::InputWordLeft{});
    bind("ctrl-right", act::InputWordRight{});
    bind("ctrl-shift-left", act::InputSelectWordLeft{});
    bind("ctrl-shift-right", act::InputSelectWordRight{});
    bind("ctrl-backspace", act::InputDeleteWordBackward{});
    bind("ctrl-delete", act::InputDeleteWordForward{});
    return out;
}

}  // namespace input
