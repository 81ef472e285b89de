// The overview stage: what the window size decides, the layout tree and its
// enter animations, the hero by tracker status with its buttons and device
// tiles, and the standings and recent-sessions cards with their retries.
#include "native-ui/views/stage/stage.hpp"

#include <gtest/gtest.h>

#include <QImage>
#include <QPainter>
#include <chrono>
#include <string>
#include <variant>
#include <vector>

#include "native-ui/views/stage/stage_fixture.hpp"

namespace {
namespace stage_test {

using element_probe::clickable;
using element_probe::find;
using element_probe::get;
using element_probe::label_of;
using element_probe::tab_index_of;
using element_probe::text_of;

using StageTest = stage_fixture::StageTest;

// The element holding `id`'s animation, anywhere in the tree.
const ui::Element* animated(const ui::Element& tree, std::string_view id) {
    // The search is depth first and tests the node itself before its children, so the outermost
    // match wins. The pointer leads into `tree`, which the caller must keep alive while using it;
    // an id found nowhere gives nullptr.
    if (tree.animation && tree.animation->id == id)
        return &tree;
    for (const ui::Element& child : tree.children) {
        if (const ui::Element* found = animated(child, id))
            return found;
    }
    return nullptr;
}

// Presses the element `id` of a laid-out tree.
void click(std::unique_ptr<ui::Surface>& surface, std::string_view id) {
    // The bounds come from the last layout, so the surface must have been prepared, as `lay_out`
    // does. An id without a box ends this helper only; the calling test goes on and then fails on
    // the missing command.
    const auto bounds = surface->bounds_of(id);
    ASSERT_TRUE(bounds.has_value()) << id;
    // The centre of the box is pressed, and move, down and up share that one point, so press and
    // release land on the same element.
    const ui::Point at{bounds->x + bounds->width / 2, bounds->y + bounds->height / 2};
    surface->input().mouse_move({at});
    surface->input().mouse_down({ui::MouseButton::Left, at});
    surface->input().mouse_up({ui::MouseButton::Left, at});
}

// A plain TEST without the fixture: the metrics follow from width and height alone, so no root
// view or surface is needed.
TEST(StageMetrics, WindowSizeDecidesPaddingShortLayoutAndClockSize) {
    struct Case {
        float width, height;
        float padding;
        bool short_layout;
        float clock, line;
    };
    // The clock sizes fit the smaller of 0.118 x width and 0.18 x height, held between 112 and
    // 208. At 1040x700 that is min(122.72, 126) = 122.72; at 3000x2000 both products exceed 208,
    // so 208 stands. The line heights fit 0.98 of the size, rounded: 162 gives 158.76, so 159. The
    // neighbouring rows pin the two limits: 1280 wide brings the padding of 56, and 799 high is
    // already short while 800 is not.
    const Case cases[] = {
        {1279, 900, 36, false, 150.922f, 148}, {1280, 900, 56, false, 151.04f, 148},
        {1600, 799, 56, true, 143.82f, 141},   {1600, 800, 56, false, 144, 141},
        {1600, 900, 56, false, 162, 159},      {1040, 700, 36, true, 122.72f, 120},
        {3000, 2000, 56, false, 208, 204},     {1040, 600, 36, true, 112, 110},  // never below 112
    };
    for (const Case& c : cases) {
        const stage::StageMetrics m = stage::stage_metrics(c.width, c.height);
        EXPECT_EQ(m.padding, c.padding) << c.width << "x" << c.height;
        EXPECT_EQ(m.short_layout, c.short_layout) << c.width << "x" << c.height;
        // The clock size is a product of floats such as 1279 x 0.118, so it is compared with a
        // tolerance; the other metrics are compared exactly.
        EXPECT_NEAR(m.clock_size, c.clock, 1e-3) << c.width << "x" << c.height;
        EXPECT_EQ(m.clock_line_height, c.line) << c.width << "x" << c.height;
    }
}

TEST_F(StageTest, LaysOutMainColumnAndRailWithTheirSectionsAnimatingIn) {
    // The notice is set so that the main column has all three of its children; without one the
    // notice element would have nothing to show.
    host::HostViewState view = stage_fixture::ready_view();
    view.notice = "Standings could not refresh.";
    const ui::Element narrow = stage(view, 1279, 900);
    EXPECT_EQ(label_of(narrow), "Overview");
    // The wrapper has no id here and is reached by position. Its side padding and the gap between
    // the columns are the same number, 36 below a width of 1280 and 56 from there on.
    const ui::Element& wrapper = narrow.children.at(0);
    EXPECT_EQ(wrapper.style.padding.left, ui::px(36));
    EXPECT_EQ(wrapper.style.gap_x, ui::px(36));
    // Another render does not disturb `narrow`, which is an element tree held by value.
    EXPECT_EQ(stage(view, 1280, 900).children.at(0).style.padding.right, ui::px(56));

    const ui::Element& main = get(narrow, "stage-main");
    // The size is asserted before the children are indexed, since a shorter list would be read
    // past its end. The order of the children is the order down the column.
    ASSERT_EQ(main.children.size(), 3u);
    EXPECT_EQ(main.children[0].id, "global-notice");
    EXPECT_EQ(label_of(main.children[0]), "Standings could not refresh.");
    EXPECT_EQ(main.children[1].id, "game-status");
    EXPECT_EQ(main.children[2].id, "stage-week");
    const ui::Element& rail = get(narrow, "stage-rail");
    EXPECT_EQ(rail.style.width, ui::px(372));
    ASSERT_EQ(rail.children.size(), 2u);
    EXPECT_EQ(rail.children[0].id, "stage-standings");
    EXPECT_EQ(rail.children[1].id, "stage-sessions");

    // Each number is compared with the complete duration stored in the section's timing. The hero
    // has the shortest at 300, and the week and the sessions share the longest at 400.
    const std::pair<std::string_view, int> delays[] = {{"stage-enter-hero", 300},
                                                       {"stage-enter-standings", 350},
                                                       {"stage-enter-week", 400},
                                                       {"stage-enter-sessions", 400}};
    for (const auto& [id, total] : delays) {
        // The animation is looked up by its own id through the whole tree, so the test does not
        // depend on which element of a section carries it.
        const ui::Element* section = animated(narrow, id);
        ASSERT_NE(section, nullptr) << id;
        EXPECT_EQ(section->animation->timing.duration.count(), total) << id;
    }

    // Reduced motion: every section drawn at once, in place.
    ui::set_reduced_motion(true);
    // The setting is read while the stage is rendered, so it has to change before this call. It
    // outlives the call too, which is why it is switched back below and again in TearDown.
    const ui::Element still = stage(view);
    for (const auto& [id, total] : delays) EXPECT_EQ(animated(still, id), nullptr) << id;
    EXPECT_EQ(get(still, "game-status").style.opacity, 1);

    // The whole stage lays out in a window without overflowing it.
    ui::set_reduced_motion(false);
    // The notice goes away so that the plain stage is measured, this time through real layout
    // boxes and not through style values.
    view.notice.reset();
    auto surface = lay_out(stage(view, 1280, 800));
    const auto rail_box = surface->bounds_of("stage-rail");
    ASSERT_TRUE(rail_box.has_value());
    // With a padding of 56 the rail ends at 1280 - 56 = 1224 and, being 372 wide, starts at 852.
    // The gap of 56 then puts the right edge of the main column at 796.
    EXPECT_FLOAT_EQ(rail_box->right(), 1280 - 56);
    EXPECT_FLOAT_EQ(rail_box->width, 372);
    EXPECT_FLOAT_EQ(surface->bounds_of("stage-main")->right(), rail_box->x - 56);
}

TEST_F(StageTest, PaintsWhileItsSectionsFadeIn) {
    // Each fading section is drawn as one picture, and the rounded portraits
    // and icon boxes inside it as pictures of their own: the inner picture
    // must not disturb the one being drawn around it.
    host::HostViewState view = stage_fixture::ready_view();
    host::StandingsLoaded loaded;
    loaded.rows = {stage_fixture::player("p1", 1), stage_fixture::player("p2", 2)};
    // Both cards get real rows, because a card with only a caption would not draw the nested
    // pictures this test is about.
    view.standings = loaded;
    view.playtime = host::PlaytimeRows{{stage_fixture::session("s1")}};
    auto surface = lay_out(stage(view));
    // The image has the size of the viewport that `lay_out` sets by default, so the whole stage is
    // painted.
    QImage screen(1280, 800, QImage::Format_ARGB32_Premultiplied);
    // The steps add up to 0, 120, 370 and 770 ms. With durations of 300 to 400, the first two
    // frames catch every section on its way, the third has the hero and standings finished while
    // the week and sessions still run, and the last is past them all.
    for (const int ms : {0, 120, 250, 400}) {
        clock_.advance(std::chrono::milliseconds(ms));
        // The order matters: the clock moves first, then the animations take the new time, then
        // the tree is prepared and only then painted. Painting earlier would show the state of the
        // step before.
        surface->animation_frame();
        surface->prepare();
        // The painter lives for one pass of the loop. Its destructor ends painting on the image,
        // which Qt requires before another painter may begin on it.
        QPainter painter(&screen);
        surface->paint(painter, {0, 0, 1280, 800});
    }
    // No pixels are compared. The loop shows that each stage of the fade can be painted, and this
    // line that the fade ends fully opaque.
    EXPECT_FLOAT_EQ(surface->layout().find("stage-standings")->opacity, 1);
}

TEST_F(StageTest, TheHeroFollowsTheTrackersStatus) {
    struct Case {
        std::optional<host::RecognitionStatusView> status;
        std::string headline;
        std::string_view dot;
        std::optional<std::string> detail;
        bool error_line;
        bool resume;
    };
    // The first field is whether the tracker is ready and the second whether it is busy; no case
    // here is busy.
    const auto status = [](bool ready, host::TrackingStatus code) {
        return host::RecognitionStatusView{ready, false, code, std::nullopt};
    };
    // A tracker that is not ready overrides its code: {false, Tracking} needs attention, while
    // {true, Tracking} is ready to track. A missing status reads like Identifying, and Tracking
    // without a session reads like Off.
    const Case cases[] = {
        {std::nullopt, "Getting the game tracker ready", "tintInactive", std::nullopt, false,
         false},
        {status(false, host::TrackingStatus::Tracking), "Tracking needs attention", "error",
         std::nullopt, true, false},
        {status(true, host::TrackingStatus::Identifying), "Getting the game tracker ready",
         "tintInactive", std::nullopt, false, false},
        {status(true, host::TrackingStatus::GameNotIdentified), "Game not identified", "warning",
         "Tracking starts automatically when a game is recognized.", false, false},
        {status(true, host::TrackingStatus::Paused), "Tracking is paused", "warning", std::nullopt,
         false, true},
        {status(true, host::TrackingStatus::StorageError), "Tracking needs attention", "error",
         std::nullopt, true, false},
        {status(true, host::TrackingStatus::Tracking), "Ready to track", "tintInactive",
         "Open a game. Your playtime starts automatically.", false, false},
        {status(true, host::TrackingStatus::Off), "Ready to track", "tintInactive",
         "Open a game. Your playtime starts automatically.", false, false},
    };
    for (const Case& c : cases) {
        host::HostViewState view = stage_fixture::ready_view();
        view.recognition_status = c.status;
        const ui::Element tree = stage(view);
        const ui::Element& hero = get(tree, "game-status");
        EXPECT_EQ(text_of(get(hero, "automatic-status-label")), c.headline);
        // The dot and the small caption beside it have no ids, so they are taken by position from
        // the first line of the hero: child 0 is the dot, child 1 the caption.
        const ui::Element& dot = hero.children.at(0).children.at(0);
        // The expected colour is looked up by its theme name, so a changed palette does not break
        // the test, but a different choice of colour does.
        EXPECT_EQ(std::get<ui::Rgba>(dot.style.background), ui::theme_color(false, c.dot))
            << c.headline;
        const ui::Element* detail = find(hero, "automatic-status-detail");
        // A missing element becomes nullopt, so one comparison covers both the wording and the
        // cases in which there must be no detail line at all.
        EXPECT_EQ(detail ? std::optional(text_of(*detail)) : std::nullopt, c.detail) << c.headline;
        EXPECT_EQ(find(hero, "tracker-error") != nullptr, c.error_line) << c.headline;
        EXPECT_EQ(find(hero, "resume-tracking") != nullptr, c.resume) << c.headline;
        // No case sets a current session, so neither the stop button nor the clock may appear,
        // whatever the tracker's code says.
        EXPECT_EQ(find(hero, "stop-session"), nullptr);
        EXPECT_EQ(find(hero, "session-elapsed"), nullptr);
        EXPECT_EQ(text_of(hero.children.at(0).children.at(1)), "Local playtime");
    }
}

TEST_F(StageTest, APlayingSessionShowsItsClockAndStopsByItsKey) {
    host::HostViewState view = stage_fixture::ready_view();
    view.current_session = host::CurrentSessionView{};
    view.current_session->title = "Hollow Knight";
    view.current_session->upload_id = "upload-7";
    // These two windows are also rows of the metrics table; here the same numbers must reach the
    // style of the clock. The first is bounded by its height (900 x 0.18 = 162), the second by its
    // width (1040 x 0.118 = 122.72).
    for (const auto& [width, height, size, line] : {std::tuple{1600.0f, 900.0f, 162.0f, 159.0f},
                                                    std::tuple{1040.0f, 700.0f, 122.72f, 120.0f}}) {
        const ui::Element tree = stage(view, width, height);
        const ui::Element& clock = get(tree, "session-elapsed");
        EXPECT_NEAR(clock.style.text.size->value, size, 1e-3);
        EXPECT_EQ(clock.style.text.line_height, ui::px(line));
        EXPECT_EQ(clock.style.text.family, "Bebas Neue");
        // The stage sets size, line height and family on the outer element, and the child is an
        // embedded view that brings its own content.
        EXPECT_EQ(clock.children.at(0).kind, ui::Element::Kind::View);
        // The margin switches at the same height of 800 as the short layout: 22 for the window 900
        // high, 12 for the one 700 high.
        EXPECT_EQ(get(tree, "stop-session").style.margin.top, ui::px(height < 800 ? 12 : 22));
    }
    const ui::Element tree = stage(view);
    // While a session runs, the headline element carries the title of the game in place of the
    // tracker's status, although the status is still set.
    EXPECT_EQ(text_of(get(tree, "automatic-status-label")), "Hollow Knight");
    EXPECT_EQ(get(tree, "automatic-status-label").style.text.size, ui::px(30));
    EXPECT_EQ(text_of(get(tree, "game-status").children.at(0).children.at(1)),
              "Playing now \xC2\xB7 local playtime");
    EXPECT_EQ(text_of(get(tree, "stop-session")), "Stop tracking");
    EXPECT_EQ(tab_index_of(get(tree, "stop-session")), 15);

    auto surface = lay_out(stage(view));
    click(surface, "stop-session");
    // Exactly one command is asserted before the first is read, which also shows that a single
    // click does not send twice.
    ASSERT_EQ(sent().size(), 1u);
    const auto* stop = std::get_if<host::UiCommand::StopSession>(&sent()[0].value);
    ASSERT_NE(stop, nullptr);
    // The command names the session by its upload id and not by its title, so the key has to pass
    // through the button unchanged.
    EXPECT_EQ(stop->upload_id, "upload-7");

    // Busy: disabled and silent. Without a key: no stop button.
    view.recognition_status->tracking_busy = true;
    // A busy tracker keeps the button in the tree but takes away its click and its place in the
    // tab order, where -1 stands for not reachable.
    const ui::Element busy = stage(view);
    EXPECT_FALSE(clickable(get(busy, "stop-session")));
    EXPECT_EQ(tab_index_of(get(busy, "stop-session")), -1);
    view.current_session->upload_id.reset();
    EXPECT_EQ(find(stage(view), "stop-session"), nullptr);
}

TEST_F(StageTest, ResumeIsDisabledOnlyWhileTheTrackerIsBusyAndTheReportButtonOpensSettings) {
    host::HostViewState view = stage_fixture::ready_view();
    // Ready and paused, so the resume button is shown, but busy, so it cannot be pressed. Clearing
    // the busy flag below is the only change needed to enable it.
    view.recognition_status =
        host::RecognitionStatusView{true, true, host::TrackingStatus::Paused, std::nullopt};
    EXPECT_FALSE(clickable(get(stage(view), "resume-tracking")));
    view.recognition_status->tracking_busy = false;
    // A height of 799 is just inside the short layout, so the button's margin is the small one,
    // 12, as for the stop button.
    auto surface = lay_out(stage(view, 1280, 799));
    EXPECT_EQ(get(stage(view, 1280, 799), "resume-tracking").style.margin.top, ui::px(12));
    click(surface, "resume-tracking");
    ASSERT_EQ(sent().size(), 1u);
    EXPECT_TRUE(std::holds_alternative<host::UiCommand::ResumeTracking>(sent()[0].value));

    // The element is copied because the stage it is taken from is a temporary that is gone after
    // this statement; a reference into it would dangle.
    const ui::Element report = get(stage(view), "home-game-recognition");
    EXPECT_EQ(label_of(report), "Report a problem");
    EXPECT_EQ(tab_index_of(report), 20);
    auto with_report = lay_out(stage(view));
    click(with_report, "home-game-recognition");
    EXPECT_EQ(root().page(), native_ui::Page::Settings);
    // The one command counted here is the resume from above. Opening the settings changes the page
    // of the root view and adds nothing to the list.
    EXPECT_EQ(sent().size(), 1u);  // no command
}

TEST_F(StageTest, DeviceTilesShowReadingsOnlyWhileLive) {
    host::HostViewState view = stage_fixture::ready_view();
    struct Case {
        host::DeviceStatus status;
        std::string heart;
        std::string pad;
    };
    // The steps are grouped in thousands with a narrow no-break space. The literal is split after
    // it because a hex escape takes in every hex digit that follows, and the 5 of 512 would become
    // part of it.
    const Case cases[] = {
        {host::DeviceStatus::Live, "128 BPM",
         "4\xE2\x80\xAF"
         "512 steps"},
        {host::DeviceStatus::Stale, "No current reading", "No current step reading"},
        {host::DeviceStatus::Idle, "No sensor selected", "No WalkingPad selected"},
        {host::DeviceStatus::Error, "Sensor needs attention", "WalkingPad needs attention"},
    };
    for (const Case& c : cases) {
        // The readings 128 and 4512 are present in every case, so the three other statuses show
        // that an old reading is hidden and not merely missing.
        view.heart_rate.status = c.status;
        view.heart_rate.bpm = 128;
        view.walking_pad.status = c.status;
        view.walking_pad.steps = 4512;
        const ui::Element tree = stage(view);
        EXPECT_EQ(text_of(get(tree, "home-heart-rate-status")), c.heart);
        // The label must equal the visible text, so a screen reader hears the same reading or
        // status that is drawn.
        EXPECT_EQ(label_of(get(tree, "home-heart-rate-status")), c.heart);
        EXPECT_EQ(text_of(get(tree, "home-walking-pad-status")), c.pad);
        EXPECT_EQ(label_of(get(tree, "home-heart-rate")), "Heart rate");
    }
    // Live without a reading yet: the status text.
    view.heart_rate = {};
    // Only the heart rate is reset, which drops the 128 left by the loop. Live alone is not enough
    // to show a number.
    view.heart_rate.status = host::DeviceStatus::Live;
    EXPECT_EQ(text_of(get(stage(view), "home-heart-rate-status")), "Current reading");
}

TEST_F(StageTest, StandingsShowTheTopFiveAndTheOwnRowBelowADivider) {
    struct Case {
        std::size_t own;  // position of the signed-in player; 0: absent
        std::size_t rows;
        bool divider;
    };
    // Rank 3 and rank 5 lie inside the top five and add nothing. Rank 6 gets the divider although
    // it follows directly, and rank 7 leaves out p6. With 0 no row matches, as the ranks start at
    // 1.
    const Case cases[] = {{3, 5, false}, {6, 6, true}, {7, 6, true}, {0, 5, false}, {5, 5, false}};
    for (const Case& c : cases) {
        host::HostViewState view = stage_fixture::ready_view();
        host::StandingsLoaded loaded;
        loaded.metric = leaderboard::StandingsMetric::steps;
        // Nine players are more than the card shows, so the list has to be cut in every case.
        for (std::uint32_t rank = 1; rank <= 9; ++rank)
            loaded.rows.push_back(
                stage_fixture::player("p" + std::to_string(rank), rank, rank == c.own));
        view.standings = loaded;
        const ui::Element list = get(stage(view), "stage-standings-list");
        const std::size_t children = list.children.size();
        // The divider is a child of the list too. For rank 7 that makes 6 rows + 1 = 7 children:
        // p1 to p5 at 0 to 4, the divider at 5 and p7 at 6.
        ASSERT_EQ(children, c.rows + (c.divider ? 1 : 0)) << c.own;
        if (c.divider) {
            EXPECT_EQ(list.children[5].style.height, ui::px(1));
            EXPECT_EQ(list.children[6].id, "stage-standing-p" + std::to_string(c.own));
            EXPECT_EQ(list.children[6].style.margin.top, ui::rems(0.25f));
        }
        // The fifth place stays p5 in every case; the player's own row is added and does not push
        // anyone out.
        EXPECT_EQ(list.children[4].id, "stage-standing-p5");
    }
}

TEST_F(StageTest, StandingsAndSessionsCardsByState) {
    struct Case {
        host::StandingsState standings;
        host::AccountPhase phase;
        std::string caption;
        bool retry;
    };
    // A loaded list without rows and a note share one caption, and the note's own text is not
    // shown. Messages, loading and failure show their own text. Retry is offered while loading and
    // after a failure, but the offline preview takes it away.
    const Case cases[] = {
        {host::StandingsLoaded{}, host::AccountPhase::Authenticated,
         "No one has a verified workout this month yet.", false},
        {host::StandingsNote{"note"}, host::AccountPhase::Authenticated,
         "No one has a verified workout this month yet.", false},
        {host::StandingsMessage{"Open standings to load the public leaderboard."},
         host::AccountPhase::Authenticated, "Open standings to load the public leaderboard.",
         false},
        {host::StandingsLoading{"Loading standings\xE2\x80\xA6"}, host::AccountPhase::Authenticated,
         "Loading standings\xE2\x80\xA6", true},
        {host::StandingsFailed{"Standings unavailable."}, host::AccountPhase::Authenticated,
         "Standings unavailable.", true},
        {host::StandingsFailed{"Standings unavailable."}, host::AccountPhase::OfflinePreview,
         "Standings unavailable.", false},
    };
    for (const Case& c : cases) {
        host::HostViewState view = stage_fixture::ready_view();
        view.standings = c.standings;
        view.account.phase = c.phase;
        const ui::Element card = get(stage(view), "stage-standings");
        // Child 0 is the card's header, so the caption that stands in for the list is child 1.
        EXPECT_EQ(text_of(card.children.at(1)), c.caption);
        EXPECT_EQ(find(card, "stage-standings-retry") != nullptr, c.retry) << c.caption;
    }

    // Sessions: at most four rows; empty and failed states.
    host::HostViewState view = stage_fixture::ready_view();
    host::PlaytimeRows rows;
    for (int i = 0; i < 7; ++i)
        rows.rows.push_back(stage_fixture::session("s" + std::to_string(i)));
    view.playtime = rows;
    const ui::Element list = get(stage(view), "stage-sessions-list");
    // Seven sessions go in and the first four stay in the order given, so the last one shown is
    // s3.
    ASSERT_EQ(list.children.size(), 4u);
    EXPECT_EQ(list.children[3].id, "stage-session-s3");
    // No rows and the explicit empty state must look the same; the text "x" carried by the latter
    // must not appear.
    for (const host::PlaytimeState& empty : {host::PlaytimeState(host::PlaytimeRows{}),
                                             host::PlaytimeState(host::PlaytimeEmpty{"x"})}) {
        view.playtime = empty;
        EXPECT_EQ(text_of(get(stage(view), "stage-sessions").children.at(1)), "No sessions yet.");
    }
    view.playtime = host::PlaytimeLoading{"Loading local playtime\xE2\x80\xA6"};
    const ui::Element loading = get(stage(view), "stage-sessions");
    EXPECT_EQ(text_of(loading.children.at(1)), "Loading local playtime\xE2\x80\xA6");
    // Unlike the standings card, the sessions card offers no retry while it is still loading.
    EXPECT_EQ(find(loading, "stage-sessions-retry"), nullptr);
    view.playtime = host::PlaytimeFailed{"Local playtime could not be loaded."};
    view.account.phase =
        host::AccountPhase::OfflinePreview;  // the sessions are local: still offered
    EXPECT_NE(find(stage(view), "stage-sessions-retry"), nullptr);
}

TEST_F(StageTest, RetrySendsAUserRefreshAndNamesItsSection) {
    host::HostViewState view = stage_fixture::ready_view();
    view.standings = host::StandingsFailed{"Standings unavailable."};
    const ui::Element tree = stage(view);
    const ui::Element& retry = get(tree, "stage-standings-retry");
    // Other sections have a retry with the same visible word, so the label adds the section's name
    // to tell them apart when read aloud.
    EXPECT_EQ(label_of(retry), "Retry: Standings");
    EXPECT_EQ(text_of(retry), "Retry");
    EXPECT_EQ(tab_index_of(retry), 15);
    auto surface = lay_out(stage(view));
    click(surface, "stage-standings-retry");
    ASSERT_EQ(sent().size(), 1u);
    const auto* refresh = std::get_if<host::UiCommand::Refresh>(&sent()[0].value);
    ASSERT_NE(refresh, nullptr);
    // The flag marks the refresh as asked for by the user, and the button has to set it.
    EXPECT_TRUE(refresh->manual);
}

}  // namespace stage_test
}  // namespace
