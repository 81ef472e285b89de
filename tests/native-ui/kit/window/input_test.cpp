// Input dispatch of one surface, driven without a window: Tab order and
// focus-visible, focus handed on when its element goes, focus observers,
// key listeners, bindings and the fall through to text input, hover and
// pressed looks across redraws, clicks and capture-phase listeners, wheel
// scrolling and scroll anchors.
#include "native-ui/kit/window/input.hpp"

#include <gtest/gtest.h>

#include "native-ui/kit/input/keymap.hpp"
#include "native-ui/kit/window/surface.hpp"
#include "support/ui/actions.hpp"
#include "support/ui/input_handler.hpp"
#include "support/ui/qt_app.hpp"

namespace {
namespace input_test {

using ui::px;
using walkora_native_ui::Activate;
using walkora_native_ui::FocusNext;
using walkora_native_ui::FocusPrevious;
using walkora_text_input::InputSubmit;

constexpr ui::Rgba kHover = ui::rgba(0x112233FF);

// A view whose tree the test writes.
class Panel final : public ui::View {
  public:
    ui::Element render(ui::RenderContext& cx) override {
        ++renders;
        return build ? build(cx) : ui::div();
    }
    std::function<ui::Element(ui::RenderContext&)> build;
    int renders = 0;
};

// The root of every tree: Tab and Shift+Tab move focus, as the window's
// root view does.
ui::Element root() {
    return ui::div()
        .set_id("root")
        .size_full()
        .flex_col()
        .on_action<FocusNext>([](const FocusNext&, ui::EventContext& cx) { cx.focus_next(); })
        .on_action<FocusPrevious>(
            [](const FocusPrevious&, ui::EventContext& cx) { cx.focus_previous(); });
}

ui::Element button(std::string id, int tab_index) {
    return ui::div()
        .set_id(std::move(id))
        .h(px(20))
        .focusable()
        .tab_stop(true)
        .tab_index(tab_index);
}

class InputTest : public ::testing::Test {
  protected:
    void SetUp() override {
        test_support::ensure_qt_app();
        ui::clear_key_bindings();
        ui::bind_keys({{"tab", FocusNext{}},
                       {"shift-tab", FocusPrevious{}},
                       {"enter", Activate{}},
                       {"space", Activate{}},
                       {"enter", InputSubmit{}, "WalkoraTextInput"}});
        surface_.set_viewport({400, 300}, 1);
    }
    void TearDown() override { ui::clear_key_bindings(); }

    ui::Input& input() { return surface_.input(); }
    void frame() {
        surface_.prepare();
        surface_.frame_done();
    }
    bool press(std::string_view keystroke, std::string key_char = {}) {
        ui::Keystroke k = ui::Keystroke::parse(keystroke);
        if (!key_char.empty())
            k.key_char = std::move(key_char);
        const bool handled = input().key_down({k});
        frame();
        return handled;
    }
    // The key of the focused element, or "" when focus rests nowhere drawn.
    std::string focused() {
        const auto f = input().focused();
        const ui::LayoutTree& t = surface_.layout();
        for (std::size_t i = 0; f && i < t.nodes.size(); ++i) {
            if (const auto h = input().focus_handle_of(static_cast<int>(i)); h && *h == *f)
                return t.nodes[i].key;
        }
        return "";
    }
    ui::Point centre(std::string_view id) {
        const ui::Rect r = *surface_.bounds_of(id);
        return {r.x + r.width / 2, r.y + r.height / 2};
    }
    const ui::Style& style(std::string_view id) { return *surface_.layout().find(id)->style; }
    void click(ui::Point at, int count = 1) {
        input().mouse_down({ui::MouseButton::Left, at, {}, count});
        input().mouse_up({ui::MouseButton::Left, at, {}, count});
        frame();
    }

    std::shared_ptr<Panel> panel_ = std::make_shared<Panel>();
    ui::Surface surface_{panel_};
};

TEST_F(InputTest, TabAndShiftTabFollowTabIndices) {
    ui::FocusHandle list;  // focus can rest here, but Tab never stops on it
    list.tab_index(2);
    ui::FocusHandle trigger;
    trigger.tab_stop(true).tab_index(2);
    panel_->build = [&](ui::RenderContext&) {
        return root()
            .child(button("c", 3))
            .child(button("a", 1))
            .child(button("b1", 2))
            .child(ui::div().set_id("list").h(px(20)).track_focus(list))
            .child(button("b2", 2))
            .child(ui::div().set_id("trigger").h(px(20)).track_focus(trigger))
            .child(button("disabled", -1))
            .child(ui::div().set_id("plain").h(px(20)).focusable());
    };
    frame();
    const std::vector<std::string> forward = {"a", "b1", "b2", "trigger", "c", "a"};
    for (const std::string& id : forward) {
        EXPECT_TRUE(press("tab"));
        EXPECT_EQ(focused(), id);
    }
    const std::vector<std::string> back = {"c", "trigger", "b2", "b1", "a", "c"};
    for (const std::string& id : back) {
        EXPECT_TRUE(press("shift-tab"));
        EXPECT_EQ(focused(), id);
    }
    // From an element off the Tab order, Tab goes on from where it would
    // stand: equal indices in tree order.
    input().focus(list);
    frame();
    press("tab");
    EXPECT_EQ(focused(), "b2");
    input().focus(list);
    frame();
    press("shift-tab");
    EXPECT_EQ(focused(), "b1");
}

TEST_F(InputTest, FocusRingOnlyAfterKeyboardFocusAndFocusKeptById) {
    auto ring = [](ui::Style& s) { s.border = {2, 2, 2, 2}; };
    panel_->build = [&](ui::RenderContext&) {
        return root()
            .child(button("one", 1).border(1).focus_visible(ring))
            .child(button("two", 2).border(1).focus_visible(ring));
    };
    frame();
    click(centre("two"));
    EXPECT_EQ(focused(), "two");
    EXPECT_EQ(style("two").border.top, 1);  // a click shows no ring

    press("shift-tab");
    EXPECT_EQ(focused(), "one");
    EXPECT_EQ(style("one").border.top, 2);
    EXPECT_TRUE(input().focus_visible());

    // The root view renders a fresh tree: the id keeps focus and ring.
    const int renders = panel_->renders;
    surface_.redraw();
    frame();
    EXPECT_GT(panel_->renders, renders);
    EXPECT_EQ(focused(), "one");
    EXPECT_EQ(style("one").border.top, 2);

    // A press elsewhere ends keyboard modality; the ring goes.
    input().mouse_down({ui::MouseButton::Left, {390, 290}, {}, 1});
    input().mouse_up({ui::MouseButton::Left, {390, 290}, {}, 1});
    frame();
    EXPECT_EQ(focused(), "one");
    EXPECT_EQ(style("one").border.top, 1);
}

// A frame that no longer draws the focused element hands focus to the tab
// stop in its place, with the ring a keyboard user sees; a disabled
// control (out of the Tab order) keeps the place it had.
TEST_F(InputTest, FocusGoesOnWhenTheFocusedElementIsGone) {
    using Stops = std::vector<std::pair<std::string, int>>;
    struct Case {
        const char* name;
        Stops before;             // "b" is focused with Tab
        std::vector<Stops> then;  // the frames that follow
        const char* expected;
    };
    const std::vector<Case> cases = {
        {"the one that takes its index",
         {{"a", 1}, {"b", 2}, {"c", 3}},
         {{{"a", 1}, {"d", 2}, {"c", 3}}},
         "d"},
        {"the same one among equal indices",
         {{"x", 2}, {"b", 2}, {"c", 3}},
         {{{"x", 2}, {"d", 2}, {"c", 3}}},
         "d"},
        {"else the next index", {{"a", 1}, {"b", 2}, {"c", 3}}, {{{"a", 1}, {"c", 3}}}, "c"},
        {"else the first in Tab order", {{"a", 1}, {"b", 2}}, {{{"c", 1}, {"a", 0}}}, "a"},
        {"disabled, then gone",
         {{"a", 1}, {"b", 2}, {"c", 3}},
         {{{"a", 1}, {"b", -1}, {"c", 3}}, {{"a", 1}, {"c", 3}, {"d", 2}}},
         "d"},
    };
    auto ring = [](ui::Style& s) { s.border = {2, 2, 2, 2}; };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Stops shown = c.before;
        panel_->build = [&](ui::RenderContext&) {
            ui::Element tree = root();
            for (const auto& [id, index] : shown)
                tree.child(button(id, index).border(1).focus_visible(ring));
            return tree;
        };
        input().blur();
        surface_.redraw();
        frame();
        for (int i = 0; i < 8 && focused() != "b"; ++i) press("tab");
        ASSERT_EQ(focused(), "b");
        for (const Stops& next : c.then) {
            shown = next;
            surface_.redraw();
            frame();
        }
        EXPECT_EQ(focused(), c.expected);
        frame();  // the ring follows focus on the next frame, as after a Tab
        EXPECT_EQ(style(c.expected).border.top, 2);
    }

    // Focus given ahead of its element waits for the frame that draws it.
    ui::FocusHandle later;
    later.tab_stop(true).tab_index(9);
    bool drawn = false;
    panel_->build = [&](ui::RenderContext&) {
        ui::Element tree = root().child(button("a", 1));
        if (drawn)
            tree.child(ui::div().set_id("later").h(px(20)).track_focus(later));
        return tree;
    };
    surface_.redraw();
    frame();
    input().focus(later);
    frame();
    EXPECT_TRUE(input().is_focused(later));
    drawn = true;
    surface_.redraw();
    frame();
    EXPECT_EQ(focused(), "later");
}

TEST_F(InputTest, FocusObserversCompareOldAndNewPaths) {
    ui::FocusHandle section, field, other;
    field.tab_stop(true);
    panel_->build = [&](ui::RenderContext&) {
        return root()
            .child(ui::div().set_id("section").track_focus(section).child(
                ui::div().set_id("field").h(px(20)).track_focus(field)))
            .child(ui::div().set_id("other").h(px(20)).track_focus(other));
    };
    frame();
    std::vector<std::string> heard;
    auto s1 = input().on_focus_in(section, [&](const ui::FocusChange&) { heard.push_back("in"); });
    auto s2 =
        input().on_focus_out(section, [&](const ui::FocusChange&) { heard.push_back("out"); });
    auto s3 = input().on_focus(field, [&](const ui::FocusChange& c) {
        heard.push_back("field");
        EXPECT_TRUE(c.current.ends_at(field));
        EXPECT_FALSE(c.previous.contains(field));
    });
    auto s4 = input().on_blur(field, [&](const ui::FocusChange&) { heard.push_back("blur"); });

    input().focus(field);
    EXPECT_TRUE(heard.empty());  // heard after the frame that shows it
    frame();
    EXPECT_EQ(heard, (std::vector<std::string>{"in", "field"}));
    // Inside the section, from the field to the section: still in.
    input().focus(section);
    frame();
    EXPECT_EQ(heard, (std::vector<std::string>{"in", "field", "blur"}));
    surface_.redraw();
    frame();
    EXPECT_EQ(heard.size(), 3u);  // a redraw alone changes nothing
    input().focus(other);
    frame();
    EXPECT_EQ(heard.back(), "out");
    s1.cancel();
    input().focus(field);
    frame();
    EXPECT_EQ(heard.back(), "field");
    EXPECT_EQ(std::count(heard.begin(), heard.end(), "in"), 1);
}

TEST_F(InputTest, EnterOrSpaceOnAFocusedButtonActivatesOnceInTheBubblePhase) {
    std::vector<std::string> log;
    panel_->build = [&](ui::RenderContext&) {
        return root()
            .capture_action<Activate>([&](const Activate&, ui::EventContext& cx) {
                log.push_back("root capture");
                cx.propagate();
            })
            .on_action<Activate>(
                [&](const Activate&, ui::EventContext&) { log.push_back("root bubble"); })
            .child(
                button("send", 1).on_action<Activate>([&](const Activate&, ui::EventContext& cx) {
                    EXPECT_EQ(cx.phase(), ui::DispatchPhase::Bubble);
                    log.push_back("send");
                }));
    };
    frame();
    press("tab");
    ASSERT_EQ(focused(), "send");
    EXPECT_TRUE(press("enter"));
    EXPECT_TRUE(press("space", " "));
    EXPECT_EQ(log, (std::vector<std::string>{"root capture", "send", "root capture", "send"}));
}

TEST_F(InputTest, AnActionNoElementHandlesGoesToTheApplication) {
    std::vector<std::string> log;
    ui::clear_app_actions();
    ui::on_app_action<Activate>([&] { log.push_back("application"); });
    panel_->build = [&](ui::RenderContext&) {
        return root().child(button("send", 1).on_action<Activate>(
            [&](const Activate&, ui::EventContext&) { log.push_back("send"); }));
    };
    frame();
    EXPECT_TRUE(press("enter"));  // nothing focused: only the application hears it
    press("tab");
    EXPECT_TRUE(press("enter"));  // the focused element handles it first
    ui::clear_app_actions();
    EXPECT_EQ(log, (std::vector<std::string>{"application", "send"}));
}

TEST_F(InputTest, KeysInATextFieldSubmitTypeAndLeave) {
    auto handler = std::make_shared<test_support::RecordingInputHandler>();
    ui::FocusHandle field;
    field.tab_stop(true).tab_index(1);
    int submitted = 0, activated = 0;
    panel_->build = [&](ui::RenderContext&) {
        return root()
            .child(ui::div()
                       .set_id("email-field")
                       .h(px(42))
                       .key_context("WalkoraTextInput")
                       .track_focus(field)
                       .handle_input(field, handler)
                       .on_action<InputSubmit>(
                           [&](const InputSubmit&, ui::EventContext&) { ++submitted; }))
            .child(button("send", 2).on_action<Activate>(
                [&](const Activate&, ui::EventContext&) { ++activated; }));
    };
    frame();
    press("tab");
    ASSERT_EQ(focused(), "email-field");

    EXPECT_TRUE(press("enter"));
    EXPECT_EQ(submitted, 1);
    // Space is bound to Activate, which nothing here handles: it is text.
    EXPECT_TRUE(press("space", " "));
    EXPECT_TRUE(press("a"));
    EXPECT_TRUE(press("shift-b", "B"));
    EXPECT_EQ(handler->text(), " aB");
    // Keys with Ctrl type nothing; an unbound one is not handled.
    EXPECT_FALSE(press("ctrl-q"));
    // A field that takes no text (read-only) lets typed text go.
    handler->accepting = false;
    EXPECT_FALSE(press("c"));
    handler->accepting = true;
    EXPECT_EQ(handler->text(), " aB");
    EXPECT_EQ(activated, 0);

    // Tab leaves the field; on the button Enter and Space activate.
    press("tab");
    EXPECT_EQ(focused(), "send");
    press("space", " ");
    EXPECT_EQ(activated, 1);
    EXPECT_EQ(handler->text(), " aB");
}

TEST_F(InputTest, KeyListenersStopPropagationOrPreventDefault) {
    auto handler = std::make_shared<test_support::RecordingInputHandler>();
    ui::FocusHandle field;
    std::vector<std::string> log;
    bool stop_escape = true;
    panel_->build = [&](ui::RenderContext&) {
        return root()
            .capture_key_down([&](const ui::KeyDownEvent& e, ui::EventContext& cx) {
                log.push_back("capture " + e.keystroke.key);
                if (e.keystroke.key == "escape" && stop_escape)
                    cx.stop_propagation();
            })
            .on_key_down([&](const ui::KeyDownEvent& e, ui::EventContext&) {
                log.push_back("root " + e.keystroke.key);
            })
            .child(ui::div()
                       .set_id("list")
                       .h(px(40))
                       .track_focus(field)
                       .handle_input(field, handler)
                       .on_key_down([&](const ui::KeyDownEvent& e, ui::EventContext& cx) {
                           log.push_back("list " + e.keystroke.key);
                           if (e.keystroke.key == "down")
                               cx.prevent_default();
                       }));
    };
    frame();
    input().focus(field);
    frame();
    EXPECT_TRUE(press("escape"));
    EXPECT_EQ(log, (std::vector<std::string>{"capture escape"}));
    log.clear();
    // Prevented: later listeners still hear it, but nothing else happens.
    EXPECT_TRUE(press("down"));
    EXPECT_EQ(log, (std::vector<std::string>{"capture down", "list down", "root down"}));
    // Not consumed: the key goes on to text input.
    log.clear();
    EXPECT_TRUE(press("x"));
    EXPECT_EQ(log, (std::vector<std::string>{"capture x", "list x", "root x"}));
    EXPECT_EQ(handler->text(), "x");
}

TEST_F(InputTest, HoverAndPressedLooksSurviveARedraw) {
    panel_->build = [&](ui::RenderContext&) {
        return root()
            .child(ui::div().set_id("other").h(px(40)))
            .child(ui::div()
                       .set_id("save")
                       .h(px(32))
                       .bg(ui::kWhite)
                       .hover([](ui::Style& s) {
                           s.background = kHover;
                           s.opacity = 0.88f;
                           s.cursor = ui::Cursor::Pointer;
                       })
                       .active([](ui::Style& s) { s.opacity = 0.76f; }));
    };
    frame();
    const ui::Point over = centre("save");
    input().mouse_move({over, std::nullopt, {}});
    // Only the button's box is painted again for a change of look.
    const std::optional<ui::Rect> dirty = surface_.prepare();
    surface_.frame_done();
    ASSERT_TRUE(dirty.has_value());
    EXPECT_EQ(*dirty, *surface_.bounds_of("save"));
    EXPECT_EQ(std::get<ui::Rgba>(style("save").background), kHover);
    EXPECT_EQ(style("save").opacity, 0.88f);
    EXPECT_EQ(input().cursor(), ui::Cursor::Pointer);

    surface_.redraw();
    frame();
    EXPECT_EQ(std::get<ui::Rgba>(style("save").background), kHover);

    input().mouse_down({ui::MouseButton::Left, over, {}, 1});
    frame();
    EXPECT_EQ(style("save").opacity, 0.76f);
    surface_.redraw();
    frame();
    EXPECT_EQ(style("save").opacity, 0.76f);
    EXPECT_TRUE(input().is_pressed("save"));

    // Released elsewhere: neither pressed nor hovered.
    input().mouse_up({ui::MouseButton::Left, centre("other"), {}, 1});
    frame();
    EXPECT_EQ(style("save").opacity, 1.0f);
    EXPECT_EQ(std::get<ui::Rgba>(style("save").background), ui::kWhite);
    EXPECT_EQ(input().cursor(), ui::Cursor::Default);
}

TEST_F(InputTest, ClicksAndListenersInBothPhases) {
    std::vector<std::string> log;
    panel_->build = [&](ui::RenderContext&) {
        return root()
            .child(ui::div()
                       .set_id("field")
                       .h(px(40))
                       .on_mouse_down(ui::MouseButton::Left,
                                      [&](const ui::MouseDownEvent&, ui::EventContext&) {
                                          log.push_back("field down");
                                      })
                       .on_mouse_up(ui::MouseButton::Left,
                                    [&](const ui::MouseUpEvent&, ui::EventContext&) {
                                        log.push_back("field up");
                                    })
                       .on_mouse_up_out(ui::MouseButton::Left,
                                        [&](const ui::MouseUpEvent&, ui::EventContext&) {
                                            log.push_back("field up outside");
                                        })
                       .on_mouse_move([&](const ui::MouseMoveEvent& e, ui::EventContext&) {
                           if (e.pressed_button)
                               log.push_back("field drag");
                       }))
            .child(ui::div().set_id("list").h(px(40)).on_mouse_down_out(
                [&](const ui::MouseDownEvent&, ui::EventContext&) {
                    log.push_back("list down outside");
                }))
            .child(ui::div().set_id("save").h(px(40)).on_click(
                [&](const ui::ClickEvent& e, ui::EventContext&) {
                    log.push_back("click " + std::to_string(e.click_count()));
                }));
    };
    frame();
    // A drag that starts in the field and ends outside it.
    input().mouse_down({ui::MouseButton::Left, centre("field"), {}, 1});
    input().mouse_move({centre("field"), ui::MouseButton::Left, {}});
    input().mouse_move({centre("save"), ui::MouseButton::Left, {}});
    input().mouse_up({ui::MouseButton::Left, centre("save"), {}, 1});
    EXPECT_EQ(log, (std::vector<std::string>{"list down outside", "field down", "field drag",
                                             "field up outside"}));
    log.clear();

    // A click survives a redraw between press and release. (The field
    // hears every release outside it: that is how its drag ends.)
    input().mouse_down({ui::MouseButton::Left, centre("save"), {}, 2});
    surface_.redraw();
    frame();
    input().mouse_up({ui::MouseButton::Left, centre("save"), {}, 2});
    EXPECT_EQ(log, (std::vector<std::string>{"list down outside", "field up outside", "click 2"}));
    log.clear();
    // Pressed on the button, released off it: no click.
    input().mouse_down({ui::MouseButton::Left, centre("save"), {}, 1});
    input().mouse_up({ui::MouseButton::Left, centre("list"), {}, 1});
    EXPECT_EQ(log, (std::vector<std::string>{"list down outside", "field up outside"}));
}

// clang-format off
ui::Element scroller(std::string id, float height, std::vector<ui::Element> sections) {
    return ui::div().set_id(std::move(id)).h(px(height)).overflow_y_scroll().flex_col()
        .add_children(std::move(sections));
}
// clang-format on

ui::Element section(std::string id, float height) {
    return ui::div().set_id(std::move(id)).h(px(height)).flex_none();
}

TEST_F(InputTest, TheWheelScrollsTheDeepestContainerThatCanMove) {
    ui::ScrollHandle page;
    panel_->build = [&](ui::RenderContext&) {
        std::vector<ui::Element> inner;
        inner.push_back(section("inner-a", 100));
        inner.push_back(section("inner-b", 100));
        std::vector<ui::Element> outer;
        outer.push_back(scroller("inner", 100, std::move(inner)).flex_none());
        outer.push_back(section("tail", 400));
        return root().child(scroller("page", 300, std::move(outer)).track_scroll(page));
    };
    frame();
    const ui::Point p = centre("inner");
    // The list moves first, up to its end, kept by its id (it has no handle).
    EXPECT_TRUE(input().scroll_wheel({p, {0, -60}, {}}));
    frame();
    EXPECT_EQ(surface_.layout().find("inner")->scroll.y, 60);
    EXPECT_EQ(page.offset().y, 0);
    input().scroll_wheel({p, {0, -60}, {}});
    frame();
    EXPECT_EQ(surface_.layout().find("inner")->scroll.y, 100);
    // At its end it hands the wheel to the page.
    input().scroll_wheel({p, {0, -60}, {}});
    frame();
    EXPECT_EQ(page.offset().y, 60);
    surface_.redraw();
    frame();
    EXPECT_EQ(surface_.layout().find("inner")->scroll.y, 100);
    EXPECT_EQ(page.max_offset().y, 200);

    page.scroll_to_top();
    frame();
    EXPECT_EQ(page.offset().y, 0);
    EXPECT_EQ(surface_.bounds_of("inner")->y, 0);
}

TEST_F(InputTest, AScrollAnchorBringsItsSectionIntoViewOnTheNextFrame) {
    ui::ScrollHandle scroll;
    ui::ScrollAnchor report(scroll);
    bool ask_while_rendering = false;
    panel_->build = [&](ui::RenderContext&) {
        if (ask_while_rendering) {
            ask_while_rendering = false;
            report.scroll_into_view();
        }
        std::vector<ui::Element> sections;
        sections.push_back(section("top", 250));
        sections.push_back(section("report", 120).scroll_anchor(report));
        sections.push_back(section("bottom", 400));
        return root().padding_top(px(10)).child(
            scroller("main", 200, std::move(sections)).track_scroll(scroll));
    };
    frame();
    EXPECT_EQ(surface_.bounds_of("report")->y, 260);

    report.scroll_into_view();
    EXPECT_TRUE(surface_.frame_pending());
    frame();
    EXPECT_EQ(scroll.offset().y, 250);
    EXPECT_EQ(surface_.bounds_of("report")->y, scroll.bounds().y);
    EXPECT_EQ(report.bounds().y, 10);

    // Asked while the tree that holds it renders: the same frame shows it.
    scroll.scroll_to_top();
    frame();
    EXPECT_EQ(surface_.bounds_of("report")->y, 260);
    ask_while_rendering = true;
    surface_.redraw();
    frame();
    EXPECT_EQ(surface_.bounds_of("report")->y, 10);
}

// Lays the surface out until no frame is pending: a focus move brings its
// element into view one container a layout.
void settle(ui::Surface& surface) {
    for (int i = 0; i < 5 && surface.frame_pending(); ++i) {
        surface.prepare();
        surface.frame_done();
    }
}

TEST_F(InputTest, FocusMovesBringTheFocusedElementIntoView) {
    ui::ScrollHandle page;
    panel_->build = [&](ui::RenderContext&) {
        std::vector<ui::Element> inner;
        inner.push_back(section("inner-top", 150));
        inner.push_back(button("deep", 2).flex_none());
        std::vector<ui::Element> outer;
        outer.push_back(button("first", 1).flex_none());
        outer.push_back(section("gap", 400));
        outer.push_back(scroller("inner", 100, std::move(inner)).flex_none());
        outer.push_back(section("tail", 200));
        outer.push_back(button("last", 3).flex_none());
        return root().child(scroller("page", 300, std::move(outer)).track_scroll(page));
    };
    frame();
    const auto visible = [&](std::string_view id) {
        const ui::Rect r = *surface_.bounds_of(id);
        const ui::Rect view = *surface_.bounds_of("page");
        return r.y >= view.y && r.bottom() <= view.bottom();
    };
    // Tab to an element inside a list below the fold: the list and then
    // the page move, each as little as it takes.
    press("tab");
    settle(surface_);
    EXPECT_EQ(focused(), "first");
    EXPECT_EQ(page.offset().y, 0);
    press("tab");
    settle(surface_);
    ASSERT_EQ(focused(), "deep");
    EXPECT_TRUE(visible("deep"));
    EXPECT_GT(surface_.layout().find("inner")->scroll.y, 0);
    EXPECT_TRUE(surface_.bounds_of("deep")->bottom() <= surface_.bounds_of("inner")->bottom());
    press("tab");
    settle(surface_);
    EXPECT_TRUE(visible("last"));
    EXPECT_EQ(page.offset().y, page.max_offset().y);
    // Back to the top with Tab wrapping round.
    press("tab");
    settle(surface_);
    EXPECT_EQ(focused(), "first");
    EXPECT_TRUE(visible("first"));
    // Focus given by a click on a visible element moves nothing.
    const float before = page.offset().y;
    input().focus_next();
    settle(surface_);
    EXPECT_TRUE(visible("deep"));
    EXPECT_GE(page.offset().y, before);
}

TEST_F(InputTest, PageAndArrowKeysScrollUnlessATextFieldHoldsFocus) {
    ui::ScrollHandle page;
    auto handler = std::make_shared<test_support::RecordingInputHandler>();
    ui::FocusHandle field;
    field.tab_stop(true).tab_index(1);
    panel_->build = [&](ui::RenderContext&) {
        std::vector<ui::Element> sections;
        sections.push_back(ui::div()
                               .set_id("field")
                               .h(px(40))
                               .flex_none()
                               .key_context("WalkoraTextInput")
                               .track_focus(field)
                               .handle_input(field, handler));
        sections.push_back(section("body", 1000));
        return root().child(scroller("page", 300, std::move(sections)).track_scroll(page));
    };
    frame();
    const auto offset = [&] { return page.offset().y; };
    struct Case {
        const char* key;
        bool handled;
        float offset;
    };
    // Nothing focused: the window's container moves; a page keeps a line
    // of the last in view, and a key that cannot move it is not taken.
    const std::vector<Case> cases = {
        {"pagedown", true, 260},  {"down", true, 300}, {"end", true, 740},
        {"pagedown", false, 740}, {"up", true, 700},   {"pageup", true, 440},
        {"home", true, 0},        {"up", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(press(c.key), c.handled);
        EXPECT_EQ(offset(), c.offset);
    }
    // Modified keys are left alone.
    EXPECT_FALSE(press("ctrl-end"));
    EXPECT_EQ(offset(), 0);
    // In a text field the keys are the field's.
    press("tab");
    ASSERT_TRUE(input().is_focused(field));
    EXPECT_FALSE(press("pagedown"));
    EXPECT_FALSE(press("end"));
    EXPECT_EQ(offset(), 0);
}

}  // namespace input_test
}  // namespace
