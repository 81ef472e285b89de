/*
 * Wraps a plain dispatch function in a shared command sink and wires elements to send through it.
 * Each handler that on_click_send attaches captures the sink's shared pointer, so the sink lives
 * at least as long as the last such handler. The keyboard path needs the other two functions as
 * well: root_key_bindings turns Enter and Space into Activate, the action on_click_send listens
 * for, and register_root_actions registers that action with the kit.
 */
#include "native-ui/widgets/controls/commands.hpp"

#include <utility>

#include "native-ui/kit/input/events.hpp"

namespace native_ui {
namespace {

class FunctionCommandSink final : public host::CommandSink {
  public:
    FunctionCommandSink(std::function<void(host::UiCommand)> dispatch,
                        std::optional<std::string> version)
        : dispatch_(std::move(dispatch)), version_(std::move(version)) {}

    void dispatch(host::UiCommand command) override {
        // Calling an empty std::function throws std::bad_function_call, so a sink built without a
        // function drops its commands here instead of throwing from an input handler.
        if (dispatch_)
            dispatch_(std::move(command));
    }
    std::optional<std::string> version() const override { return version_; }

  private:
    std::function<void(host::UiCommand)> dispatch_;
    std::optional<std::string> version_;
};

}  // namespace

CommandCallback make_command_callback(std::function<void(host::UiCommand)> dispatch,
                                      std::optional<std::string> version) {
    return std::make_shared<FunctionCommandSink>(std::move(dispatch), std::move(version));
}

ui::Element on_click_send(ui::Element element, const CommandCallback& callback,
                          host::UiCommand command, bool disabled) {
    // A null callback counts as disabled: no handler is attached, which is why the lambdas below
    // can dereference the callback without testing it.
    if (disabled || !callback)
        return element;
    // Each handler owns its copy and hands the callback a fresh one, so the
    // button can be pressed again and again.
    element.on_click([callback, command](const ui::ClickEvent&, ui::EventContext&) {
        callback->dispatch(command);
    });
    // An "on_" action listener runs in the bubble phase only: Enter or
    // Space on the focused button sends once.
    element.on_action<walkora_native_ui::Activate>(
        [callback, command](const walkora_native_ui::Activate&, ui::EventContext&) {
            callback->dispatch(command);
        });
    element.on_accessible_press(
        [callback, command](ui::EventContext&) { callback->dispatch(command); });
    return element;
}

void register_root_actions() {
    ui::register_actions<walkora_native_ui::Activate, walkora_native_ui::FocusNext,
                         walkora_native_ui::FocusPrevious>();
}

std::vector<ui::KeyBinding> root_key_bindings() {
    std::vector<ui::KeyBinding> out;
    out.emplace_back("tab", walkora_native_ui::FocusNext{});
    out.emplace_back("shift-tab", walkora_native_ui::FocusPrevious{});
    out.emplace_back("enter", walkora_native_ui::Activate{});
    out.emplace_back("space", walkora_native_ui::Activate{});
    return out;
}

}  // namespace native_ui
