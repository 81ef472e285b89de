// The letter a missing picture is replaced by.
#include "native-ui/widgets/controls/title_initial.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {
namespace title_initial_test {

TEST(TitleInitial, FirstCharacterOfTheTrimmedTitleUpperCased) {
    struct Case {
        std::string title;
        std::string initial;
    };
    const Case cases[] = {
        {"Hades", "H"},
        {"  zelda", "Z"},
        {"\t\xE3\x80\x80"
         "celeste",
         "C"},                        // tab and ideographic space trimmed
        {"\xC3\xA9lan", "\xC3\x89"},  // é -> É
        {"\xC3\x9F"
         "eta",
         "SS"},                                        // ß has a two-letter upper case
        {"\xE6\x97\xA5\xE6\x9C\xAC", "\xE6\x97\xA5"},  // no case: kept
        {"9 Years", "9"},
        {"", "?"},
        {"   \n", "?"},
    };
    for (const Case& c : cases) EXPECT_EQ(native_ui::title_initial(c.title), c.initial) << c.title;
}

}  // namespace title_initial_test
}  // namespace
