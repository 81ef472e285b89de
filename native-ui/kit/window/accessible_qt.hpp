// The window's element tree as Qt's accessibility interfaces show it to
// screen readers: the window widget's interface lists the exposed elements
// (accessibility.hpp says which), each element's interface answers its role, name, value,
// states and actions from the current layout (looked up by element key on
// every question, so the interfaces outlive redraws; a combo box's value is
// its text too, the form in which the desktop bridge carries it), and after
// each frame the bridge announces name changes of live elements and focus
// moves, a focused list's highlighted option included.
// Internal to the window host; UI thread only.
#pragma once

#include <QAccessible>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "native-ui/kit/accessibility/accessibility.hpp"

class QWidget;

namespace ui {

class Surface;

class AccessibleBridge {
  public:
    AccessibleBridge(QWidget* host, Surface& surface);
    ~AccessibleBridge();
    AccessibleBridge(const AccessibleBridge&) = delete;
    AccessibleBridge& operator=(const AccessibleBridge&) = delete;

    // After each frame: announces live name changes and focus moves, and
    // lets go of the interfaces of elements that are gone.
    void frame_done();

    // Where the bridge's events go: QAccessible::updateAccessibility, which
    // passes them on only while assistive technology listens. Tests listen
    // here instead. Answers the previous sink.
    using EventSink = void (*)(QAccessibleEvent* event);
    static EventSink set_event_sink(EventSink sink);

    // For the interfaces.
    QWidget* host() const { return host_; }
    Surface& surface() const { return surface_; }
    // The node of `key` in the current layout, or -1.
    int node(const std::string& key) const;
    // The accessible children of an element (or of the window for -1).
    std::vector<int> children(int node) const;
    // The nearest ancestor with a role, or -1 for the window.
    int parent(int node) const;
    // The element a screen reader is told holds the focus: the focused
    // element or the nearest accessible one around it; for a list, its
    // selected option. -1 when nothing has the focus.
    int focus_node() const;
    QAccessibleInterface* interface_for(int node);
    QAccessibleInterface* host_interface() const;
    // The name an element is announced by.
    std::string name_of(int node) const;
    // What an element tells assistive technology: its own data, or what
    // its label or text implies; none for an element passed through.
    const Accessibility* accessibility(int node) const;

  private:
    void refresh() const;

    QWidget* host_;
    Surface& surface_;
    mutable std::uint64_t frame_ = ~std::uint64_t{0};
    mutable std::unordered_map<std::string, int> nodes_;  // by accessible key
    mutable std::vector<std::string> keys_;               // by node
    mutable std::vector<const Accessibility*> exposed_;   // by node
    mutable std::vector<std::optional<Accessibility>> implied_;

    std::unordered_map<std::string, QAccessible::Id> ids_;
    std::unordered_map<std::string, std::string> live_names_;
    std::uint64_t focus_ = 0;
    std::string focus_option_;  // the key of the focused list's option last announced
    bool first_frame_ = true;
};

}  // namespace ui
