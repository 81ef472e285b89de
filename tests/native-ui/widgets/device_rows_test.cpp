// The found-device rows of the settings page: names, numbering around the
// chosen device, focus indices, and the command each Connect button sends.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "native-ui/kit/tree/handlers.hpp"
#include "native-ui/kit/window/input.hpp"
#include "native-ui/kit/window/surface.hpp"
#include "native-ui/widgets/heart_rate.hpp"
#include "native-ui/widgets/walking_pad.hpp"
#include "support/ui/qt_app.hpp"

namespace {
namespace device_rows_test {

// Turns device lists into rows, checks the elements, then lays them out in a surface and presses
// each button with pointer input. The sink takes the host's place and keeps the commands in the
// order they arrive, which lets a test match a command to its row by position. Rows have to be
// inspected before they go to click_all, because the tests move them into it.
class Sink final : public host::CommandSink {
  public:
    void dispatch(host::UiCommand command) override { sent.push_back(std::move(command)); }
    std::optional<std::string> version() const override { return std::nullopt; }
    std::vector<host::UiCommand> sent;
};

// A minimal root view for the surface. The rows stay in the member when render runs, so a repeated
// render has them to draw again.
class Rows final : public ui::View {
  public:
    ui::Element render(ui::RenderContext&) override {
        return ui::div().size_full().flex_col().add_children(rows);
    }
    std::vector<ui::Element> rows;
};

// The sequence is taken by value and serves as the cursor: step advances it through the reference
// and answers nullopt at the end. An empty sequence therefore gives an empty vector.
std::vector<ui::Element> drain(device_row::DeviceRowSequence rows,
                               std::optional<ui::Element> (*step)(device_row::DeviceRowSequence&)) {
    std::vector<ui::Element> out;
    while (auto row = step(rows)) {
        out.push_back(std::move(*row));
    }
    return out;
}

// Joins the text of the element and its descendants depth first, with no separator between the
// pieces.
std::string text_of(const ui::Element& e) {
    std::string out = e.kind == ui::Element::Kind::Text ? e.text : "";
    for (const ui::Element& child : e.children) {
        out += text_of(child);
    }
    return out;
}

class DeviceRowsTest : public ::testing::Test {
  protected:
    DeviceRowsTest() {
        test_support::ensure_qt_app();
        resources::install_theme_lookup();
    }
    // Clicks the Connect button of each row in a window; answers the commands sent.
    std::vector<host::UiCommand> click_all(std::vector<ui::Element> rows) {
        std::vector<std::shared_ptr<ui::BoundsCell>> cells;
        // The cells are attached before the rows move into the view. Being shared, they can still
        // be read here once the elements belong to the view.
        for (ui::Element& row : rows) {
            cells.push_back(std::make_shared<ui::BoundsCell>());
            // Child 0 of a row holds the name and child 1 the button; at() throws if a row has no
            // second child.
            row.children.at(1).record_bounds(cells.back());
        }
        auto view = std::make_shared<Rows>();
        view->rows = std::move(rows);
        base::FakeClock clock;
        ui::Surface surface(view, clock);
        surface.set_viewport({400, 300}, 1);
        // Layout has to happen before the loop below, which reads the button positions from the
        // cells.
        surface.prepare();
        for (const auto& cell : cells) {
            EXPECT_TRUE(cell->bounds.has_value());
            // Aims 4 units inside the button's top-left corner, since a point on the edge itself
            // could miss.
            const ui::Point at{cell->bounds->x + 4, cell->bounds->y + 4};
            surface.input().mouse_move({at});
            surface.input().mouse_down({ui::MouseButton::Left, at});
            surface.input().mouse_up({ui::MouseButton::Left, at});
        }
        // Moving the vector out leaves the sink empty, so a later call would not report these
        // commands again.
        return std::move(sink->sent);
    }
    std::shared_ptr<Sink> sink = std::make_shared<Sink>();
};

TEST_F(DeviceRowsTest, TheChosenDeviceIsSkippedAndTheRestNumberedOn) {
    // The chosen hr-b leaves no gap: hr-c becomes row 1, not 2, and gets focus index 63. Having no
    // name, hr-c shows the fallback text. The first and last devices share a name on purpose, so
    // only the id can tell them apart.
    const std::vector<host::DeviceRow> devices = {
        {"hr-a", "Polar H10"}, {"hr-b", "Chosen"}, {"hr-c", std::nullopt}, {"hr-d", "Polar H10"}};
    auto rows = drain(heart_rate::device_rows(
                          {devices, "hr-b", resources::Language::English, sink, false, false}),
                      &heart_rate::render_device_row);
    ASSERT_EQ(rows.size(), 3u);
    const std::vector<std::string> names = {"Polar H10", "Heart-rate sensor", "Polar H10"};
    for (std::size_t n = 0; n < rows.size(); ++n) {
        const ui::Element& button = rows[n].children.at(1);
        EXPECT_EQ(text_of(rows[n].children.at(0)), names[n]);
        EXPECT_EQ(button.id, "connect-heart-rate-" + std::to_string(n));
        EXPECT_EQ(button.handlers->tab_index, 62 + static_cast<int>(n));
        EXPECT_EQ(button.handlers->accessibility->label, "Connect to " + names[n]);
        EXPECT_EQ(text_of(button), "Connect");
    }
    // Same names, different devices: each button sends its own id.
    const auto sent = click_all(std::move(rows));
    ASSERT_EQ(sent.size(), 3u);
    const std::vector<std::string> ids = {"hr-a", "hr-c", "hr-d"};
    for (std::size_t n = 0; n < sent.size(); ++n) {
        // Stops the test on the wrong kind of command, before std::get would throw on a different
        // alternative.
        ASSERT_EQ(sent[n].tag(), 21);
        EXPECT_EQ(std::get<host::UiCommand::ConnectHeartRate>(sent[n].value).device_id, ids[n]);
    }
}

TEST_F(DeviceRowsTest, WalkingPadsUseTheirOwnTextsIdsAndCommand) {
    // With pad-1 chosen, pad-2 is the only row left; it is numbered 0 and takes the first focus
    // index, 72. The unnamed pad-1 still serves to check the fallback name.
    const std::vector<host::DeviceRow> devices = {{"pad-1", std::nullopt}, {"pad-2", "R2"}};
    EXPECT_EQ(walking_pad::device_display_name(devices[0], resources::Language::English),
              "KingSmith WalkingPad");
    EXPECT_EQ(heart_rate::sensor_display_name(devices[1], resources::Language::English), "R2");
    auto rows = drain(walking_pad::device_rows(
                          {devices, "pad-1", resources::Language::English, sink, false, true}),
                      &walking_pad::render_device_row);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].children.at(1).id, "connect-walking-pad-0");
    EXPECT_EQ(rows[0].children.at(1).handlers->tab_index, 72);
    const auto sent = click_all(std::move(rows));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(std::get<host::UiCommand::ConnectWalkingPad>(sent[0].value).device_id, "pad-2");

    EXPECT_TRUE(drain(walking_pad::device_rows(
                          {{}, std::nullopt, resources::Language::English, sink, false, false}),
                      &walking_pad::render_device_row)
                    .empty());
}

TEST_F(DeviceRowsTest, WhileScanningTheButtonsAreDimmedAndSendNothing) {
    const std::vector<host::DeviceRow> devices = {{"hr-a", "A"}, {"hr-b", "B"}};
    auto rows = drain(heart_rate::device_rows(
                          {devices, std::nullopt, resources::Language::English, sink, true, false}),
                      &heart_rate::render_device_row);
    ASSERT_EQ(rows.size(), 2u);
    for (const ui::Element& row : rows) {
        EXPECT_EQ(row.children.at(1).style.opacity, 0.5f);
        // An index of -1 takes the button out of the Tab order, so the keyboard skips it as well.
        EXPECT_EQ(row.children.at(1).handlers->tab_index, -1);
    }
    // The pointer still presses inside each button's bounds, so an empty list shows that the
    // button ignores the click, not that the click missed.
    EXPECT_TRUE(click_all(std::move(rows)).empty());
}

}  // namespace device_rows_test
}  // namespace
