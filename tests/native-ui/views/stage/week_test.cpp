// The week section: its header by total and layout, its rows, the failure
// row and the geometry of the bars and today's marker on a laid-out track.
#include "native-ui/views/stage/week.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "native-ui/views/stage/stage_fixture.hpp"

namespace {
namespace week_test {

using element_probe::get;
using element_probe::ids;
using element_probe::label_of;
using element_probe::text_of;

// One constant serves both places the legend can take, so the tests find it word for word in the
// header and below the rows.
constexpr std::string_view kLegend = "Games appear in cyan; phone workouts appear in orange.";

// Workouts, segments and the current minute keep their defaults, so each test sets only what it is
// about.
host::PlaytimeDay day(std::string date, std::uint32_t minutes) {
    host::PlaytimeDay d;
    d.date = std::move(date);
    d.playtime_minutes = minutes;
    return d;
}

// The days and the load state are separate fields. The rows come from the days, so a week can have
// rows while `playtime` says empty or failed, which the tests below rely on.
host::HostViewState week_of(std::vector<host::PlaytimeDay> days) {
    host::HostViewState view = stage_fixture::ready_view();
    view.playtime = host::PlaytimeEmpty{"No local playtime sessions yet."};
    view.playtime_days = std::move(days);
    return view;
}

class WeekTest : public stage_fixture::StageTest {
  protected:
    // The section is rendered directly, without the stage around it, so the short layout is passed
    // in and does not follow from a window height.
    ui::Element week(host::HostViewState view, bool short_layout) {
        return stage::render_week(make(std::move(view)), short_layout);
    }
};

TEST_F(WeekTest, HeaderDetailAndLegendFollowTheTotalAndTheLayout) {
    struct Case {
        std::uint32_t total;
        bool short_layout;
        std::string detail;  // empty: none
        bool legend_below;
    };
    const std::string last_week = "1 h 35 min in the last 7 days";
    // With a total of 0 the header has no sum to show, though the two days still exist. The short
    // layout moves the legend up into the header, after the sum and a dot if there is one: 95
    // minutes become 1 h 35 min.
    const Case cases[] = {
        {0, false, "", true},
        {0, true, std::string(kLegend), false},
        {95, false, last_week, true},
        {95, true, last_week + " \xC2\xB7 " + std::string(kLegend), false},
    };
    for (const Case& c : cases) {
        // The total is the sum of the days.
        const ui::Element section = week(
            week_of({day("2025-03-06", c.total / 2), day("2025-03-07", c.total - c.total / 2)}),
            c.short_layout);
        const ui::Element& header = section.children.at(0);
        // The detail is a second child of the header. It must be absent, not empty, when there is
        // nothing to say.
        ASSERT_EQ(header.children.size(), c.detail.empty() ? 1u : 2u) << c.total;
        EXPECT_EQ(text_of(header.children[0]), "This week");
        if (!c.detail.empty()) {
            EXPECT_EQ(text_of(header.children[1]), c.detail);
        }
        // In the tall layout the legend is the last child of the section; in the short one
        // something else must be last, or the legend would appear twice.
        EXPECT_EQ(text_of(section.children.back()) == kLegend, c.legend_below) << c.total;
        EXPECT_FLOAT_EQ(section.style.padding.top.value, c.short_layout ? 14 : 20);
    }
}

TEST_F(WeekTest, AnEmptyWeekShowsOnlyItsHeaderAndCaptionEvenWhenTheLoadFailed) {
    host::HostViewState view = week_of({});
    view.playtime = host::PlaytimeFailed{"Local playtime could not be loaded."};
    for (const bool short_layout : {false, true}) {
        const ui::Element section = week(view, short_layout);
        // A header and a caption are all that is left: without days there are no rows, no axis and
        // no legend.
        ASSERT_EQ(section.children.size(), 2u);
        EXPECT_EQ(section.children[0].children.size(), 1u);  // no detail
        EXPECT_EQ(text_of(section.children[1]), "No activity in the last 7 days yet.");
        // The section's own id is the only one, which rules out the day list and the retry button
        // in one check.
        EXPECT_EQ(ids(section), std::vector<std::string>{"stage-week"});
    }
}

TEST_F(WeekTest, AFailedLoadWithDaysShowsItsMessageAndRetryBetweenRowsAndAxis) {
    // One of the two days has minutes, so this is not the empty week above, where the failure
    // would be left out.
    host::HostViewState view = week_of({day("2025-03-06", 0), day("2025-03-07", 30)});
    view.playtime = host::PlaytimeFailed{"Local playtime could not be loaded."};
    const ui::Element section = week(view, false);
    ASSERT_EQ(section.children.size(), 5u);  // header, days, failure, axis, legend
    EXPECT_EQ(section.children[1].id, "stage-week-days");
    EXPECT_EQ(section.children[1].children.size(), 2u);
    const ui::Element& failure = section.children[2];
    EXPECT_EQ(text_of(failure.children.at(0)), "Local playtime could not be loaded.");
    EXPECT_NE(element_probe::find(failure, "stage-week-retry"), nullptr);
    // The axis labels 00, 06, 12, 18 and 24 are joined without spaces when the text of the element
    // is collected.
    EXPECT_EQ(text_of(section.children[3]), "0006121824");

    // The offline preview cannot reload: no failure row at all.
    view.account.phase = host::AccountPhase::OfflinePreview;
    const ui::Element offline = week(view, false);
    // The header, days, axis and legend remain. The message goes together with its button.
    EXPECT_EQ(offline.children.size(), 4u);
    EXPECT_EQ(element_probe::find(offline, "stage-week-retry"), nullptr);
}

TEST_F(WeekTest, DayRowsSayTheirDateTotalAndWorkouts) {
    host::PlaytimeDay idle = day("2025-03-06", 0);
    host::PlaytimeDay today = day("2025-03-07", 61);
    today.workout_minutes = 25;
    // A current minute is what marks a day as today; no date is compared.
    today.now_minute = 600;
    host::PlaytimeDay no_workouts = day("2025-03-08", 5);
    // Zero workout minutes are set explicitly here, and the label must leave them out just as it
    // does when they are unset.
    no_workouts.workout_minutes = 0;
    const ui::Element section = week(week_of({idle, today, no_workouts}), false);
    const ui::Element& first = get(section, "stage-day-0");
    // The label spells out 0 min, while the visible total of the same row is only a dash.
    EXPECT_EQ(label_of(first), "03/06 \xC2\xB7 0 min");
    // Without a role the day's summary never reaches a screen reader.
    EXPECT_EQ(first.handlers->accessibility->role, ui::Role::Label);
    EXPECT_EQ(text_of(first.children.at(2)), "\xE2\x80\x93");  // "–"
    EXPECT_EQ(first.children[2].style.text.color, ui::theme_color(false, "textDim"));
    EXPECT_EQ(first.children[0].style.text.color, ui::theme_color(false, "textDim"));
    EXPECT_FLOAT_EQ(first.style.height.value, 28);

    const ui::Element& second = get(section, "stage-day-1");
    EXPECT_EQ(label_of(second), "03/07 \xC2\xB7 1 h 1 min \xC2\xB7 25 workout min");
    EXPECT_EQ(text_of(second.children.at(2)), "1 h 1 min");
    // Today's date stands out by its weight and sets no colour of its own, while the idle day
    // above is dimmed.
    EXPECT_EQ(second.children[0].style.text.weight, 600);  // today
    EXPECT_FALSE(second.children[0].style.text.color.has_value());
    EXPECT_EQ(label_of(get(section, "stage-day-2")), "03/08 \xC2\xB7 5 min");

    const ui::Element short_section = week(week_of({idle}), true);
    EXPECT_FLOAT_EQ(get(short_section, "stage-day-0").style.height.value, 21);
}

TEST_F(WeekTest, BarsAndTheNowMarkerSitWhereTheirMinutesFallOnTheTrack) {
    host::PlaytimeDay d = day("2025-03-07", 180);
    // All times are minutes of the day, 0 to 1440. The two lanes get the same span, 60 to 120, so
    // that only their vertical place differs.
    d.segments = {
        {"late", 1380, 1500, host::SpanKind::Playtime},  // runs past the day
        {"back", 700, 650, host::SpanKind::Playtime},    // ends before it starts
        {"game", 60, 120, host::SpanKind::Playtime},
        {"walk", 60, 120, host::SpanKind::Workout},
    };
    d.now_minute = 1500;
    ui::Element row = stage::render_day_row(make(week_of({d})), d, 0, false);
    // Child 1 of the row is the track, and child 0 of the track is the base bar, so the first
    // segment is child 1. The reference points into `row` and is read before the row is moved away
    // below.
    const ui::Element& bar = row.children.at(1).children.at(1);
    // Position and width are shares of the day: 1380 / 1440 = 95.8333 % and (1500 - 1380) / 1440 =
    // 8.3333 %.
    EXPECT_NEAR(bar.style.inset.left.value, 95.8333f, 1e-3);
    EXPECT_NEAR(bar.style.width.value, 8.3333f, 1e-3);
    EXPECT_EQ(bar.style.width.unit, ui::Length::Unit::Percent);

    // The row's width leaves 1440 px for the track, so the boxes below can be read directly as
    // minutes. The other 152 px go to the rest of the row.
    auto surface = lay_out(ui::div().w(ui::px(1440 + 44 + 84 + 24)).child(std::move(row)));
    const ui::LayoutTree& tree = surface->layout();
    const ui::LayoutNode& day_row = *tree.find("stage-day-0");
    const ui::LayoutNode& track = tree.nodes.at(day_row.children.at(1));
    ASSERT_FLOAT_EQ(track.bounds.width, 1440);  // one px per minute
    auto box = [&](int child) {
        // Boxes are given in window coordinates, so the track's origin is subtracted to compare
        // them with minutes.
        ui::Rect r = tree.nodes.at(track.children.at(child)).bounds;
        return r.translated(-track.bounds.x, -track.bounds.y);
    };
    EXPECT_EQ(box(0), (ui::Rect{0, 0, 1440, 12}));    // base bar
    // The bar ends at 1500, 60 px beyond the end of the track.
    EXPECT_EQ(box(1), (ui::Rect{1380, 0, 120, 12}));  // not clipped to the day
    // The span of 650 - 700 = -50 minutes has no width of its own, so the minimum of 3 px applies,
    // drawn from its start.
    EXPECT_EQ(box(2), (ui::Rect{700, 0, 3, 12}));     // a 3 px stub
    EXPECT_EQ(box(3), (ui::Rect{60, 0, 60, 12}));     // game lane
    EXPECT_EQ(box(4), (ui::Rect{60, 14, 60, 5}));     // workout lane beneath
    // Minute 1500 is drawn at 1440. The marker starts 3 px above the track and, 25 px high, also
    // reaches below the workout lane, which ends at 19.
    EXPECT_EQ(box(5), (ui::Rect{1440, -3, 1, 25}));   // now, clamped to the end
    EXPECT_EQ(std::get<ui::Rgba>(tree.nodes.at(track.children.at(4)).style->background),
              ui::theme_color(false, "tintSecondary"));

    // The other end of the range: minute 0 still counts as a current minute and has to draw a
    // marker, at the left edge. The row is rendered anew because the first one was moved into its
    // layout.
    d.now_minute = 0;
    auto start =
        lay_out(ui::div().w(ui::px(1592)).child(stage::render_day_row(root(), d, 0, false)));
    const ui::LayoutNode& start_track =
        start->layout().nodes.at(start->layout().find("stage-day-0")->children.at(1));
    EXPECT_FLOAT_EQ(start->layout().nodes.at(start_track.children.back()).bounds.x,
                    start_track.bounds.x);
}

}  // namespace week_test
}  // namespace
