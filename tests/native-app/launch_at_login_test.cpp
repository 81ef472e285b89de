/*
 * Checks how a process decides whether it runs in a desktop session and what it reports when it
 * does not. One test feeds display, Wayland and Qt platform values straight to the classifier. The
 * other passes stub detectors to the startup gate, so the result does not depend on the machine
 * running the tests.
 */
#include "native-app/launch_at_login.hpp"

#include <gtest/gtest.h>

namespace {
namespace launch_at_login_test {

using launch_at_login::DesktopSession;

TEST(SessionCheck, DisplayOrOffscreenMeansInteractive) {
    // An empty display name counts as unset, so the row with two empty strings expects Service.
    // The platform value matters only as lower-case "offscreen", with or without a colon suffix;
    // "xcb" alone is not enough.
    const struct {
        std::optional<std::string> display, wayland, qpa;
        DesktopSession expected;
    } cases[] = {
        {":0", std::nullopt, std::nullopt, DesktopSession::Interactive},
        {std::nullopt, "wayland-0", std::nullopt, DesktopSession::Interactive},
        {std::nullopt, std::nullopt, "offscreen", DesktopSession::Interactive},
        {std::nullopt, std::nullopt, "offscreen:fontconfig", DesktopSession::Interactive},
        {"", "", std::nullopt, DesktopSession::Service},
        {std::nullopt, std::nullopt, std::nullopt, DesktopSession::Service},
        {std::nullopt, std::nullopt, "xcb", DesktopSession::Service},
        {std::nullopt, std::nullopt, "Offscreen", DesktopSession::Service},
    };
    for (const auto& c : cases)
        EXPECT_EQ(launch_at_login::desktop_session_from(c.display, c.wayland, c.qpa), c.expected)
            << c.display.value_or("-") << " " << c.wayland.value_or("-") << " "
            << c.qpa.value_or("-");
}

TEST(SessionCheck, RefusesServiceAndUnknownSessions) {
    EXPECT_TRUE(
        launch_at_login::require_interactive_session([] { return DesktopSession::Interactive; }));

    auto service =
        launch_at_login::require_interactive_session([] { return DesktopSession::Service; });
    // Fatal, because error() may be read only when the result holds one.
    ASSERT_FALSE(service);
    EXPECT_EQ(service.error(),
              "Walkora requires an interactive graphical desktop. This process has no display "
              "(neither DISPLAY nor WAYLAND_DISPLAY names one); launch it from the desktop or a "
              "terminal in the signed-in desktop session, not a service or non-interactive "
              "runner.");

    // Unknown is refused too, but with its own message: a display is named yet cannot be reached.
    auto unknown =
        launch_at_login::require_interactive_session([] { return DesktopSession::Unknown; });
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error(),
              "Could not reach the display named by DISPLAY or WAYLAND_DISPLAY for desktop "
              "startup.");
}

}  // namespace launch_at_login_test
}  // namespace
