/*
 * Exercises how window positions are remembered for each display: settings rows are parsed into
 * placements, a placement is fitted into a display's work area, and captures of a window are
 * recorded and saved again. The parsing and fitting tests call free functions on literal values,
 * while the fixture's tests work on a real settings table and move a test runtime's clock by hand.
 * Stored numbers are thousandths, counted from the display's own corner, whereas captures use
 * desktop coordinates: a left edge of 1930 on a display starting at 1920 is stored as 10000. The
 * list runs from the oldest placement to the most recent, and many expectations rely on that
 * order.
 */
#include "native-app/window_memory/window_memory.hpp"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <limits>
#include <string>
#include <vector>

#include "native-core/local_store/local_store.hpp"
#include "native-ui/kit/tree/view.hpp"
#include "support/temp_dir.hpp"
#include "support/ui/qt_app.hpp"

namespace {
namespace window_memory_test {

using namespace std::chrono_literals;
using window_memory::Bounds;
using window_memory::Row;
using window_memory::WindowMemory;
using window_memory::WindowPlacement;

// Hexadecimal digits and hyphens, a form that parsing accepts. The first letters also fix the byte
// order A, B, C, which decides between displays with equal orders.
constexpr std::string_view kA = "aaaaaaaa-0000-4000-8000-000000000001";
constexpr std::string_view kB = "bbbbbbbb-0000-4000-8000-000000000002";
constexpr std::string_view kC = "cccccccc-0000-4000-8000-000000000003";

// The six rows of one display, in the stored field order.
std::vector<Row> rows_of(std::string_view display, std::array<std::int64_t, 6> values) {
    // Values are paired with these names by index, so {0, 0, 800000, 600000, 0, 2} means width
    // 800000 and order 2. A change of sequence here would silently change the meaning of every
    // literal row in the tests.
    const char* names[] = {"left", "top", "width", "height", "mode", "order"};
    std::vector<Row> rows;
    for (std::size_t i = 0; i < 6; ++i)
        rows.push_back({"native_window_v1." + std::string(display) + "." + names[i], values[i]});
    return rows;
}

// Keeps the parts in the given sequence. The two ordering cases pass their displays in the reverse
// of the expected result, so a parser that merely kept the input order would fail them.
std::vector<Row> join(std::initializer_list<std::vector<Row>> parts) {
    std::vector<Row> all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

// Meant for one digit: 3 gives a first group of 00000003. With 10 the group would have nine
// characters and the byte order would no longer follow the number.
std::string identity(int n) {
    return "0000000" + std::to_string(n) + "-0000-4000-8000-000000000000";
}

// The work area keeps the display's corner and width but is 40 shorter, so a 1280 × 800 display
// leaves 1280 × 760. Expected positions that were moved up to fit depend on this.
ui::DisplayInfo display(std::uint64_t id, std::string_view identity, ui::Rect bounds,
                        bool primary = false) {
    ui::DisplayInfo d;
    d.id = id;
    d.identity = std::string(identity);
    d.bounds = bounds;
    d.available = {bounds.x, bounds.y, bounds.width, bounds.height - 40};  // a panel below
    d.primary = primary;
    return d;
}

// ------------------------------------------------------------------ parsing

TEST(WindowMemoryRows, ParsingKeepsCompleteValidDisplaysOnly) {
    struct Case {
        const char* what;
        std::vector<Row> rows;
        std::vector<std::string_view> kept;  // displays, in list order
    };
    // A display is kept only if all six fields are present and in range; one bad field drops the
    // whole display, not just that field. The range cases sit at or near the edges: orders 0 and 9
    // are refused, as is 1'000'000'001 for a coordinate, while -1'000'000'000 still passes.
    const std::vector<Case> cases = {
        {"two valid displays, ordered by recency",
         join({rows_of(kA, {0, 0, 800000, 600000, 0, 2}),
               rows_of(kB, {0, 0, 800000, 600000, 1, 1})}),
         {kB, kA}},
        {"equal orders keep the byte order of the display text",
         join({rows_of(kB, {0, 0, 800000, 600000, 0, 1}),
               rows_of(kA, {0, 0, 800000, 600000, 0, 1})}),
         {kA, kB}},
        {"a missing field drops the display",
         [] {
             // The last row from rows_of is the order, so five valid fields of A remain. B is
             // there to show that an incomplete display does not take its neighbours with it.
             auto rows = rows_of(kA, {0, 0, 800000, 600000, 0, 1});
             rows.pop_back();
             return join({rows, rows_of(kB, {0, 0, 800000, 600000, 0, 2})});
         }(),
         {kB}},
        {"a display text with a full stop stays whole and is refused",
         rows_of("abc.def", {0, 0, 800000, 600000, 0, 1}),
         {}},
        {"an empty display text is refused", rows_of("", {0, 0, 800000, 600000, 0, 1}), {}},
        {"a display text that is not hexadecimal is refused",
         rows_of("HDMI-1", {0, 0, 800000, 600000, 0, 1}),
         {}},
        {"a display text of 65 characters is refused",
         rows_of(std::string(65, 'a'), {0, 0, 800000, 600000, 0, 1}),
         {}},
        {"unknown fields and foreign keys are skipped",
         join({rows_of(kA, {0, 0, 800000, 600000, 0, 1}),
               {{"native_window_v1." + std::string(kA) + ".colour", 7},
                {"native_window_v1.", 1},
                {"native_window_v1.nodot", 1}}}),
         {kA}},
        {"width 0 is refused", rows_of(kA, {0, 0, 0, 600000, 0, 1}), {}},
        {"mode 3 is refused", rows_of(kA, {0, 0, 800000, 600000, 3, 1}), {}},
        {"order 9 is refused", rows_of(kA, {0, 0, 800000, 600000, 0, 9}), {}},
        {"order 0 is refused", rows_of(kA, {0, 0, 800000, 600000, 0, 0}), {}},
        {"a coordinate beyond a billion is refused",
         rows_of(kA, {1'000'000'001, 0, 800000, 600000, 0, 1}),
         {}},
        {"a coordinate of minus a billion is kept",
         rows_of(kA, {-1'000'000'000, 0, 800000, 600000, 0, 1}),
         {kA}},
    };
    for (const Case& c : cases) {
        const auto list = window_memory::parse_rows(c.rows);
        // The views point at the text of the entries, so the list has to stay alive until the
        // comparison is done.
        std::vector<std::string_view> kept;
        for (const auto& e : list) kept.push_back(e.display);
        EXPECT_EQ(kept, c.kept) << c.what;
    }
}

// The seventh row repeats a key that is already complete. The repeat neither drops the display nor
// adds a second one; the value read last, 900000, takes the place of 800000.
TEST(WindowMemoryRows, ALaterRowForTheSameFieldReplacesTheEarlierOne) {
    auto rows = rows_of(kA, {0, 0, 800000, 600000, 0, 1});
    rows.push_back({"native_window_v1." + std::string(kA) + ".width", 900000});
    const auto list = window_memory::parse_rows(rows);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].width, 900000);
}

// Forty-eight rows are eight displays of six fields. The extra row belongs to no complete display
// and would be skipped on its own, yet as the 49th it empties the list, so the limit counts raw
// rows and not accepted displays.
TEST(WindowMemoryRows, MoreThanFortyEightRowsAreAllIgnored) {
    std::vector<Row> rows;
    for (int n = 1; n <= 8; ++n) {
        const auto six = rows_of(identity(n), {0, 0, 800000, 600000, 0, n});
        rows.insert(rows.end(), six.begin(), six.end());
    }
    EXPECT_EQ(window_memory::parse_rows(rows).size(), 8u);
    rows.push_back({"native_window_v1.x.left", 0});
    EXPECT_TRUE(window_memory::parse_rows(rows).empty());
}

// ------------------------------------------------------------------ fitting

TEST(WindowMemoryFit, SizesAreLimitedAndOffsetsDividedAsFractions) {
    // The corner at 1920 makes a mix-up of stored offsets and desktop coordinates visible: a
    // stored left of 1500 is 1.5 from the display's edge and must come out as 1921.5.
    window_memory::DisplayInfo d{std::string(kA), 1, {1920, 0, 1920, 1080}, {1920, 0, 1920, 1040}};
    struct Case {
        const char* what;
        std::array<std::int64_t, 4> stored;  // left, top, width, height
        Bounds expected;
    };
    // In the fourth case the left edge would be 1920 + 1800 = 3720 and the right edge 4520, past
    // the work area's end at 3840, so the left moves to 3840 - 800 = 3040. The top moves the same
    // way, from 1000 to 1040 - 600 = 440.
    const Case cases[] = {
        {"thousandths stay fractions", {1500, 2500, 800500, 600250}, {1921.5, 2.5, 800.5, 600.25}},
        {"below 420 × 500 grows to it", {0, 0, 100000, 100000}, {1920, 0, 420, 500}},
        {"larger than the work area shrinks to it",
         {0, 0, 5000000, 5000000},
         {1920, 0, 1920, 1040}},
        {"beyond the right and bottom moves back inside",
         {1800000, 1000000, 800000, 600000},
         {1920 + 1920 - 800, 1040 - 600, 800, 600}},
        {"before the left edge moves back inside",
         {-500000, -10000, 800000, 600000},
         {1920, 0, 800, 600}},
    };
    for (const Case& c : cases) {
        // The closing 0 and 1 are the mode and the order, which have no part in the expected
        // bounds.
        const WindowPlacement entry{
            std::string(kA), c.stored[0], c.stored[1], c.stored[2], c.stored[3], 0, 1};
        EXPECT_EQ(window_memory::fit_to_display(entry, d), c.expected) << c.what;
    }
}

// No value means that the window is to be left as it is, either because it fits or because its
// size is zero or infinite. Each side is limited by itself: 1500 × 600 becomes 1280 × 600. Unlike
// a stored placement, a window of 300 × 300 is not grown to 420 × 500.
TEST(WindowMemoryFit, WindowsLargerThanTheWorkAreaAreShrunkInPlace) {
    const ui::Rect area{0, 0, 1280, 760};
    struct Case {
        ui::Rect window;
        std::optional<ui::Size> expected;
    };
    const Case cases[] = {
        {{10, 10, 800, 600}, std::nullopt},
        {{10, 10, 300, 300}, std::nullopt},  // small windows are left alone
        {{10, 10, 1500, 600}, ui::Size{1280, 600}},
        {{10, 10, 800, 900}, ui::Size{800, 760}},
        {{10, 10, 0, 600}, std::nullopt},
        {{10, 10, std::numeric_limits<float>::infinity(), 600}, std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(window_memory::clamped_size(c.window, area), c.expected) << c.window.width;
}

// Each refused display has one fault of its own: no identity to store it under, no width, a
// position out of range, or a width that is not a number. A left edge of 2'000'000 would be two
// billion thousandths, beyond the billion that parsing accepts for a coordinate.
TEST(WindowMemoryDisplays, UnusableDisplaysTakeNoPart) {
    std::vector<ui::DisplayInfo> displays = {
        display(1, kA, {0, 0, 1920, 1080}),
        display(2, "", {0, 0, 1920, 1080}),  // no identity
        display(3, kB, {0, 0, 0, 1080}),
        display(4, kC, {2'000'000, 0, 1920, 1080}),
        display(5, kC, {0, 0, std::numeric_limits<float>::quiet_NaN(), 1080}),
    };
    const auto infos = window_memory::display_infos(displays);
    ASSERT_EQ(infos.size(), 1u);
    EXPECT_EQ(infos[0].id, 1u);
}

// ------------------------------------------------------------------ memory

class Blank final : public ui::View {
  public:
    // An empty element is enough, since the window test looks only at the window's display and
    // size.
    ui::Element render(ui::RenderContext&) override { return ui::div(); }
};

// GoogleTest builds a new fixture for each test, so no rows carry over. Members are destroyed in
// reverse order, which keeps the temporary directory until after the fixture has let go of its
// store.
class WindowMemoryTest : public ::testing::Test {
  protected:
    // Writes to the table directly instead of through save, so a test can store rows that a save
    // would not produce, such as 49 of them. Call it before loaded(), which takes its placements
    // from the table. A failed assertion leaves only this helper; the test itself goes on.
    void insert_rows(const std::vector<Row>& rows) {
        auto cell = *store->connection();
        // Held until the helper returns, so the lock is free again before the code under test uses
        // the store's connection.
        auto connection = cell->lock();
        for (const Row& row : rows) {
            auto insert = connection->prepare("INSERT INTO settings(key, value) VALUES (?1, ?2)");
            ASSERT_TRUE(insert && insert->bind_text(1, row.key) &&
                        insert->bind_int64(2, row.value) && insert->run());
        }
    }
    // Runs on the store's own connection, which the temporary trigger needs: SQLite shows
    // temporary objects only to the connection that created them.
    void exec(std::string_view sql) {
        auto cell = *store->connection();
        auto connection = cell->lock();
        ASSERT_TRUE(connection->exec(sql)) << sql;
    }
    // Takes the value without a check, so it suits only tests in which reading must work; those
    // about failures call read_rows themselves.
    std::vector<Row> stored_rows() { return *window_memory::read_rows(*store); }

    // Each call builds a new memory from the table, so a second call after a save stands for the
    // next start of the program.
    std::shared_ptr<WindowMemory> loaded() { return window_memory::load(store, runtime.handle()); }

    test_support::TempDir dir;
    std::shared_ptr<local_store::LocalStore> store =
        local_store::open_local_store(dir.path(), 1'700'000'000'000);
    rt::TestRuntime runtime;
    // The primary display on the left, a second one to its right.
    std::vector<ui::DisplayInfo> two = {display(11, kA, {0, 0, 1920, 1080}, true),
                                        display(22, kB, {1920, 0, 2560, 1440})};
};

// All eight placements are valid and one belongs to the connected display, so the missing bounds
// can come only from the 49th row.
TEST_F(WindowMemoryTest, FortyNineRowsOpenTheWindowCentred) {
    std::vector<Row> rows;
    for (int n = 1; n <= 8; ++n) {
        const auto six = rows_of(identity(n), {0, 0, 800000, 600000, 0, n});
        rows.insert(rows.end(), six.begin(), six.end());
    }
    rows.push_back({"native_window_v1.zz.left", 0});
    insert_rows(rows);
    auto memory = loaded();
    EXPECT_TRUE(memory->placements().empty());
    std::vector<ui::DisplayInfo> displays = {display(1, identity(1), {0, 0, 1920, 1080}, true)};
    EXPECT_EQ(window_memory::remembered_bounds(*memory, displays), std::nullopt);
}

// SQLite can hold a text where the other rows hold numbers. One such value fails the read as a
// whole instead of dropping its display, and loading turns that error into an empty list.
TEST_F(WindowMemoryTest, ATextValueFailsTheWholeRead) {
    insert_rows(rows_of(kA, {0, 0, 800000, 600000, 0, 1}));
    exec("UPDATE settings SET value = 'wide' WHERE key LIKE 'native_window_v1.%.width'");
    EXPECT_EQ(window_memory::read_rows(*store).error(), "Local data could not be read.");
    EXPECT_TRUE(loaded()->placements().empty());
}

// The two failures stay distinct: a poisoned connection gives a sentence for unavailable data,
// while a store that did not open passes on the sentence it was built with.
TEST_F(WindowMemoryTest, ReadFailuresGiveTheirSentences) {
    (*store->connection())->poison_for_test();
    EXPECT_EQ(window_memory::read_rows(*store).error(), "Local data is unavailable.");
    local_store::LocalStore failed("/nonexistent", "Local data could not be opened.");
    EXPECT_EQ(window_memory::read_rows(failed).error(), "Local data could not be opened.");
}

TEST_F(WindowMemoryTest, SavedPlacementsReadBackAsTheyWere) {
    auto memory = loaded();
    // B is recorded first and gets order 1; A follows and gets 2. A float holds 100.5 exactly, so
    // the stored top can be compared with 100500 without a tolerance.
    window_memory::record_placement(
        *memory, {22, ui::WindowState::Maximized, {1900, 100.5f, 800, 600}}, two);
    window_memory::record_placement(*memory, {11, ui::WindowState::Windowed, {10, 20, 900, 700}},
                                    two);
    ASSERT_TRUE(window_memory::save(*memory));
    EXPECT_FALSE(memory->dirty());

    const std::string b = "native_window_v1." + std::string(kB) + ".";
    const auto rows = stored_rows();
    ASSERT_EQ(rows.size(), 12u);
    // A missing key is reported by name and yields -1, which none of the expectations below asks
    // for, so the comparison fails too.
    auto value = [&](const std::string& key) {
        for (const Row& r : rows) {
            if (r.key == key)
                return r.value;
        }
        ADD_FAILURE() << key;
        return std::int64_t{-1};
    };
    EXPECT_EQ(value(b + "left"), -20000);  // relative to the display, may be negative
    EXPECT_EQ(value(b + "top"), 100500);
    EXPECT_EQ(value(b + "mode"), 1);
    EXPECT_EQ(value(b + "order"), 1);
    EXPECT_EQ(value("native_window_v1." + std::string(kA) + ".order"), 2);

    const auto before = memory->placements();
    // The list is copied first, then the old memory is dropped, so what the next line compares can
    // have come only from the table.
    memory.reset();
    EXPECT_EQ(loaded()->placements(), before);
}

TEST_F(WindowMemoryTest, ANinthDisplayDropsTheOldest) {
    auto memory = loaded();
    // All nine share the same bounds, so only the id in a capture tells which display it belongs
    // to.
    std::vector<ui::DisplayInfo> nine;
    for (int n = 1; n <= 9; ++n)
        nine.push_back(display(static_cast<std::uint64_t>(n), identity(n), {0, 0, 1920, 1080}));
    for (int n = 1; n <= 9; ++n)
        window_memory::record_placement(
            *memory, {static_cast<std::uint64_t>(n), ui::WindowState::Windowed, {0, 0, 800, 600}},
            nine);
    const auto list = memory->placements();
    ASSERT_EQ(list.size(), 8u);
    // Display 1 has been dropped and the others are numbered afresh: index 0 holds display 2 with
    // order 1, index 7 holds display 9 with order 8. Without the renumbering the newest would keep
    // order 9, which parsing refuses at the next load.
    for (std::size_t i = 0; i < 8; ++i) {
        EXPECT_EQ(list[i].display, identity(static_cast<int>(i) + 2));
        EXPECT_EQ(list[i].order, static_cast<std::int64_t>(i) + 1);
    }
    // Revisiting the oldest makes it the most recent.
    window_memory::record_placement(*memory, {2, ui::WindowState::Windowed, {5, 0, 800, 600}},
                                    nine);
    EXPECT_EQ(memory->placements().back().display, identity(2));
    EXPECT_EQ(memory->placements().front().display, identity(3));
}

TEST_F(WindowMemoryTest, AnUnchangedCaptureChangesNothing) {
    auto memory = loaded();
    const ui::Placement at{11, ui::WindowState::Windowed, {10, 20, 900, 700}};
    window_memory::record_placement(*memory, at, two);
    ASSERT_TRUE(window_memory::save(*memory));
    // Subscribed after the first capture and its save, so a change seen here could come only from
    // the repeated capture.
    auto changes = memory->subscribe_changes();
    window_memory::record_placement(*memory, at, two);
    EXPECT_FALSE(memory->dirty());
    EXPECT_FALSE(changes.has_changed());
}

// A width of 0.0001 is a tenth of a thousandth and would be stored as 0, which parsing refuses.
// Such a capture has to be ignored when it arrives, or it would cost the display its entry at the
// next load.
TEST_F(WindowMemoryTest, CapturesOffEveryKnownDisplayOrWithBadBoundsAreIgnored) {
    auto memory = loaded();
    const ui::Placement captures[] = {
        {99, ui::WindowState::Windowed, {10, 20, 900, 700}},  // display unknown
        {11, ui::WindowState::Windowed, {10, 20, 0, 700}},
        {11, ui::WindowState::Windowed, {2'000'000, 20, 900, 700}},
        {11, ui::WindowState::Windowed, {std::numeric_limits<float>::infinity(), 20, 900, 700}},
        {11, ui::WindowState::Windowed, {10, 20, 0.0001f, 700}},  // below a thousandth
    };
    for (const auto& capture : captures) window_memory::record_placement(*memory, capture, two);
    EXPECT_TRUE(memory->placements().empty());
    EXPECT_FALSE(memory->dirty());
}

TEST_F(WindowMemoryTest, TheLastDisplayGoneOpensOnThePrimary) {
    // B most recent, then the primary A with its own entry.
    insert_rows(join({rows_of(kA, {100000, 50000, 800000, 600000, 0, 1}),
                      rows_of(kB, {300000, 200000, 1000000, 700000, 0, 2})}));
    auto memory = loaded();
    std::vector<ui::DisplayInfo> only_a = {display(11, kA, {0, 0, 1920, 1080}, true)};
    // B's entry is newer, but its display is not connected, so the primary's own entry decides.
    EXPECT_EQ(window_memory::remembered_bounds(*memory, only_a),
              (ui::Placement{11, ui::WindowState::Windowed, {100, 50, 800, 600}}));

    // A primary without an entry takes the most recent entry's offsets.
    std::vector<ui::DisplayInfo> only_c = {display(33, kC, {0, 0, 1280, 800}, true)};
    // B's offsets are 300 and 200 with a size of 1000 × 700. On this display the right edge would
    // be 1300 of 1280 and the bottom 900 of 760, so the window moves to 1280 - 1000 = 280 and 760
    // - 700 = 60.
    EXPECT_EQ(window_memory::remembered_bounds(*memory, only_c),
              (ui::Placement{33, ui::WindowState::Windowed, {280, 60, 1000, 700}}));

    // No usable primary: the first display of the list.
    std::vector<ui::DisplayInfo> none_primary = {display(33, kC, {0, 0, 1280, 800}),
                                                 display(44, "", {0, 0, 1920, 1080}, true)};
    // Display 44 is marked as primary but has no identity, so it takes no part and 33 is chosen.
    EXPECT_EQ(window_memory::remembered_bounds(*memory, none_primary)->display_id, 33u);

    EXPECT_EQ(window_memory::remembered_bounds(*memory, {}), std::nullopt);
}

TEST_F(WindowMemoryTest, ReopeningMaximizedIgnoresTheWindowedBoundsOnTheWay) {
    insert_rows(rows_of(kB, {0, 0, 1000000, 700000, 1, 1}));
    auto memory = loaded();
    // Once a maximized placement has been handed out, windowed captures of the opening window are
    // ignored until a maximized one arrives, so this call has to come before the captures.
    const auto opened = window_memory::remembered_bounds(*memory, two);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->state, ui::WindowState::Maximized);
    EXPECT_EQ(opened->display_id, 22u);

    // Stands for the small window seen before it is maximized. Recording it would replace the
    // remembered width of 1000 with 420 and the maximized mode with the windowed one.
    window_memory::record_placement(*memory, {22, ui::WindowState::Windowed, {1920, 0, 420, 500}},
                                    two);
    EXPECT_EQ(memory->placements()[0].width, 1000000);
    EXPECT_FALSE(memory->dirty());

    // The first capture in the expected mode is kept and ends the wait.
    window_memory::record_placement(*memory, {22, ui::WindowState::Maximized, {1930, 0, 1000, 700}},
                                    two);
    EXPECT_EQ(memory->placements()[0].left, 10000);
    window_memory::record_placement(*memory, {22, ui::WindowState::Windowed, {1940, 0, 1000, 700}},
                                    two);
    // The wait is over, so leaving the maximized state now counts as the user's change and is
    // recorded.
    EXPECT_EQ(memory->placements()[0].mode, 0);
}

TEST_F(WindowMemoryTest, AFailedWriteKeepsTheChangesForTheNextSave) {
    insert_rows(rows_of(kA, {0, 0, 800000, 600000, 0, 1}));
    auto memory = loaded();
    // The trigger lets the delete pass and refuses the insert, so the save fails halfway. ABORT
    // undoes only the failing statement; bringing back A's six rows takes a rollback of the whole
    // transaction.
    exec(
        "CREATE TEMP TRIGGER refuse BEFORE INSERT ON main.settings "
        "BEGIN SELECT RAISE(ABORT, 'refused'); END");
    window_memory::record_placement(*memory, {22, ui::WindowState::Windowed, {1920, 0, 800, 600}},
                                    two);
    EXPECT_EQ(window_memory::save(*memory).error(), "Local data could not be saved.");
    // The flag has to survive the failure, because a save with nothing changed succeeds without
    // writing and the placement for B would be lost.
    EXPECT_TRUE(memory->dirty());
    EXPECT_EQ(stored_rows().size(), 6u);  // the delete was rolled back

    exec("DROP TRIGGER refuse");
    // No new capture is made in between: A's six rows and B's six come from the changes kept after
    // the failure.
    ASSERT_TRUE(window_memory::save(*memory));
    EXPECT_EQ(stored_rows().size(), 12u);
}

TEST_F(WindowMemoryTest, SavingWithNothingChangedLeavesTheDatabaseAlone) {
    auto memory = loaded();
    (*store->connection())->poison_for_test();
    // With the connection poisoned, success shows that the save returned before using the
    // database. The same poison surfaces below as soon as a capture gives it something to write.
    EXPECT_TRUE(window_memory::save(*memory));
    window_memory::record_placement(*memory, {11, ui::WindowState::Windowed, {0, 0, 800, 600}},
                                    two);
    EXPECT_EQ(window_memory::save(*memory).error(), "Local data is unavailable.");
}

TEST_F(WindowMemoryTest, APoisonedStateDoesNothingAndCannotSave) {
    insert_rows(rows_of(kA, {0, 0, 800000, 600000, 0, 1}));
    auto memory = loaded();
    memory->poison_state_for_test();
    // A has a valid entry and is connected, so without the poison this would return bounds.
    EXPECT_EQ(window_memory::remembered_bounds(*memory, two), std::nullopt);
    window_memory::record_placement(*memory, {11, ui::WindowState::Windowed, {0, 0, 900, 600}},
                                    two);
    // Fails although no capture could be recorded: with its state unusable, a save must not report
    // success as it does when nothing has changed.
    EXPECT_EQ(window_memory::save(*memory).error(), "Window preferences are unavailable.");
}

// The captures come at 0, 200 and 400 ms, and each starts the wait again. Counted from the first,
// a write would fall due at 250 ms and show up in the check at 400; counted from the last it is
// due at 650, between the final check at 600 and the advance to 660. Only the last position, 2, is
// stored, as 2000.
TEST_F(WindowMemoryTest, ABurstOfMovesIsWrittenOnce250MillisecondsAfterTheLast) {
    auto memory = loaded();
    runtime.run_until_idle();
    for (int step = 0; step < 3; ++step) {
        window_memory::record_placement(
            *memory, {11, ui::WindowState::Windowed, {static_cast<float>(step), 0, 800, 600}}, two);
        runtime.advance(200ms);
        EXPECT_TRUE(stored_rows().empty()) << step;
    }
    runtime.advance(60ms);
    runtime.run_until_idle();
    EXPECT_EQ(stored_rows().size(), 6u);
    EXPECT_FALSE(memory->dirty());
    EXPECT_EQ(memory->placements()[0].left, 2000);
}

// The same steps on a real window of the framework's own displays.
TEST_F(WindowMemoryTest, AWindowIsRecordedOnItsDisplayAndShrunkToFitIt) {
    // Qt needs its application object before screens can be listed or windows opened, so this
    // comes first.
    test_support::ensure_qt_app();
    auto memory = loaded();
    const ui::DisplayInfo primary = ui::displays().front();
    auto opened = ui::Window::open({}, [](ui::Window&) { return std::make_shared<Blank>(); });
    ASSERT_TRUE(opened) << opened.error();
    ui::Window& window = **opened;
    window_memory::record_placement(*memory, window);
    ASSERT_EQ(memory->placements().size(), 1u);
    EXPECT_EQ(memory->placements()[0].display, primary.identity);

    // The width is 300 more than the work area offers, so the clamp has to bring it back to
    // exactly the available width.
    window.resize({primary.available.width + 300, 600});
    window_memory::clamp_bounds(window);
    EXPECT_EQ(window.placement().bounds.width, primary.available.width);
}

}  // namespace window_memory_test
}  // namespace
