// Actions: named user intents that key bindings produce and elements
// handle ("walkora_native_ui::Activate"). Every kind is registered once by
// name at start-up so that it can be built from its name; unit actions
// carry no data, ignore any data given when built, and are equal exactly
// when they are of the same kind. Registration and dispatch run on the UI
// thread.
//
//   namespace walkora_native_ui {
//   WALKORA_UI_ACTION(walkora_native_ui, Activate)
//   }
//   ui::register_action<walkora_native_ui::Activate>();
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

#include "native-core/base/result.hpp"

namespace ui {

class Action {
  public:
    virtual ~Action() = default;
    // The registered name: the namespace, "::" and the action's own name.
    virtual std::string_view name() const = 0;
    virtual std::unique_ptr<Action> clone() const = 0;
    virtual bool equals(const Action& other) const = 0;

    friend bool operator==(const Action& a, const Action& b) { return a.equals(b); }
};

// An action without data. `Self` names itself with a static `kName`.
template <typename Self>
class UnitAction : public Action {
  public:
    std::string_view name() const override { return Self::kName; }
    std::unique_ptr<Action> clone() const override { return std::make_unique<Self>(); }
    bool equals(const Action& other) const override { return typeid(other) == typeid(Self); }
};

// Declares the unit action `Name` registered as "ns::Name"; use it inside
// namespace `ns`.
#define WALKORA_UI_ACTION(ns, Name)                               \
    struct Name final : ::ui::UnitAction<Name> {                  \
        static constexpr std::string_view kName = #ns "::" #Name; \
    };

using ActionBuilder = std::function<std::unique_ptr<Action>(std::string_view data)>;

// Registers (or replaces) the builder of the action called `name`.
void register_action(std::string_view name, ActionBuilder build);

template <typename A>
void register_action() {
    register_action(A::kName, [](std::string_view) { return std::make_unique<A>(); });
}
template <typename... A>
void register_actions() {
    (register_action<A>(), ...);
}

// Builds the action registered as `name`; unit actions ignore `data`. An
// unknown name fails with "No action is registered as <name>.".
base::Result<std::unique_ptr<Action>> build_action(std::string_view name,
                                                   std::string_view data = {});

// The registered names, sorted.
std::vector<std::string> registered_actions();

// The application's own handlers: an action that no element of the focus
// path handles (quit, close the active window) goes last to the handler
// registered for its name, so that it works whatever has focus.
using AppActionHandler = std::function<void(const Action& action)>;
// Registers (or replaces) the handler of the action called `name`.
void on_app_action(std::string_view name, AppActionHandler handler);
template <typename A>
void on_app_action(std::function<void()> handler) {
    on_app_action(A::kName, [handler = std::move(handler)](const Action&) { handler(); });
}
// Runs the application's handler of `action`; answers whether there is one.
bool dispatch_app_action(const Action& action);
// Drops every application handler (tests start from none).
void clear_app_actions();

}  // namespace ui
