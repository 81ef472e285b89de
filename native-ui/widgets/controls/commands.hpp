// The window's side of the commands it hands to the background host: the
// command callback every sender shares, the function that makes a built
// button send a command, and the root view's three keyboard actions
// (Activate on Enter and Space, FocusNext on Tab, FocusPrevious on
// Shift-Tab) with their key bindings.
//
// A button made with `on_click_send` sends a fresh copy of its command on
// a click, on Activate while it has focus (in the bubble phase, so Enter or
// Space sends once) and on an accessibility press; a disabled one sends
// nothing. UI thread only: the callback returns at once.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "native-app/host/ui_command.hpp"
#include "native-ui/kit/input/action.hpp"
#include "native-ui/kit/input/keymap.hpp"
#include "native-ui/kit/tree/element.hpp"

namespace walkora_native_ui {
WALKORA_UI_ACTION(walkora_native_ui, Activate)
WALKORA_UI_ACTION(walkora_native_ui, FocusNext)
WALKORA_UI_ACTION(walkora_native_ui, FocusPrevious)
}  // namespace walkora_native_ui

namespace native_ui {

// Where every command of the window goes; the root view keeps one
// reference and every sending element another.
using CommandCallback = std::shared_ptr<host::CommandSink>;

// A callback around a dispatch function and the program's version text.
CommandCallback make_command_callback(std::function<void(host::UiCommand)> dispatch,
                                      std::optional<std::string> version);

// Makes `element` send `command` through `callback`; disabled, the element
// comes back without handlers.
ui::Element on_click_send(ui::Element element, const CommandCallback& callback,
                          host::UiCommand command, bool disabled);

// Registers Activate, FocusNext and FocusPrevious with the kit by name.
void register_root_actions();

// The four bindings that apply everywhere: tab, shift-tab, enter, space.
std::vector<ui::KeyBinding> root_key_bindings();

}  // namespace native_ui
