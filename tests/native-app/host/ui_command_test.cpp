#include "native-app/host/ui_command.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {
namespace ui_command_test {

using host::UiCommand;

// A command's tag is its place in `UiCommand::Value`: the number by which
// the dispatch tests' routing table and the window's tests name it. The
// host itself sorts commands by type, so a reordered alternative would
// still reach its own handler, but every table written in tag numbers
// would then name the wrong command.
TEST(UiCommand, TagsFollowTheRoutingTable) {
    const std::vector<std::pair<UiCommand, int>> cases = {
        {UiCommand::RefreshOverview{}, 0},
        {UiCommand::StopSession{"upload-1"}, 4},
        {UiCommand::SetTheme{host::Theme::Dark, 7}, 8},
        {UiCommand::CompleteOnboarding{}, 11},
        {UiCommand::ScanHeartRate{}, 20},
        {UiCommand::ConnectHeartRate{"hr"}, 21},
        {UiCommand::ConnectWalkingPad{"pad"}, 24},
        {UiCommand::UpdateAction{host::UpdateButtonAction::InstallReady}, 26},
        {UiCommand::SetWalkingPadSharing{1, 3, "acct"}, 27},
    };
    for (const auto& [command, tag] : cases) {
        EXPECT_EQ(command.tag(), tag);
    }
}

TEST(UiCommand, CopiesOwnTheirTexts) {
    UiCommand original = UiCommand::ConnectWalkingPad{"pad-1"};
    UiCommand copy = original;
    std::get<UiCommand::ConnectWalkingPad>(original.value).device_id = "changed";
    EXPECT_EQ(std::get<UiCommand::ConnectWalkingPad>(copy.value).device_id, "pad-1");
}

}  // namespace ui_command_test
}  // namespace
