/*
 * Keeps a process-wide table from action name to builder: registration fills it, building looks a
 * name up and runs the stored builder with the given data, and listing walks the names in key
 * order.
 */
#include "kit/action.hpp"

#include <map>

namespace ui {
namespace {

std::map<std::string, ActionBuilder, std::less<>>& registry() {
    // Allocated once and never freed, so no static destructor can destroy it while exit code still
    // uses it.
    static auto& r = *new std::map<std::string, ActionBuilder, std::less<>>;
    return r;
}

}  // namespace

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
    return it->second(data);
}

std::vector<std::string> registered_actions() {
    std::vector<std::string> out;
    for (const auto& [name, build] : registry()) out.push_back(name);
    return out;
}

}  // namespace ui
