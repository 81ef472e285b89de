// The update indicator: its action texts, and the icon's SVG per kind.
#include "native-ui/widgets/update_icon.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <QByteArray>
#include <QSvgRenderer>
#include <string>
#include <vector>

#include "native-ui/kit/tree/color.hpp"
#include "support/ui/qt_app.hpp"

namespace {
namespace update_icon_test {

using host::UpdateAvailable;
using host::UpdateDownloading;
using host::UpdateReady;
using host::UpdateStatusView;
using host::UpdateWaiting;

// Checks the two strings an update status is turned into, the action text and the SVG document.
// Labels are compared whole, while the SVG is searched for fragments, so the parts around them are
// free to change. Expected colours come from the theme lookup, which the constructor installs
// before any case asks for one. Fragments cannot show that a document is well formed, so the last
// loop also hands each kind to Qt's SVG parser.
class UpdateIconTest : public ::testing::Test {
  protected:
    UpdateIconTest() {
        test_support::ensure_qt_app();
        resources::install_theme_lookup();
    }
    static std::string rgba(bool dark, const char* token) {
        const ui::Rgba c = ui::theme_color(dark, token);
        // Has to match the SVG's spelling character by character, since the tests search for it as
        // text. Alpha becomes a fraction with three decimals: 255 gives 1.000.
        return fmt::format("rgba({},{},{},{:.3f})", c.r(), c.g(), c.b(), c.a() / 255.0);
    }
};

TEST_F(UpdateIconTest, ActionTextPerKind) {
    struct Case {
        UpdateStatusView status;
        const char* text;
    };
    // The percentage is capped in the text, so 150 reads as 100%. For the ready and waiting kinds
    // the flag selects a different sentence for the same version.
    const std::vector<Case> cases = {
        {UpdateAvailable{"1.2.0"}, "Update 1.2.0 available. Download it"},
        {UpdateDownloading{"1.2.0", 42}, "Downloading update 1.2.0, 42%"},
        {UpdateDownloading{"1.2.0", 150}, "Downloading update 1.2.0, 100%"},
        {UpdateReady{"1.2.0", false}, "Update 1.2.0 downloaded. Restart to install"},
        {UpdateReady{"1.2.0", true},
         "Update 1.2.0 installs and restarts when Walkora is idle. Restart now"},
        {UpdateWaiting{"1.2.0", false}, "Update 1.2.0 is ready. Try again in a moment"},
        {UpdateWaiting{"1.2.0", true}, "Update 1.2.0 installs once Walkora is idle"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(update_icon::update_action_label(c.status, resources::Language::English), c.text);
    }
}

TEST_F(UpdateIconTest, ProgressRingDashFollowsTheCappedPercent) {
    struct Case {
        std::uint8_t percent;
        const char* offset;
    };
    // The dash is as long as a circle of radius 10, 2 * pi * 10 = 62.83, and the offset hides the
    // part not yet done: at 50 percent, half of it, 31.42. Without the cap, 150 would give a
    // negative offset.
    for (const auto& c :
         std::vector<Case>{{0, "62.83"}, {50, "31.42"}, {100, "0.00"}, {150, "0.00"}}) {
        const std::string svg =
            update_icon::update_icon_svg(UpdateDownloading{"2.0.0", c.percent}, true);
        EXPECT_NE(svg.find(R"(stroke-dasharray="62.83")"), std::string::npos) << svg;
        // The percent is printed through int because a std::uint8_t would be streamed as a
        // character.
        EXPECT_NE(svg.find(fmt::format(R"(stroke-dashoffset="{}")", c.offset)), std::string::npos)
            << int(c.percent) << svg;
        // An SVG circle's outline starts at three o'clock; turning it by -90 degrees about the
        // centre (12, 12) makes progress start at the top. The ~ delimiter is needed because the
        // text contains a parenthesis followed by a quote, which would end a plain raw string.
        EXPECT_NE(svg.find(R"~(transform="rotate(-90 12 12)")~"), std::string::npos);
    }
}

TEST_F(UpdateIconTest, ShapesAndColoursPerKindAndTheme) {
    // The braces after stroke are a format placeholder for the colour, so one pattern serves both
    // themes. Being a run-time string, it has to go through fmt::runtime.
    const std::string arrow =
        R"(<path d="M12 4v10.5M7.5 10 12 14.5 16.5 10M5 19.5h14" fill="none" stroke="{}" stroke-width="2" )"
        R"(stroke-linecap="round" stroke-linejoin="round"/>)";
    // The arrow takes the accent: the tint in the dark theme, the text colour in the light one.
    EXPECT_NE(update_icon::update_icon_svg(UpdateAvailable{"1"}, true)
                  .find(fmt::format(fmt::runtime(arrow), rgba(true, "tint"))),
              std::string::npos);
    EXPECT_NE(update_icon::update_icon_svg(UpdateAvailable{"1"}, false)
                  .find(fmt::format(fmt::runtime(arrow), rgba(false, "text"))),
              std::string::npos);

    const std::string ready = update_icon::update_icon_svg(UpdateReady{"1", false}, false);
    EXPECT_NE(ready.find(R"(d="M15.8 18.1l1.5 1.5 2.9-3" fill="none" stroke=")" +
                         rgba(false, "onTintInk") + R"(" stroke-width="1.6")"),
              std::string::npos)
        << ready;
    // The two bars stand 1.2 to either side of the centre of the disc checked below, at x = 18,
    // and take the background colour to stand out from it.
    const std::string waiting = update_icon::update_icon_svg(UpdateWaiting{"1", true}, true);
    EXPECT_NE(waiting.find(R"(d="M16.8 16.2v3.6M19.2 16.2v3.6" fill="none" stroke=")" +
                           rgba(true, "background") + R"(" stroke-width="1.5")"),
              std::string::npos);
    EXPECT_NE(waiting.find(R"(<circle cx="18" cy="18" r="5" fill=")" + rgba(true, "textDim")),
              std::string::npos);

    // Every form is a document the SVG renderer accepts.
    for (const UpdateStatusView& s :
         std::vector<UpdateStatusView>{UpdateAvailable{"1"}, UpdateDownloading{"1", 30},
                                       UpdateReady{"1", true}, UpdateWaiting{"1", false}}) {
        for (const bool dark : {false, true}) {
            const std::string svg = update_icon::update_icon_svg(s, dark);
            EXPECT_TRUE(svg.starts_with(
                R"(<svg xmlns="http://www.w3.org/2000/svg" width="24" height="24" viewBox="0 0 24 24">)"));
            QSvgRenderer renderer(QByteArray::fromStdString(svg));
            // A broken attribute or an unclosed tag would pass the fragment searches above but
            // fail to load here.
            EXPECT_TRUE(renderer.isValid()) << svg;
        }
    }
}

}  // namespace update_icon_test
}  // namespace
