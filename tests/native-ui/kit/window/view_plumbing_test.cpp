// What views need around them: a root view built with its window at hand
// (observing it before it shows), the window seen from a render, and the
// builders of children that come and go.
#include <gtest/gtest.h>

#include <QWidget>
#include <optional>
#include <ranges>
#include <string>
#include <vector>

#include "native-ui/kit/tree/builders.hpp"
#include "native-ui/kit/tree/listener.hpp"
#include "native-ui/kit/tree/view.hpp"
#include "native-ui/kit/window/surface.hpp"
#include "native-ui/kit/window/window.hpp"
#include "support/ui/manual_scheduler.hpp"
#include "support/ui/qt_app.hpp"

namespace {
namespace view_plumbing_test {

// A root view that, like the main window's, observes its window from the
// moment it is made.
class Root final : public ui::View {
  public:
    explicit Root(ui::Window& window) {
        visible_when_made = window.is_visible();
        subscriptions.push_back(
            window.on_visibility_change(ui::listener(*this, &Root::on_visibility)));
        subscriptions.push_back(window.on_activation_change(
            ui::listener(*this, [](Root& r, bool active) { r.activations.push_back(active); })));
    }
    ui::Element render(ui::RenderContext& cx) override {
        rendered_in = cx.window();
        rendered_at = cx.now();
        return ui::div().size_full();
    }
    void on_visibility(bool hidden) { hidden_heard.push_back(hidden); }

    bool visible_when_made = true;
    std::vector<bool> hidden_heard;
    std::vector<bool> activations;
    ui::Window* rendered_in = nullptr;
    base::MonoTime rendered_at{};
    std::vector<ui::Subscription> subscriptions;
};

TEST(WindowBuilder, RootViewObservesTheWindowBeforeItShows) {
    test_support::ensure_qt_app();
    // Without a clock of its own the window renders on the timers' clock.
    base::FakeClock clock;
    ui::set_ui_scheduler(std::make_shared<test_support::ManualScheduler>(clock));
    std::shared_ptr<Root> root;
    auto window = ui::Window::open({}, [&](ui::Window& w) {
        root = std::make_shared<Root>(w);
        return root;
    });
    ASSERT_TRUE(window.has_value()) << window.error();
    ASSERT_TRUE(root);
    EXPECT_FALSE(root->visible_when_made);
    EXPECT_EQ(root->hidden_heard, (std::vector<bool>{false}));  // the first show was heard
    ASSERT_TRUE(test_support::wait_until([&] { return root->rendered_in != nullptr; }));
    EXPECT_EQ(root->rendered_in, window->get());
    EXPECT_EQ(root->rendered_at, clock.mono());

    (*window)->widget()->hide();
    EXPECT_EQ(root->hidden_heard, (std::vector<bool>{false, true}));

    // A builder without a view opens nothing.
    const auto none = ui::Window::open({}, [](ui::Window&) { return std::shared_ptr<ui::View>(); });
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error(), "the window has no root view");
    window->reset();
    ui::set_ui_scheduler(nullptr);
}

TEST(WindowBuilder, ObserversOfADroppedViewDoNothing) {
    test_support::ensure_qt_app();
    ui::Window* seen = nullptr;
    auto window = ui::Window::open({}, [&](ui::Window& w) {
        seen = &w;
        return std::make_shared<Root>(w);
    });
    ASSERT_TRUE(window.has_value()) << window.error();
    // A second view observes the same window and is dropped with its
    // subscriptions moved out of it: only the weak binding stands between
    // the observer and the freed view.
    auto other = std::make_shared<Root>(**window);
    std::vector<ui::Subscription> kept = std::move(other->subscriptions);
    other.reset();
    (*window)->widget()->hide();  // AddressSanitizer reports any touch of the freed view
    (*window)->show();
    EXPECT_EQ(seen, window->get());
}

class Plain final : public ui::View {
  public:
    ui::Element render(ui::RenderContext& cx) override {
        window = cx.window();
        ++renders;
        return ui::div();
    }
    ui::Window* window = nullptr;
    int renders = 0;
};

TEST(SurfaceWithoutWindow, RenderSeesNoWindow) {
    test_support::ensure_qt_app();
    base::FakeClock clock;
    auto view = std::make_shared<Plain>();
    ui::Surface surface(nullptr, clock);
    surface.set_root(view);
    surface.set_viewport({10, 10}, 1);
    surface.prepare();
    EXPECT_EQ(view->renders, 1);
    EXPECT_EQ(view->window, nullptr);
}

TEST(Builders, ChildrenComeAndGo) {
    int built = 0;
    const auto box = [&] {
        ++built;
        return ui::div().set_id("box");
    };
    EXPECT_TRUE(ui::when(false, box).empty());
    EXPECT_EQ(built, 0);  // not built while not wanted
    ASSERT_EQ(ui::when(true, box).size(), 1U);
    EXPECT_EQ(built, 1);

    const std::vector<std::string> names{"ada", "", "lin"};
    const auto ids = [](const std::vector<ui::Element>& v) {
        std::vector<std::string> out;
        for (const ui::Element& e : v) out.push_back(e.id);
        return out;
    };
    EXPECT_EQ(ids(ui::children(names, [](const std::string& n) { return ui::div().set_id(n); })),
              (std::vector<std::string>{"ada", "", "lin"}));
    EXPECT_EQ(ids(ui::children(names,
                               [](std::size_t i, const std::string& n) {
                                   return ui::div().set_id(std::to_string(i) + n);
                               })),
              (std::vector<std::string>{"0ada", "1", "2lin"}));
    // Items answered with nothing are left out; indices still count them.
    EXPECT_EQ(
        ids(ui::children(names,
                         [](std::size_t i, const std::string& n) -> std::optional<ui::Element> {
                             if (n.empty())
                                 return std::nullopt;
                             return ui::div().set_id(std::to_string(i));
                         })),
        (std::vector<std::string>{"0", "2"}));
    const ui::Element list = ui::div()
                                 .add_children(ui::when(true, box))
                                 .add_children(ui::children(std::views::iota(0, 3), [](int i) {
                                     return ui::text(std::to_string(i));
                                 }));
    EXPECT_EQ(list.children.size(), 4U);
}

}  // namespace view_plumbing_test
}  // namespace
