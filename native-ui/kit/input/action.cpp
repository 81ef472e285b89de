/*
 * Holds two separate tables keyed by name: builders that make an action from its name and data,
 * and application handlers that run an existing action. Dispatch finds a handler by the action's
 * own name and reports whether there was one. Clearing drops the handlers but leaves the builders
 * registered.
 */
#include "native-ui/kit/input/action.hpp"

#include <map>

namespace ui {
namespace {

std::map<std::string, ActionBuilder, std::less<>>& registry() {
    static auto& r = *new std::map<std::string, ActionBuilder, std::less<>>;
    return r;
}

std::map<std::string, AppActionHandler, std::less<>>& app_handlers() {
    static auto& h = *new std::map<std::string, AppActionHandler, std::less<>>;
    return h;
}

}  // namespace

void on_app_action(std::string_view name, AppActionHandler handler) {
    app_handlers().insert_or_assign(std::string(name), std::move(handler));
}

bool dispatch_app_action(const Action& action) {
    // The std::less<> comparator is transparent, so find takes the string_view without building a
    // std::string.
    const auto it = app_handlers().find(action.name());
    if (it == app_handlers().end())
        return false;
    // A copy: the handler may replace itself or quit the application.
    const AppActionHandler handler = it->second;
    handler(action);
    return true;
}

void clear_app_actions() {
    app_handlers().clear();
}

void register_action(std::string_view name, ActionBuilder build) {
    registry().insert_or_assign(std::string(name), std::move(build));
}

base::Result<std::unique_ptr<Action>> build_action(std::string_view name, std::string_view data) {
    const auto it = registry().find(name);
    if (it == registry().end()) {
        std::string sentence = "No action is registered as ";
        sentence += name;
        sentence += ".";
        return base::fail(std::move(sentence));
    }
    // The data goes to the builder unchanged, and the builder decides whether to use it.
    return it->second(data);
}

std::vector<std::string> registered_actions() {
    std::vector<std::string> out;
    for (const auto& [name, build] : registry()) out.push_back(name);
    return out;
}

}  // namespace ui
