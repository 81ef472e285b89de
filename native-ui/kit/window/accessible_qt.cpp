#include "native-ui/kit/window/accessible_qt.hpp"

#include <QAccessibleTextInterface>
#include <QAccessibleWidget>
#include <QWidget>
#include <QWindow>
#include <algorithm>
#include <functional>
#include <string_view>
#include <utility>

#include "native-core/base/text.hpp"
#include "native-ui/kit/layout/layout.hpp"
#include "native-ui/kit/tree/handlers.hpp"
#include "native-ui/kit/window/input.hpp"
#include "native-ui/kit/window/surface.hpp"

namespace ui {
namespace {

AccessibleBridge::EventSink event_sink = &QAccessible::updateAccessibility;

std::unordered_map<const QObject*, AccessibleBridge*>& bridges() {
    static auto& b = *new std::unordered_map<const QObject*, AccessibleBridge*>;
    return b;
}

QAccessible::Role qt_role(Role r) {
    switch (r) {
        case Role::None:
            return QAccessible::NoRole;
        // The desktop's accessibility bridge publishes every interface of
        // Qt's application role as the program's own root object, so an
        // element of that role would lead screen readers from the window
        // back to the program and hide everything inside it. The element
        // is the window's client area.
        case Role::Application:
            return QAccessible::Client;
        // Qt has no landmark roles yet: navigation and the main area are
        // sections with their names.
        case Role::Navigation:
        case Role::Main:
            return QAccessible::Section;
        case Role::Form:
            return QAccessible::Form;
        case Role::Heading:
            return QAccessible::Heading;
        case Role::Label:
        case Role::Text:
            return QAccessible::StaticText;
        case Role::Button:
            return QAccessible::Button;
        case Role::TextField:
        case Role::PasswordInput:
            return QAccessible::EditableText;
        case Role::ListBox:
            return QAccessible::List;
        case Role::Option:
            return QAccessible::ListItem;
        case Role::Status:
            return QAccessible::StatusBar;
        case Role::Alert:
            return QAccessible::AlertMessage;
        case Role::ProgressBar:
            return QAccessible::ProgressBar;
        // No switch role in Qt: a checkable check box.
        case Role::Switch:
            return QAccessible::CheckBox;
        case Role::Image:
            return QAccessible::Graphic;
        case Role::Group:
            return QAccessible::Grouping;
        case Role::ComboBox:
            return QAccessible::ComboBox;
    }
    return QAccessible::NoRole;
}

// Roles whose text content names them when no label is given.
bool named_by_content(Role r) {
    switch (r) {
        case Role::Heading:
        case Role::Label:
        case Role::Text:
        case Role::Button:
        case Role::Option:
        case Role::Status:
        case Role::Alert:
        case Role::Switch:
            return true;
        default:
            return false;
    }
}

void collect_text(const Element& e, std::string& out) {
    if (e.kind == Element::Kind::Text) {
        if (!out.empty() && !e.text.empty())
            out += ' ';
        out += e.text;
    }
    for (const Element& c : e.children) collect_text(c, out);
}

// Roles that speak for their whole subtree: plain text under them is not
// exposed again (a button's caption, a field's text, a status line's icon).
bool speaks_for_subtree(Role r) {
    switch (r) {
        case Role::None:
        case Role::Application:
        case Role::Navigation:
        case Role::Main:
        case Role::Form:
        case Role::ListBox:
        case Role::Group:
            return false;
        default:
            return true;
    }
}

// Text a screen reader can say: not blank, and not only glyphs of the icon
// font (private-use characters name nothing).
bool speakable(std::string_view text) {
    bool any = false;
    for (std::size_t i = 0; i < text.size();) {
        const char32_t c = base::decode_utf8(text, i);
        const bool private_use = (c >= 0xE000 && c <= 0xF8FF) || (c >= 0xF0000 && c <= 0x10FFFF);
        if (private_use)
            continue;
        if (!base::is_white_space(c))
            any = true;
    }
    return any;
}

// A part that makes a labelled element around it a group rather than one
// line of text: a control, a labelled part or a focus stop. A picture is not.
bool structural(const Element& e) {
    if (!e.handlers)
        return false;
    const Handlers& h = *e.handlers;
    if (h.focus || h.focusable_by_id)
        return true;
    if (!h.accessibility || h.accessibility->role == Role::Image)
        return false;
    return h.accessibility->role != Role::None || !h.accessibility->label.empty();
}

QRect global_rect(QWidget* host, const Rect& r) {
    const QPoint origin = host->mapToGlobal(
        QPoint(static_cast<int>(std::floor(r.x)), static_cast<int>(std::floor(r.y))));
    return QRect(
        origin, QSize(static_cast<int>(std::ceil(r.width)), static_cast<int>(std::ceil(r.height))));
}

// The text of an element that shows one line it cannot edit: a combo box's
// choice. The desktop bridge passes an element's value on only through a
// value interface (numbers) or a text interface, and screen readers read a
// combo box's text as the option in force.
class ValueText final : public QAccessibleTextInterface {
  public:
    explicit ValueText(std::function<QString()> value) : value_(std::move(value)) {}

    QString text(int start, int end) const override {
        const QString all = value_();
        start = std::clamp(start, 0, static_cast<int>(all.size()));
        end = end < 0 ? static_cast<int>(all.size())
                      : std::clamp(end, start, static_cast<int>(all.size()));
        return all.mid(start, end - start);
    }
    int characterCount() const override { return static_cast<int>(value_().size()); }
    int cursorPosition() const override { return 0; }
    void setCursorPosition(int) override {}
    void selection(int, int* start, int* end) const override { *start = *end = 0; }
    int selectionCount() const override { return 0; }
    void addSelection(int, int) override {}
    void removeSelection(int) override {}
    void setSelection(int, int, int) override {}
    QRect characterRect(int) const override { return {}; }
    int offsetAtPoint(const QPoint&) const override { return -1; }
    void scrollToSubstring(int, int) override {}
    QString attributes(int offset, int* start, int* end) const override {
        *start = *end = offset;
        return {};
    }

  private:
    std::function<QString()> value_;
};

// One element, found again by its key on every question.
class ElementAccessible final : public QAccessibleInterface,
                                public QAccessibleActionInterface,
                                public QAccessibleValueInterface {
  public:
    ElementAccessible(AccessibleBridge& bridge, std::string key)
        : bridge_(bridge), key_(std::move(key)), value_text_([this] {
              const Accessibility* a = a11y();
              return a != nullptr && a->value ? QString::fromStdString(*a->value) : QString();
          }) {}

    const std::string& key() const { return key_; }

    bool isValid() const override { return node() >= 0; }
    QObject* object() const override { return nullptr; }
    QWindow* window() const override { return bridge_.host()->window()->windowHandle(); }

    QAccessibleInterface* parent() const override {
        const int n = node();
        if (n < 0)
            return nullptr;
        const int p = bridge_.parent(n);
        return p < 0 ? bridge_.host_interface() : bridge_.interface_for(p);
    }
    int childCount() const override {
        const int n = node();
        return n < 0 ? 0 : static_cast<int>(bridge_.children(n).size());
    }
    QAccessibleInterface* child(int index) const override {
        const int n = node();
        if (n < 0)
            return nullptr;
        const std::vector<int> kids = bridge_.children(n);
        if (index < 0 || index >= static_cast<int>(kids.size()))
            return nullptr;
        return bridge_.interface_for(kids[static_cast<std::size_t>(index)]);
    }
    int indexOfChild(const QAccessibleInterface* child) const override {
        const auto* e = dynamic_cast<const ElementAccessible*>(child);
        const int n = node();
        if (e == nullptr || n < 0)
            return -1;
        const std::vector<int> kids = bridge_.children(n);
        const int c = bridge_.node(e->key());
        const auto it = std::find(kids.begin(), kids.end(), c);
        return it == kids.end() ? -1 : static_cast<int>(it - kids.begin());
    }
    QAccessibleInterface* childAt(int x, int y) const override {
        for (int i = 0, n = childCount(); i < n; ++i) {
            QAccessibleInterface* c = child(i);
            if (c != nullptr && c->rect().contains(x, y))
                return c;
        }
        return nullptr;
    }
    QAccessibleInterface* focusChild() const override { return nullptr; }

    QString text(QAccessible::Text t) const override {
        const int n = node();
        const Accessibility* a = n < 0 ? nullptr : a11y();
        if (a == nullptr)
            return {};
        switch (t) {
            case QAccessible::Name:
                return QString::fromStdString(bridge_.name_of(n));
            case QAccessible::Value:
                if (a->value)
                    return QString::fromStdString(*a->value);
                if (a->progress)
                    return QString::number(static_cast<double>(*a->progress));
                return {};
            case QAccessible::Description:
                return QString::fromStdString(a->placeholder);
            default:
                return {};
        }
    }
    void setText(QAccessible::Text t, const QString& text) override {
        if (t == QAccessible::Value)
            bridge_.surface().input().accessible_set_value(node(), text.toStdString());
    }

    QRect rect() const override {
        const int n = node();
        if (n < 0)
            return {};
        return global_rect(bridge_.host(),
                           bridge_.surface().layout().nodes[static_cast<std::size_t>(n)].bounds);
    }

    QAccessible::Role role() const override {
        const Accessibility* a = a11y();
        return a == nullptr ? QAccessible::NoRole : qt_role(a->role);
    }

    QAccessible::State state() const override {
        QAccessible::State s;
        const int n = node();
        const Accessibility* a = a11y();
        if (a == nullptr) {
            s.invalid = true;
            return s;
        }
        s.disabled = a->disabled;
        s.readOnly = a->read_only;
        if (a->checked) {
            s.checkable = true;
            s.checked = *a->checked;
        }
        if (a->selected && a->role == Role::ComboBox) {
            s.expandable = true;
            s.expanded = *a->selected;
            s.collapsed = !*a->selected;
        } else if (a->selected) {
            s.selectable = true;
            s.selected = *a->selected;
        }
        if (a->role == Role::TextField || a->role == Role::PasswordInput)
            s.editable = !a->read_only && !a->disabled;
        s.passwordEdit = a->role == Role::PasswordInput;
        const Input& input = bridge_.surface().input();
        if (const std::optional<FocusHandle> h = input.focus_handle_of(n)) {
            s.focusable = true;
            s.focused = input.is_focused(*h);
        }
        // The highlighted option of a focused list holds the focus it is
        // announced with.
        if (a->role == Role::Option && n == bridge_.focus_node())
            s.focused = true;
        const LayoutNode& nd = bridge_.surface().layout().nodes[static_cast<std::size_t>(n)];
        const Size view = bridge_.surface().viewport();
        s.offscreen = !nd.bounds.intersected({0, 0, view.width, view.height}).width;
        return s;
    }

    void* interface_cast(QAccessible::InterfaceType type) override {
        const Accessibility* a = a11y();
        if (a == nullptr)
            return nullptr;
        if (type == QAccessible::ActionInterface)
            return static_cast<QAccessibleActionInterface*>(this);
        if (type == QAccessible::ValueInterface && a->progress)
            return static_cast<QAccessibleValueInterface*>(this);
        if (type == QAccessible::TextInterface && a->role == Role::ComboBox && a->value)
            return static_cast<QAccessibleTextInterface*>(&value_text_);
        return nullptr;
    }

    // Actions.
    QStringList actionNames() const override {
        QStringList names;
        const Accessibility* a = a11y();
        if (a == nullptr)
            return names;
        if (a->press && !a->disabled)
            names << (a->checked ? toggleAction() : pressAction());
        const int n = node();
        if (n >= 0 && bridge_.surface().input().focus_handle_of(n))
            names << setFocusAction();
        return names;
    }
    void doAction(const QString& name) override {
        Input& input = bridge_.surface().input();
        if (name == pressAction() || name == toggleAction()) {
            const Accessibility* a = a11y();
            if (a != nullptr && !a->disabled)
                input.accessible_press(node());
        } else if (name == setFocusAction()) {
            input.accessible_focus(node());
        }
    }
    QStringList keyBindingsForAction(const QString&) const override { return {}; }

    // Value (progress).
    QVariant currentValue() const override {
        const Accessibility* a = a11y();
        return a != nullptr && a->progress ? QVariant(static_cast<double>(*a->progress))
                                           : QVariant();
    }
    void setCurrentValue(const QVariant& value) override {
        std::optional<std::string> text;
        if (value.typeId() == QMetaType::QString)
            text = value.toString().toStdString();
        bridge_.surface().input().accessible_set_value(node(), text);
    }
    QVariant maximumValue() const override { return 100.0; }
    QVariant minimumValue() const override { return 0.0; }
    QVariant minimumStepSize() const override { return 1.0; }

  private:
    int node() const { return bridge_.node(key_); }
    const Accessibility* a11y() const {
        const int n = node();
        return n < 0 ? nullptr : bridge_.accessibility(n);
    }

    AccessibleBridge& bridge_;
    std::string key_;
    ValueText value_text_;
};

// The window: its children are the accessible elements at the top of the
// tree. Qt keeps this interface as long as the widget; the bridge may go
// first, so it is looked up on every question.
class HostAccessible final : public QAccessibleWidget {
  public:
    explicit HostAccessible(QWidget* host) : QAccessibleWidget(host, QAccessible::Window) {}

    int childCount() const override { return static_cast<int>(kids().size()); }
    QAccessibleInterface* child(int index) const override {
        const std::vector<int> k = kids();
        if (index < 0 || index >= static_cast<int>(k.size()))
            return nullptr;
        return bridge()->interface_for(k[static_cast<std::size_t>(index)]);
    }
    int indexOfChild(const QAccessibleInterface* child) const override {
        const auto* e = dynamic_cast<const ElementAccessible*>(child);
        AccessibleBridge* b = bridge();
        if (e == nullptr || b == nullptr)
            return -1;
        const std::vector<int> k = kids();
        const auto it = std::find(k.begin(), k.end(), b->node(e->key()));
        return it == k.end() ? -1 : static_cast<int>(it - k.begin());
    }
    QAccessibleInterface* childAt(int x, int y) const override {
        for (int i = 0, n = childCount(); i < n; ++i) {
            QAccessibleInterface* c = child(i);
            if (c != nullptr && c->rect().contains(x, y))
                return c;
        }
        return nullptr;
    }
    QAccessibleInterface* focusChild() const override {
        AccessibleBridge* b = bridge();
        if (b == nullptr)
            return nullptr;
        const int n = b->focus_node();
        return n < 0 ? nullptr : b->interface_for(n);
    }

  private:
    AccessibleBridge* bridge() const {
        const auto it = bridges().find(object());
        return it == bridges().end() ? nullptr : it->second;
    }
    std::vector<int> kids() const {
        AccessibleBridge* b = bridge();
        return b == nullptr ? std::vector<int>{} : b->children(-1);
    }
};

QAccessibleInterface* factory(const QString&, QObject* object) {
    if (!bridges().contains(object))
        return nullptr;
    return new HostAccessible(static_cast<QWidget*>(object));
}

}  // namespace

AccessibleBridge::EventSink AccessibleBridge::set_event_sink(EventSink sink) {
    return std::exchange(event_sink, sink);
}

AccessibleBridge::AccessibleBridge(QWidget* host, Surface& surface)
    : host_(host), surface_(surface) {
    static const bool installed = [] {
        QAccessible::installFactory(factory);
        return true;
    }();
    (void)installed;
    bridges()[host] = this;
}

AccessibleBridge::~AccessibleBridge() {
    bridges().erase(host_);
    for (const auto& [key, id] : ids_) QAccessible::deleteAccessibleInterface(id);
}

void AccessibleBridge::refresh() const {
    if (frame_ == surface_.frame_number())
        return;
    frame_ = surface_.frame_number();
    nodes_.clear();
    const LayoutTree& tree = surface_.layout();
    const std::size_t count = tree.nodes.size();
    keys_.assign(count, {});
    exposed_.assign(count, nullptr);
    implied_.assign(count, std::nullopt);

    // Children come after their parents: one pass from the end finds the
    // labelled elements that are groups: those with parts of their own, or
    // with more than one run of text (a lone run is what the label says in
    // other words, like "0 of 2000 characters" for "0 / 2000").
    std::vector<char> parts(count, 0);         // a control or labelled part below
    std::vector<std::uint8_t> runs(count, 0);  // runs of text below, counted up to two
    for (std::size_t i = count; i-- > 0;) {
        const LayoutNode& nd = tree.nodes[i];
        if (nd.element->kind == Element::Kind::Text && speakable(nd.element->text))
            runs[i] = static_cast<std::uint8_t>(std::min(2, runs[i] + 1));
        if (nd.parent < 0)
            continue;
        const auto up = static_cast<std::size_t>(nd.parent);
        if (parts[i] || structural(*nd.element))
            parts[up] = 1;
        runs[up] = static_cast<std::uint8_t>(std::min(2, runs[up] + runs[i]));
    }

    // Elements with a role are exposed as they say. Below a role that speaks
    // for its subtree, nothing else is; elsewhere a labelled element is a
    // group or a line of static text, and every run of text is static text,
    // unless it only repeats the name of the group it is in.
    std::vector<char> quiet(count, 0);           // implied elements stay hidden below
    std::vector<int> exposed_parent(count, -1);  // nearest exposed ancestor
    for (std::size_t i = 0; i < count; ++i) {
        const LayoutNode& nd = tree.nodes[i];
        const int p = nd.parent;
        const bool quiet_here = p >= 0 && quiet[static_cast<std::size_t>(p)];
        if (p >= 0) {
            const auto up = static_cast<std::size_t>(p);
            exposed_parent[i] = exposed_[up] != nullptr ? p : exposed_parent[up];
        }
        quiet[i] = quiet_here;
        if (!nd.shown)
            continue;
        const Element& e = *nd.element;
        const Accessibility* own =
            e.handlers && e.handlers->accessibility ? &*e.handlers->accessibility : nullptr;
        if (own != nullptr && own->role != Role::None) {
            exposed_[i] = own;
        } else if (quiet_here) {
            continue;
        } else if (own != nullptr && !own->label.empty()) {
            implied_[i] = *own;
            implied_[i]->role = parts[i] || runs[i] > 1 ? Role::Group : Role::Text;
            exposed_[i] = &*implied_[i];
        } else if (e.kind == Element::Kind::Text && speakable(e.text)) {
            const int around = exposed_parent[i];
            if (around >= 0 &&
                !speaks_for_subtree(exposed_[static_cast<std::size_t>(around)]->role) &&
                name_of(around) == e.text)
                continue;
            implied_[i] = Accessibility{};
            implied_[i]->role = Role::Text;
            implied_[i]->label = e.text;
            exposed_[i] = &*implied_[i];
        }
        if (exposed_[i] == nullptr)
            continue;
        quiet[i] = quiet[i] || speaks_for_subtree(exposed_[i]->role);
        // Two elements may share an id (two labels of the same text): the
        // later ones are told apart by their rank.
        std::string key = nd.key;
        for (int rank = 2; nodes_.contains(key); ++rank) key = nd.key + "#" + std::to_string(rank);
        nodes_.emplace(key, static_cast<int>(i));
        keys_[i] = std::move(key);
    }
}

const Accessibility* AccessibleBridge::accessibility(int node) const {
    refresh();
    return node >= 0 && static_cast<std::size_t>(node) < exposed_.size()
               ? exposed_[static_cast<std::size_t>(node)]
               : nullptr;
}

int AccessibleBridge::node(const std::string& key) const {
    refresh();
    const auto it = nodes_.find(key);
    return it == nodes_.end() ? -1 : it->second;
}

std::vector<int> AccessibleBridge::children(int node) const {
    const LayoutTree& tree = surface_.layout();
    std::vector<int> out;
    if (tree.nodes.empty())
        return out;
    auto visit = [&](auto&& self, int n) -> void {
        for (int c : tree.nodes[static_cast<std::size_t>(n)].children) {
            if (accessibility(c) != nullptr) {
                out.push_back(c);
            } else {
                self(self, c);
            }
        }
    };
    if (node >= 0) {
        visit(visit, node);
    } else if (accessibility(0) != nullptr) {
        out.push_back(0);
    } else {
        visit(visit, 0);
    }
    return out;
}

int AccessibleBridge::focus_node() const {
    const Input& input = surface_.input();
    const std::optional<FocusHandle> focus = input.focused();
    if (!focus)
        return -1;
    const LayoutTree& tree = surface_.layout();
    for (std::size_t i = 0; i < tree.nodes.size(); ++i) {
        const std::optional<FocusHandle> h = input.focus_handle_of(static_cast<int>(i));
        if (!h || !(*h == *focus))
            continue;
        // The focused element, or the nearest accessible one around it.
        for (int n = static_cast<int>(i); n >= 0;
             n = tree.nodes[static_cast<std::size_t>(n)].parent) {
            const Accessibility* a = accessibility(n);
            if (a == nullptr)
                continue;
            // A list keeps the keyboard focus while the arrow keys move its
            // highlighted option: the option is what the user is on.
            if (a->role == Role::ListBox) {
                for (const int c : children(n)) {
                    const Accessibility* option = accessibility(c);
                    if (option->role == Role::Option && option->selected.value_or(false))
                        return c;
                }
            }
            return n;
        }
        return -1;
    }
    return -1;
}

int AccessibleBridge::parent(int node) const {
    const LayoutTree& tree = surface_.layout();
    for (int p = tree.nodes[static_cast<std::size_t>(node)].parent; p >= 0;
         p = tree.nodes[static_cast<std::size_t>(p)].parent) {
        if (accessibility(p) != nullptr)
            return p;
    }
    return -1;
}

QAccessibleInterface* AccessibleBridge::interface_for(int node) {
    refresh();
    const std::string& key = keys_[static_cast<std::size_t>(node)];
    if (const auto it = ids_.find(key); it != ids_.end()) {
        if (QAccessibleInterface* iface = QAccessible::accessibleInterface(it->second))
            return iface;
        ids_.erase(it);
    }
    auto* iface = new ElementAccessible(*this, key);
    ids_[key] = QAccessible::registerAccessibleInterface(iface);
    return iface;
}

QAccessibleInterface* AccessibleBridge::host_interface() const {
    return QAccessible::queryAccessibleInterface(host_);
}

std::string AccessibleBridge::name_of(int node) const {
    refresh();
    const LayoutNode& nd = surface_.layout().nodes[static_cast<std::size_t>(node)];
    const Accessibility* a = exposed_[static_cast<std::size_t>(node)];
    if (a == nullptr)
        return {};
    if (!a->label.empty() || !named_by_content(a->role))
        return a->label;
    std::string text;
    collect_text(*nd.element, text);
    return text;
}

void AccessibleBridge::frame_done() {
    // With no assistive technology listening there is nobody to tell: the
    // frame is not walked, and one that starts listening later hears from
    // its first frame on, as at start.
    if (event_sink == &QAccessible::updateAccessibility && !QAccessible::isActive()) {
        live_names_.clear();
        first_frame_ = true;
        return;
    }
    refresh();
    // Live elements announce a new name. Qt has no announcement call: a
    // name change on a status or alert element is what screen readers read.
    std::unordered_map<std::string, std::string> names;
    for (const auto& [key, n] : nodes_) {
        const Accessibility* a = exposed_[static_cast<std::size_t>(n)];
        if (a->live_setting() == Live::Off)
            continue;
        std::string name = name_of(n);
        const auto before = live_names_.find(key);
        const bool changed =
            before == live_names_.end() ? !first_frame_ && !name.empty() : before->second != name;
        if (changed) {
            QAccessibleEvent event(interface_for(n), QAccessible::NameChanged);
            event_sink(&event);
            if (a->live_setting() == Live::Assertive) {
                QAccessibleEvent alert(interface_for(n), QAccessible::Alert);
                event_sink(&alert);
            }
        }
        names.emplace(key, std::move(name));
    }
    live_names_ = std::move(names);
    first_frame_ = false;

    // Focus moved to another element, or to another option of the focused
    // list.
    const std::optional<FocusHandle> focus = surface_.input().focused();
    const std::uint64_t focus_id = focus ? focus->id() : 0;
    const int target = focus_node();
    std::string option;
    if (target >= 0 && exposed_[static_cast<std::size_t>(target)]->role == Role::Option)
        option = keys_[static_cast<std::size_t>(target)];
    if (target >= 0 && (focus_id != focus_ || option != focus_option_)) {
        QAccessibleEvent event(interface_for(target), QAccessible::Focus);
        event_sink(&event);
    }
    focus_ = focus_id;
    focus_option_ = std::move(option);

    // Interfaces of elements that are gone are let go.
    for (auto it = ids_.begin(); it != ids_.end();) {
        if (nodes_.contains(it->first)) {
            ++it;
            continue;
        }
        QAccessible::deleteAccessibleInterface(it->second);
        it = ids_.erase(it);
    }
}

}  // namespace ui
