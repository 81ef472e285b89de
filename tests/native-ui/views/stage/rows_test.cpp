// Standings and recent-session rows: values and units, names, rank
// colours, labels, durations, walking-pad steps and the icon's stand-in.
#include "native-ui/views/stage/rows.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "native-ui/views/stage/stage_fixture.hpp"

namespace {
namespace rows_test {

using element_probe::find;
using element_probe::get;
using element_probe::label_of;
using element_probe::text_of;

// The narrow no-break space that groups digits, as UTF-8. It is a view, so the tests wrap it in a
// string before joining it to other text.
constexpr std::string_view kNarrow = "\xE2\x80\xAF";

using StageRowsTest = stage_fixture::StageTest;

TEST_F(StageRowsTest, MinutesRoundHalfAwayFromZeroAndNeverGoNegative) {
    struct Case {
        double minutes;
        std::string value;
    };
    // Halves go up, so 1234.5 becomes 1235 and 2.5 becomes 3. Negative values and not-a-number
    // become 0, and anything beyond the 64-bit range stops at its largest value. These limits
    // matter because converting such a double to an integer directly is undefined.
    const Case cases[] = {
        {1234.5, "1" + std::string(kNarrow) + "235"},
        {2.5, "3"},
        {2.49, "2"},
        {-3, "0"},
        {-0.4, "0"},
        {std::nan(""), "0"},
        {-std::numeric_limits<double>::infinity(), "0"},
        {std::numeric_limits<double>::infinity(), stage::format_count(UINT64_MAX)},
        {1e30, stage::format_count(UINT64_MAX)},
    };
    // One row serves all cases, since only its minutes change.
    host::StandingsRow row = stage_fixture::player("p1", 4);
    for (const Case& c : cases) {
        row.validated_minutes = c.minutes;
        // False selects the minutes board, which is why the unit is "min" for each value, 0
        // included.
        const stage::StandingValue value =
            stage::standing_value(row, false, resources::Language::English);
        EXPECT_EQ(value.value, c.value) << c.minutes;
        EXPECT_EQ(value.unit, "min");
    }
}

TEST_F(StageRowsTest, StandingsRowsShowTheBoardsValueNameAndRankColour) {
    native_ui::NativeUi& root = make(stage_fixture::ready_view());
    struct Case {
        std::uint32_t rank;
        std::string_view token;
    };
    // The first three ranks have a medal colour each. 4 and 40 show that the dim text colour
    // covers the ranks after them, near and far.
    const Case cases[] = {
        {1, "medalGold"}, {2, "medalSilver"}, {3, "medalBronze"}, {4, "textDim"}, {40, "textDim"}};
    for (const Case& c : cases) {
        const ui::Element row =
            stage::render_standings_row(root, stage_fixture::player("p", c.rank), true);
        // The rank is the row's first child; later checks rely on the name block being the third
        // and the value block the last.
        EXPECT_EQ(row.children.at(0).style.text.color, ui::theme_color(false, c.token)) << c.rank;
        EXPECT_EQ(text_of(row.children[0]), std::to_string(c.rank));
    }

    // Steps board: no unit element; the label keeps the blank before the
    // (empty) unit.
    host::StandingsRow other = stage_fixture::player("p2", 2);
    other.total_steps = 12345;
    const ui::Element steps = stage::render_standings_row(root, other, true);
    EXPECT_EQ(steps.id, "stage-standing-p2");
    EXPECT_EQ(label_of(steps), "#2 Player p2 \xC2\xB7 12" + std::string(kNarrow) + "345 ");
    // The value block holds the number alone: an empty unit gets no element of its own.
    EXPECT_EQ(steps.children.back().children.size(), 1u);
    // A row that is not the player's own has no background set at all, rather than a transparent
    // colour.
    EXPECT_TRUE(std::holds_alternative<std::monostate>(steps.style.background));
    EXPECT_NE(find(steps, "avatar-stage-p2"), nullptr);
    // The text helper joins the pieces without a separator, so the name runs straight into the
    // tier line.
    EXPECT_EQ(text_of(steps.children.at(2)), "Player p2GOLD II");

    // Minutes board, own row: "· you" and the tint at 10 %.
    host::StandingsRow self = stage_fixture::player("me", 7, true);
    self.validated_minutes = 1234.5;
    const ui::Element own = stage::render_standings_row(root, self, false);
    // The spoken label has a blank between value and unit, while the drawn pieces checked next are
    // separate elements and so read "235min".
    EXPECT_EQ(label_of(own),
              "#7 Player me \xC2\xB7 you \xC2\xB7 1" + std::string(kNarrow) + "235 min");
    EXPECT_EQ(text_of(own.children.back()), "1" + std::string(kNarrow) + "235min");
    EXPECT_EQ(own.children.back().children.size(), 2u);
    EXPECT_EQ(std::get<ui::Rgba>(own.style.background),
              ui::theme_color(false, "tint").alpha_scaled(0.10f));
}

TEST_F(StageRowsTest, SessionRowsSayDateTimeAndDuration) {
    native_ui::NativeUi& root = make(stage_fixture::ready_view());
    struct Case {
        std::uint64_t seconds;
        std::string duration;
    };
    // Seconds are cut to whole minutes, so 59 gives 0, and 5400 / 60 = 90 gives "1 h 30 min". The
    // largest count is far more minutes than 32 bits hold; it is held at the 32-bit maximum, hence
    // the same text as for that many minutes.
    const Case cases[] = {
        {59, "0 min"}, {3600, "1 h"}, {5400, "1 h 30 min"}, {UINT64_MAX, "71582788 h 15 min"}};
    for (const Case& c : cases) {
        host::PlaytimeRow row = stage_fixture::session("s1");
        row.elapsed_secs = c.seconds;
        const ui::Element element = stage::render_session_row(root, row);
        EXPECT_EQ(element.id, "stage-session-s1");
        // Without a role the summary never reaches a screen reader.
        EXPECT_EQ(element.handlers->accessibility->role, ui::Role::Label);
        // Title, short date, time span and duration are joined by middle dots, with an en dash in
        // the span. The literal breaks after the dash's bytes because the "2" of "21:02" would
        // otherwise be read as part of the hex escape.
        EXPECT_EQ(label_of(element),
                  "Hades \xC2\xB7 03/07 \xC2\xB7 20:14\xE2\x80\x93"
                  "21:02 \xC2\xB7 " +
                      c.duration);
        EXPECT_EQ(text_of(element.children.at(2)), c.duration);
    }
    // A date without exactly two '-' goes into the subline unchanged.
    host::PlaytimeRow odd = stage_fixture::session("s2");
    odd.date = "2025-03";
    // The second child holds title and subline, which the text helper joins without a blank.
    EXPECT_EQ(text_of(stage::render_session_row(root, odd).children.at(1)),
              "Hades2025-03 \xC2\xB7 20:14\xE2\x80\x93"
              "21:02");
}

TEST_F(StageRowsTest, SessionStepsFollowTheirSyncState) {
    host::HostViewState view = stage_fixture::ready_view();
    // Set up before make, so that the root renders from a view that already has the steps. Two
    // flags give the three states: neither is synced, the first alone is awaiting sync, and both
    // together are local only.
    view.walking_pad.session_steps = host::SharedMap<std::string, host::SessionSteps>(
        {{"one", host::SessionSteps{1, true, false}},
         {"local", host::SessionSteps{2400, true, true}},
         {"synced", host::SessionSteps{0, false, false}}});
    native_ui::NativeUi& root = make(view);
    struct Case {
        std::string key;
        std::optional<std::string> steps;
    };
    // Only a count of exactly 1 takes the singular, so 0 reads "0 steps". Unlike on the standings
    // board, 2400 is not grouped. A session without an entry yields no text at all, which is
    // different from an entry of 0.
    const Case cases[] = {
        {"one", "1 step \xC2\xB7 Awaiting sync"},
        {"local", "2400 steps \xC2\xB7 Local only"},
        {"synced", "0 steps \xC2\xB7 Synced"},
        {"none", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(stage::session_steps_text(view, c.key), c.steps) << c.key;
        const ui::Element row = stage::render_session_row(root, stage_fixture::session(c.key));
        const std::string label = label_of(row);
        const ui::Element& right = row.children.at(2);
        if (c.steps) {
            // The steps come last in the label, so its tail is compared. The text's length sets
            // where the tail starts.
            EXPECT_EQ(label.substr(label.size() - c.steps->size()), *c.steps);
            // Duration first, steps second; the count must hold before the second child is read.
            ASSERT_EQ(right.children.size(), 2u);
            EXPECT_EQ(text_of(right.children[1]), *c.steps);
            EXPECT_FLOAT_EQ(right.children[1].style.text.size->value, 11);
        } else {
            // A session without steps keeps just the duration and gets no empty second line.
            EXPECT_EQ(right.children.size(), 1u);
        }
    }
}

TEST_F(StageRowsTest, AnIconlessSessionShowsItsTitlesInitial) {
    native_ui::NativeUi& root = make(stage_fixture::ready_view());
    // Leading blanks are skipped and the first letter is put in upper case. A title that is blank
    // or empty has no letter to show and gives a question mark.
    for (const auto& [title, initial] :
         {std::pair<std::string, std::string>{"   outer wilds", "O"}, {"  ", "?"}, {"", "?"}}) {
        const ui::Element row = stage::render_session_row(root, stage_fixture::session("s", title));
        EXPECT_EQ(text_of(row.children.at(0)), initial) << title;
    }
    // An icon the cache does not hold falls back too.
    host::PlaytimeRow row = stage_fixture::session("s", "hades");
    // The row does carry an icon, but the view given to make did not include it, so the title's
    // initial is drawn.
    row.icon = host::SharedImage("data:image/png;base64,AAAA");
    EXPECT_EQ(text_of(stage::render_session_row(root, row).children.at(0)), "H");
}

TEST_F(StageRowsTest, CachedPicturesReplaceTheirStandIns) {
    host::HostViewState view = stage_fixture::ready_view();
    const host::SharedImage picture(stage_fixture::png(4));
    // The crest is keyed by tier and the companion by content and species ids, so a row finds its
    // pictures only if these match.
    view.standings_artwork = host::SharedMap<host::ArtworkKey, host::SharedImage>(
        {{host::RankCrestArtwork{"GOLD"}, picture}, {host::CompanionArtwork{"c1", "s1"}, picture}});
    host::PlaytimeRow session = stage_fixture::session("s", "hades");
    session.icon = host::SharedImage(stage_fixture::png_data_url(4));
    // The session goes into the view before make, and the same session is rendered below, which
    // makes its icon one that the cache can hold.
    view.playtime = host::PlaytimeRows{{session}};
    native_ui::NativeUi& root = make(view);

    host::StandingsRow pictured = stage_fixture::player("p", 1);
    // These two ids repeat the companion key above. The crest needs nothing more, as the fixture's
    // players are in the GOLD tier.
    pictured.companion_content_id = "c1";
    pictured.companion_species = "s1";
    const ui::Element with = stage::render_standings_row(root, pictured, false);
    // The path goes from the name block to its second line and there to the first child, which is
    // the crest when there is one.
    const ui::Element& crest = with.children.at(2).children.at(1).children.at(0);
    EXPECT_EQ(crest.kind, ui::Element::Kind::Image);
    EXPECT_FLOAT_EQ(crest.style.width.value, 14);
    EXPECT_EQ(get(with, "avatar-stage-p").children.at(0).kind, ui::Element::Kind::Image);
    EXPECT_EQ(stage::render_session_row(root, session).children.at(0).children.at(0).kind,
              ui::Element::Kind::Image);

    host::StandingsRow plain = stage_fixture::player("q", 2);
    // No crest is stored for this tier, and the row names no companion, so both pictures fall
    // back: the crest is left out and the avatar shows the initial of "Player q".
    plain.tier = "IRON";
    const ui::Element without = stage::render_standings_row(root, plain, false);
    EXPECT_EQ(without.children.at(2).children.at(1).children.size(), 1u);  // no crest
    EXPECT_EQ(text_of(get(without, "avatar-stage-q")), "P");
}

}  // namespace rows_test
}  // namespace
