// The round portrait: the letter it shows for a name, its accessible label
// with and without a picture, and a picture clipped to the circle.
#include "native-ui/widgets/controls/portrait.hpp"

#include <gtest/gtest.h>

#include <QImage>
#include <memory>
#include <string>

#include "native-ui/element_probe.hpp"
#include "native-ui/kit/tree/image.hpp"
#include "native-ui/resources/resources.hpp"
#include "support/ui/paint_surface.hpp"
#include "support/ui/qt_app.hpp"

namespace {
namespace portrait_test {

// Builds portraits from plain arguments and inspects the returned element tree; one case goes
// further, painting the tree and reading single pixels. The fixture readies the Qt application and
// the theme lookup before each case that builds an element. The initial-letter cases only turn
// strings into strings and so run without it.
class PortraitTest : public ::testing::Test {
  protected:
    void SetUp() override {
        test_support::ensure_qt_app();
        resources::install_theme_lookup();
    }
};

TEST(PortraitInitial, UpperCasesTheFirstCharacterOfTheTrimmedName) {
    struct Case {
        const char* name;
        const char* initial;
    };
    // The first character is a whole code point, not a byte: the four bytes of the emoji stay
    // together. Upper-casing may lengthen the text, so ß gives two letters and ŉ two code points.
    // Trimming covers U+3000 as well as ASCII blanks, and a name with nothing left gives "?".
    const Case cases[] = {
        {"ann", "A"},      {"  \tbob  ", "B"}, {"émile", "É"},
        {"ßeta", "SS"},    {"ŉoa", "ʼN"},      {"", "?"},
        {" \u3000 ", "?"}, {"7even", "7"},     {"\xF0\x9F\x98\x80x", "\xF0\x9F\x98\x80"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(native_ui::portrait_initial(c.name), c.initial) << c.name;
    }
}

TEST_F(PortraitTest, WithoutAPictureTheLabelIsTheNameAndTheDetail) {
    const ui::Element plain = native_ui::companion_portrait("p1", "ann", std::nullopt, nullptr,
                                                            resources::Language::English, false);
    EXPECT_EQ(plain.id, "avatar-p1");
    EXPECT_EQ(element_probe::label_of(plain), "ann");
    EXPECT_EQ(element_probe::text_of(plain), "A");

    const ui::Element detailed = native_ui::companion_portrait(
        "p2", "ann", std::string_view("Gold II"), nullptr, resources::Language::English, true);
    EXPECT_EQ(element_probe::label_of(detailed), "ann · Gold II");
}

TEST_F(PortraitTest, APictureFillsTheCircleAndIsNamedInTheLanguage) {
    QImage red(8, 8, QImage::Format_ARGB32);
    red.fill(QColor(255, 0, 0));
    const ui::ImageRef picture = std::make_shared<const ui::Image>(red);
    for (const auto& [language, label] :
         {std::pair{resources::Language::English, "Portrait of ann"},
          std::pair{resources::Language::Portuguese, "Retrato de ann"}}) {
        const ui::Element portrait =
            native_ui::companion_portrait("p", "ann", std::nullopt, picture, language, false);
        // The picture changes both sides: the label gains a localized phrase around the name, and
        // the letter disappears from the text instead of staying under the picture.
        EXPECT_EQ(element_probe::label_of(portrait), label);
        EXPECT_EQ(element_probe::text_of(portrait), "");
    }

    // Clipped to the circle: the centre is the picture's, the box's corner is not.
    const QImage painted = test_support::paint_tree(
        [&] {
            return native_ui::companion_portrait("p", "ann", std::nullopt, picture,
                                                 resources::Language::English, false);
        },
        {34, 34});
    // A circle filling the 34 by 34 area has radius 17. The pixels at (1, 1) and (32, 32) lie
    // about 22 from its centre, so an unclipped square picture would turn them red.
    EXPECT_EQ(QColor(painted.pixel(17, 17)), QColor(255, 0, 0));
    EXPECT_NE(QColor(painted.pixel(1, 1)), QColor(255, 0, 0));
    EXPECT_NE(QColor(painted.pixel(32, 32)), QColor(255, 0, 0));
}

}  // namespace portrait_test
}  // namespace
