// What the root view's tests share: a UI thread on a fake clock, a system
// appearance the test sets, a recording command callback, and signed-in
// records to start from.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "native-ui/kit/input/keymap.hpp"
#include "native-ui/kit/platform/appearance.hpp"
#include "native-ui/kit/window/appearance.hpp"
#include "native-ui/kit/window/surface.hpp"
#include "native-ui/kit/window/timer.hpp"
#include "native-ui/resources/resources.hpp"
#include "native-ui/root_view/root_view.hpp"
#include "native-ui/widgets/controls/commands.hpp"
#include "support/ui/manual_scheduler.hpp"
#include "support/ui/qt_app.hpp"

namespace root_view_fixture {

class TestAppearance final : public ui::platform::AppearanceSource {
  public:
    bool dark() const override { return dark_; }
    void set_listener(std::function<void(bool)> listener) override {
        listener_ = std::move(listener);
    }
    void set(bool dark) {
        dark_ = dark;
        if (listener_)
            listener_(dark);
    }

  private:
    bool dark_ = false;
    std::function<void(bool)> listener_;
};

class Recorder final : public host::CommandSink {
  public:
    void dispatch(host::UiCommand command) override { sent.push_back(std::move(command)); }
    std::optional<std::string> version() const override { return "0.1.11"; }
    std::vector<host::UiCommand> sent;
};

// Signed in as `id`, e-mail sign-in offered, the introduction done.
inline host::HostViewState signed_in_view(std::string id = "acct-1") {
    host::HostViewState view = host::HostViewState::initial(true);
    view.account.phase = host::AccountPhase::Authenticated;
    view.account.profile = host::AccountProfile{false, std::move(id), "Ann", "ann@example.com"};
    view.account.email_sign_in_available = true;
    view.preferences.onboarding = host::OnboardingKnown{true};
    return view;
}

// Signed out, every sign-in method offered, the introduction done.
inline host::HostViewState signed_out_view() {
    host::HostViewState view = host::HostViewState::initial(true);
    view.preferences.onboarding = host::OnboardingKnown{true};
    view.account.email_sign_in_available = true;
    view.account.google_sign_in_available = true;
    view.account.apple_sign_in_available = true;
    view.account.riot_sign_in_available = true;
    return view;
}

class RootViewTest : public ::testing::Test {
  protected:
    void SetUp() override {
        test_support::ensure_qt_app();
        scheduler_ = std::make_shared<test_support::ManualScheduler>(clock_);
        ui::set_ui_scheduler(scheduler_);
        ui::set_appearance_source(appearance_);
        ui::set_appearance_override(std::nullopt);
    }
    void TearDown() override {
        root_.reset();
        ui::set_appearance_override(std::nullopt);
        ui::set_ui_scheduler(nullptr);
    }

    native_ui::NativeUi& make(host::HostViewState view) {
        root_ = std::make_shared<native_ui::NativeUi>(std::move(view), recorder_, nullptr);
        return *root_;
    }
    native_ui::NativeUi& root() { return *root_; }
    std::vector<host::UiCommand>& sent() { return recorder_->sent; }

    // What a drawn root needs, as the program sets it up: the embedded
    // fonts (a family looked up in vain leaves fontconfig state behind at
    // exit), the theme, the root's actions and its key bindings. Undone by
    // `ui::clear_key_bindings()` in the test's tear-down.
    static void install_root_ui() {
        static const bool fonts = resources::register_embedded_fonts();
        ASSERT_TRUE(fonts);
        resources::install_theme_lookup();
        native_ui::register_root_actions();
        ui::clear_key_bindings();
        ui::bind_keys(native_ui::root_key_bindings());
    }

    base::FakeClock clock_;
    std::shared_ptr<test_support::ManualScheduler> scheduler_;
    std::shared_ptr<TestAppearance> appearance_ = std::make_shared<TestAppearance>();
    std::shared_ptr<Recorder> recorder_ = std::make_shared<Recorder>();
    std::shared_ptr<native_ui::NativeUi> root_;
};

// The root view drawn in a surface of its own (no window), on the fixture's
// clock, with the theme and the root's key bindings installed.
class RootSurfaceTest : public RootViewTest {
  protected:
    void SetUp() override {
        RootViewTest::SetUp();
        install_root_ui();
    }
    void TearDown() override {
        surface_.reset();
        ui::clear_key_bindings();
        RootViewTest::TearDown();
    }

    native_ui::NativeUi& show(host::HostViewState view, ui::Size size = {420, 500}) {
        make(std::move(view));
        surface_ = std::make_unique<ui::Surface>(root_, clock_);
        surface_->set_viewport(size, 1);
        frame();
        return root();
    }
    void resize(ui::Size size) {
        surface_->set_viewport(size, 1);
        frame();
    }
    void frame() {
        surface_->prepare();
        surface_->frame_done();
    }
    const ui::LayoutNode* node(std::string_view id) const { return surface_->layout().find(id); }
    bool has(std::string_view id) const { return node(id) != nullptr; }
    const ui::Element& element(std::string_view id) const {
        const ui::LayoutNode* n = node(id);
        if (n == nullptr)
            ADD_FAILURE() << "no element " << id;
        static const ui::Element none;
        return n != nullptr ? *n->element : none;
    }
    ui::Point centre(std::string_view id) const {
        const ui::Rect r = *surface_->bounds_of(id);
        return {r.x + r.width / 2, r.y + r.height / 2};
    }
    void click_at(ui::Point at) {
        surface_->input().mouse_down({ui::MouseButton::Left, at, {}, 1});
        surface_->input().mouse_up({ui::MouseButton::Left, at, {}, 1});
        frame();
    }
    bool press(std::string_view keystroke) {
        const bool handled = surface_->input().key_down({ui::Keystroke::parse(keystroke)});
        frame();
        return handled;
    }

    std::unique_ptr<ui::Surface> surface_;
};

}  // namespace root_view_fixture
