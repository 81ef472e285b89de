// The desktop entry that makes the sign-in callback scheme reach the program.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

TEST(DesktopEntry, HandlesTheCallbackSchemeWithTheUrlAsArgument) {
    std::ifstream file(std::string(WALKORA_TEST_DATA_DIR) +
                       "/../../native-app/com.walkora.desktop.desktop");
    ASSERT_TRUE(file);
    std::stringstream text;
    text << file.rdbuf();
    const std::string entry = text.str();
    EXPECT_EQ(entry.rfind("[Desktop Entry]\n", 0), 0U);
    // One URL per process, as the command line accepts it.
    EXPECT_NE(entry.find("\nExec=walkora %u\n"), std::string::npos);
    EXPECT_NE(entry.find("\nMimeType=x-scheme-handler/com.walkora.desktop;\n"), std::string::npos);
}
