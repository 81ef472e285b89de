// The program's window as assistive technology sees it: the accessibility
// bus of the session, read with plain D-Bus calls (no cache that could lag
// behind the window), so that a test finds the window's buttons by role
// and name, presses them, and reads what the window shows. Test thread only.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace e2e {

struct AccessibleNode {
    std::string bus;
    std::string path;
    std::string role;  // the role's name: "push button", "check box", "label", ...
    std::string name;
    bool enabled = false;  // a dimmed control ignores presses
    bool checked = false;
    std::vector<AccessibleNode> children;

    // The first node (this one included, depth first) of `role` whose
    // name contains `name`; an empty role matches every role.
    const AccessibleNode* find(std::string_view role, std::string_view name) const;
    // Every name in the subtree, one a line, indented by depth.
    std::string outline(int depth = 0) const;
};

class AccessibleTree {
  public:
    // Connects to the accessibility bus of the session bus this process's
    // environment names.
    AccessibleTree();
    ~AccessibleTree();
    AccessibleTree(const AccessibleTree&) = delete;
    AccessibleTree& operator=(const AccessibleTree&) = delete;

    bool connected() const { return bus_ != nullptr; }

    // The whole tree of the application named `application`, read now;
    // none while no such application is registered.
    std::optional<AccessibleNode> read(std::string_view application);
    // Runs the node's first action (a button's press, a switch's toggle).
    bool press(const AccessibleNode& node);

  private:
    void* bus_ = nullptr;
};

}  // namespace e2e
