/*
 * Keeps a list of window placements, one per display and oldest first, in step with rows of the
 * settings table. Loading parses the rows and spawns a task that waits on the change channel.
 * Recording edits the list under the state lock, raises the revision, sets the dirty flag and then
 * signals that channel. The task lets the signals settle and runs the save, which writes a copy of
 * the list and clears the flag only if the revision has not moved. Reopening goes the other way:
 * the newest entry picks a display, and stored thousandths become a rectangle fitted to its work
 * area.
 */
#include "native-app/window_memory/window_memory.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

#include "native-core/local_store/local_store.hpp"
#include "native-core/sqlite/sqlite.hpp"

namespace window_memory {
namespace {

using local_store::setting_keys::kWindowPrefix;

constexpr std::string_view kLocalUnavailable = "Local data is unavailable.";
constexpr std::string_view kNotRead = "Local data could not be read.";

// Comparing with substr takes the prefix literally, where LIKE would read an underscore as a
// wildcard. The rows come in no set order; parse_rows sorts the result itself.
constexpr std::string_view kSelectRows =
    "SELECT key, value FROM settings WHERE substr(key, 1, length(?1)) = ?1 LIMIT 49";

// The limit is spelled out in the SQL text, so a change to kMaxDisplays stops the build here until
// the query is changed with it.
static_assert(kReadLimit == 49, "the query's LIMIT is one above a full list");

// Checks characters and length only, not the grouping of a UUID: upper-case digits pass, and so
// does a lone hyphen.
bool is_identity(std::string_view text) {
    if (text.empty() || text.size() > kMaxIdentityLength)
        return false;
    return std::all_of(text.begin(), text.end(), [](char c) {
        return c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') ||
               (c >= 'A' && c <= 'F');
    });
}

// The limit equals 1,000,000 logical pixels, but an offset between two usable coordinates can
// still exceed it: 900,000 minus -900,000 gives 1,800,000,000 thousandths, which is_valid refuses.
bool within_stored_range(std::int64_t value) {
    return value >= -kMaxStoredCoordinate && value <= kMaxStoredCoordinate;
}

// The min and max calls of the fitting code would give a result that depends on argument order for
// a NaN, so such values are stopped here.
bool is_usable(double value) {
    return std::isfinite(value) && value >= -kMaxCoordinate && value <= kMaxCoordinate;
}

bool is_usable(const Bounds& r) {
    return is_usable(r.x) && is_usable(r.y) && is_usable(r.width) && is_usable(r.height) &&
           r.width > 0 && r.height > 0;
}

Bounds to_bounds(const ui::Rect& r) {
    return {r.x, r.y, r.width, r.height};
}

// Thousandths of a logical pixel: rounded half away from zero, saturating at
// the 64-bit limits, 0 for a non-number.
std::int64_t to_thousandths(double value) {
    // For example, 0.0625 scales to 62.5 and gives 63, and -0.0625 gives -63.
    const double scaled = std::round(value * 1000.0);
    // Both limit tests below are false for a NaN, which would then reach the cast, where
    // converting it is undefined behaviour.
    if (std::isnan(scaled))
        return 0;
    // 2^63 is exact as a double; anything at or beyond it saturates.
    constexpr double kLimit = 9223372036854775808.0;
    if (scaled >= kLimit)
        return std::numeric_limits<std::int64_t>::max();
    if (scaled <= -kLimit)
        return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(scaled);
}

// Keeps `value` inside [low, high]; `low` wins when the range is empty.
double keep_within(double value, double low, double high) {
    // The outer max is what makes `low` win: value 50 in the range 0 to -10 gives -10 and then 0.
    // std::clamp would be undefined for such a range.
    return std::max(low, std::min(value, high));
}

// The result points into the caller's `fields` and lives only as long as they do; an unknown name
// gives a null pointer, which the caller must test.
std::optional<std::int64_t>* field_slot(DisplayFields& fields, std::string_view name) {
    if (name == "left")
        return &fields.left;
    if (name == "top")
        return &fields.top;
    if (name == "width")
        return &fields.width;
    if (name == "height")
        return &fields.height;
    if (name == "mode")
        return &fields.mode;
    if (name == "order")
        return &fields.order;
    return nullptr;
}

sqlite::Result<Row> map_row(const sqlite::Statement& row) {
    auto key = row.column_text(0);
    if (!key)
        return tl::unexpected<sqlite::Error>(std::move(key.error()));
    auto value = row.column_int64(1);
    if (!value)
        return tl::unexpected<sqlite::Error>(std::move(value.error()));
    return Row{std::move(*key), *value};
}

// The platform id of the primary display, when the framework names one.
std::optional<std::uint64_t> primary_id(std::span<const ui::DisplayInfo> displays) {
    for (const ui::DisplayInfo& d : displays) {
        if (d.primary)
            return d.id;
    }
    return std::nullopt;
}

// The result points into the storage behind the span, so the caller has to keep that list alive
// while using it.
const ui::DisplayInfo* find_display(std::span<const ui::DisplayInfo> displays, std::uint64_t id) {
    for (const ui::DisplayInfo& d : displays) {
        if (d.id == id)
            return &d;
    }
    return nullptr;
}

}  // namespace

// Asked by to_placement for stored rows and by record_placement for captures, so a capture that is
// kept can also be read back. It also bounds the mode that remembered_bounds casts to
// ui::WindowState.
bool is_valid(const WindowPlacement& entry) {
    return is_identity(entry.display) && within_stored_range(entry.left) &&
           within_stored_range(entry.top) && within_stored_range(entry.width) &&
           within_stored_range(entry.height) && entry.width > 0 && entry.height > 0 &&
           entry.mode >= 0 && entry.mode <= 2 && entry.order >= 1 &&
           entry.order <= static_cast<std::int64_t>(kMaxDisplays);
}

// ---------------------------------------------------------------- displays

std::optional<DisplayInfo> display_info(const ui::DisplayInfo& display) {
    if (display.identity.empty())
        return std::nullopt;
    DisplayInfo info{display.identity, display.id, to_bounds(display.bounds),
                     to_bounds(display.available)};
    if (!is_usable(info.bounds) || !is_usable(info.visible))
        return std::nullopt;
    return info;
}

// Keeps the order of the kit's list, which decides the display remembered_bounds falls back on
// last.
std::vector<DisplayInfo> display_infos(std::span<const ui::DisplayInfo> displays) {
    std::vector<DisplayInfo> out;
    for (const ui::DisplayInfo& d : displays) {
        if (auto info = display_info(d))
            out.push_back(std::move(*info));
    }
    return out;
}

// ---------------------------------------------------------------- rows

base::Result<std::vector<Row>> read_rows(local_store::LocalStore& store) {
    auto cell = store.connection();
    if (!cell)
        return base::fail(cell.error());
    // The guard lasts until the function returns, so every step runs under the connection's lock.
    // It is declared before the query, so the statement is destroyed before the lock is released.
    auto connection = (*cell)->lock();
    if (connection.poisoned())
        return base::fail(std::string(kLocalUnavailable));
    auto query = connection->prepare(kSelectRows);
    if (!query || !query->bind_text(1, kWindowPrefix))
        return base::fail(std::string(kNotRead));
    std::vector<Row> rows;
    for (;;) {
        const auto stepped = query->step();
        if (!stepped)
            return base::fail(std::string(kNotRead));
        if (!*stepped)
            return rows;
        auto row = map_row(*query);
        if (!row)
            return base::fail(
                std::string(kNotRead));  // a value that is not an integer spoils the read
        rows.push_back(std::move(*row));
    }
}

std::optional<WindowPlacement> to_placement(std::string display, const DisplayFields& fields) {
    // A missing field must not pass as zero: a display without its "left" row would otherwise look
    // like one whose window sat at the left edge.
    if (!fields.left || !fields.top || !fields.width || !fields.height || !fields.mode ||
        !fields.order)
        return std::nullopt;
    WindowPlacement entry{std::move(display), *fields.left, *fields.top,  *fields.width,
                          *fields.height,     *fields.mode, *fields.order};
    if (!is_valid(entry))
        return std::nullopt;
    return entry;
}

std::vector<WindowPlacement> parse_rows(std::span<const Row> rows) {
    // More rows than a full list can hold: the table was written by something
    // else, and no part of it is trusted.
    if (rows.size() > kMaxRows)
        return {};
    // std::string orders by unsigned bytes, which is the order equal
    // recency numbers fall back on.
    std::map<std::string, DisplayFields, std::less<>> displays;
    for (const Row& row : rows) {
        const std::string_view key = row.key;
        // The query filters by prefix already, but this function takes rows from any caller, and
        // the substr below relies on the prefix being there.
        if (key.size() <= 16 || !key.starts_with(kWindowPrefix))
            continue;
        const std::string_view rest = key.substr(kWindowPrefix.size());
        // The last full stop: a display text with full stops stays whole (and
        // is then refused as an identity).
        const auto dot = rest.rfind('.');
        if (dot == std::string_view::npos)
            continue;
        // A remainder of "ab-12.left" gives display "ab-12" and field "left". The map entry is
        // created even for an unknown field name; if nothing fills it, to_placement drops it. When
        // a key occurs twice, the later row wins.
        auto* slot = field_slot(displays[std::string(rest.substr(0, dot))], rest.substr(dot + 1));
        if (slot != nullptr)
            *slot = row.value;
    }
    // No more than 8 entries can come out, since each needs six different rows of at most 48.
    std::vector<WindowPlacement> list;
    for (const auto& [display, fields] : displays) {
        if (auto entry = to_placement(display, fields))
            list.push_back(std::move(*entry));
    }
    // The sort must be stable to keep the map's identity order among equals. Gaps and repeats such
    // as 2, 2, 7 are accepted here; the next recorded change renumbers the list from 1.
    std::stable_sort(list.begin(), list.end(),
                     [](const auto& a, const auto& b) { return a.order < b.order; });
    return list;
}

base::Status write_rows(local_store::LocalStore& store, std::span<const WindowPlacement> list) {
    std::vector<local_store::SettingRow> rows;
    rows.reserve(list.size() * kFieldsPerDisplay);
    for (const WindowPlacement& entry : list) {
        // These names must match the ones field_slot looks up. A name changed here alone would
        // leave every display incomplete at the next load, and all of them would be dropped.
        const std::pair<std::string_view, std::int64_t> fields[] = {
            {"left", entry.left},     {"top", entry.top},   {"width", entry.width},
            {"height", entry.height}, {"mode", entry.mode}, {"order", entry.order}};
        for (const auto& [name, value] : fields) {
            std::string key(kWindowPrefix);
            key.append(entry.display).append(".").append(name);
            rows.push_back({std::move(key), value});
        }
    }
    // The whole list replaces the remembered one.
    return store.write_settings(rows, kWindowPrefix);
}

// ---------------------------------------------------------------- fitting

Bounds fit_to_display(const WindowPlacement& entry, const DisplayInfo& display) {
    const Bounds& area = display.visible;
    // The work area is applied last and so beats the minimum: on an area 400 wide the width is
    // 400, not 420. A size no larger than the area also leaves room for the origin in keep_within.
    const double width = std::min(
        std::max(static_cast<double>(entry.width) / 1000.0, double{kMinWidth}), area.width);
    const double height = std::min(
        std::max(static_cast<double>(entry.height) / 1000.0, double{kMinHeight}), area.height);
    // Offsets count from the whole display, as record_placement stores them, while the limits come
    // from the work area. With a display and work area both starting at x 1920 and 1920 wide, left
    // 1,500,000 and width 800,000 give x 3420, which is pulled back to 3040 so that the right edge
    // fits.
    const double x = display.bounds.x + static_cast<double>(entry.left) / 1000.0;
    const double y = display.bounds.y + static_cast<double>(entry.top) / 1000.0;
    return {keep_within(x, area.x, area.x + area.width - width),
            keep_within(y, area.y, area.y + area.height - height), width, height};
}

// ---------------------------------------------------------------- the memory

WindowMemory::WindowMemory(std::shared_ptr<local_store::LocalStore> store,
                           std::vector<WindowPlacement> list)
    : store_(std::move(store)),
      changes_(rt::watch(rt::Unit{}).first),
      state_(State{std::nullopt, std::move(list), 0, false}),
      saving_(false) {}

std::vector<WindowPlacement> WindowMemory::placements() {
    auto state = state_.lock();
    if (state.poisoned())
        return {};
    return state->list;
}

// A poisoned state counts as not dirty; save reports that state as an error instead.
bool WindowMemory::dirty() {
    auto state = state_.lock();
    return !state.poisoned() && state->dirty;
}

std::shared_ptr<WindowMemory> load(const std::shared_ptr<local_store::LocalStore>& store,
                                   const rt::Handle& runtime) {
    std::vector<WindowPlacement> list;
    // Without a store the memory still records changes, but saving them returns an error.
    if (store) {
        // A failed read of any kind starts with nothing remembered: the
        // window then opens centred, which is all the user would lose.
        if (auto rows = read_rows(*store))
            list = parse_rows(*rows);
    }
    auto memory = std::make_shared<WindowMemory>(store, std::move(list));
    // The subscription is taken before the memory is handed out, so it is in place before a caller
    // can record anything. The task receives a weak pointer; a strong one would keep alive the
    // very sender whose end it waits for.
    runtime.spawn(persist_changes(memory->subscribe_changes(), memory));
    return memory;
}

rt::Task<> persist_changes(rt::WatchReceiver<rt::Unit> changes,
                           std::weak_ptr<WindowMemory> memory) {
    for (;;) {
        if (!co_await changes.changed())
            co_return;
        // A burst of moves makes one write, after the last of them.
        for (;;) {
            // Each round starts a fresh delay, so changes at 0, 100 and 300 ms lead to one save at
            // about 550 ms. Changes that keep coming faster than the delay keep postponing it.
            auto quiet = rt::sleep(kSaveDelay);
            auto again = changes.changed();
            struct Woke {
                std::optional<rt::Unit> quiet;
                std::optional<bool> moved_again;
            };
            auto woke = co_await rt::select<Woke>(std::move(quiet), std::move(again));
            if (woke.quiet)
                break;
            if (!*woke.moved_again)
                co_return;
        }
        auto strong = memory.lock();
        if (!strong)
            co_return;
        // The job owns the memory: it runs on even when this task goes.
        auto job = [strong] { return save(*strong); };
        // The job has its own copy. Dropping this one leaves the suspended coroutine with no share
        // in the memory while the job runs.
        strong.reset();
        co_await rt::spawn_blocking(std::move(job));  // a failure stays dirty for the next try
    }
}

std::optional<ui::Placement> remembered_bounds(WindowMemory& memory,
                                               std::span<const ui::DisplayInfo> displays) {
    // Worked out before locking, so the state lock covers only the choice of an entry.
    const std::vector<DisplayInfo> infos = display_infos(displays);
    // Taken from the unfiltered list, so this may name a display that display_infos left out; the
    // search below then finds nothing and the first usable display is taken.
    const std::optional<std::uint64_t> primary = primary_id(displays);

    auto state = memory.state_.lock();
    if (state.poisoned() || state->list.empty() || infos.empty())
        return std::nullopt;
    // The list is ordered oldest first, so the last entry is the newest. The reference is valid
    // only while the state lock is held.
    const WindowPlacement& recent = state->list.back();
    const auto on = [&](auto&& match) { return std::find_if(infos.begin(), infos.end(), match); };
    auto display = on([&](const DisplayInfo& d) { return d.identity == recent.display; });
    if (display == infos.end() && primary)
        display = on([&](const DisplayInfo& d) { return d.id == *primary; });
    if (display == infos.end())
        display = infos.begin();

    // Matters when the newest entry's display is absent. With entries B and A, A the newest and
    // unplugged, a primary B opens with B's own entry; a primary C without one gets A's numbers,
    // fitted to C.
    const auto own = std::find_if(state->list.begin(), state->list.end(),
                                  [&](const auto& e) { return e.display == display->identity; });
    const WindowPlacement& entry = own != state->list.end() ? *own : recent;
    const Bounds fitted = fit_to_display(entry, *display);
    const auto mode = static_cast<ui::WindowState>(entry.mode);
    // Asking for the bounds has a side effect: it sets the mode record_placement waits for, and a
    // windowed answer clears one left by an earlier call. The early return above leaves it as it
    // was.
    if (mode == ui::WindowState::Windowed) {
        state->expected.reset();
    } else {
        state->expected = mode;
    }
    return ui::Placement{
        display->id, mode,
        ui::Rect{static_cast<float>(fitted.x), static_cast<float>(fitted.y),
                 static_cast<float>(fitted.width), static_cast<float>(fitted.height)}};
}

std::optional<ui::Placement> remembered_bounds(WindowMemory& memory) {
    const std::vector<ui::DisplayInfo> displays = ui::displays();
    return remembered_bounds(memory, displays);
}

void record_placement(WindowMemory& memory, const ui::Placement& window,
                      std::span<const ui::DisplayInfo> displays) {
    const ui::DisplayInfo* on = find_display(displays, window.display_id);
    if (on == nullptr)
        return;
    const std::optional<DisplayInfo> display = display_info(*on);
    if (!display)
        return;
    const Bounds bounds = to_bounds(window.bounds);
    if (!is_usable(bounds))
        return;
    {
        auto state = memory.state_.lock();
        if (state.poisoned())
            return;
        // Opening maximized passes through windowed bounds that are not the
        // user's; the first capture in the expected mode ends that.
        if (state->expected) {
            // While maximized is expected, windowed captures are dropped; the first maximized one
            // clears the expectation and is itself recorded.
            if (*state->expected != window.state)
                return;
            state->expected.reset();
        }
        // A window at x 2000 on a display starting at 1920 is stored as left 80,000, so the entry
        // stays right if the display is later arranged elsewhere. The order of 1 only has to
        // satisfy is_valid; the renumbering below sets the real one.
        WindowPlacement entry{display->identity,
                              to_thousandths(bounds.x - display->bounds.x),
                              to_thousandths(bounds.y - display->bounds.y),
                              to_thousandths(bounds.width),
                              to_thousandths(bounds.height),
                              static_cast<std::int64_t>(window.state),
                              1};
        if (!is_valid(entry))
            return;
        auto& list = state->list;
        // The order is left out of the comparison because the new entry does not have its final
        // one yet. Only the newest entry counts: a window returning to an older display's exact
        // placement is still a change, as it alters the recency.
        if (!list.empty()) {
            const WindowPlacement& last = list.back();
            if (last.display == entry.display && last.left == entry.left && last.top == entry.top &&
                last.width == entry.width && last.height == entry.height && last.mode == entry.mode)
                return;  // nothing changed: no write, no wake-up
        }
        // Removing the display's old entry first keeps one entry per display. The list then grows
        // by one at most, so dropping a single oldest entry is enough.
        std::erase_if(list, [&](const auto& e) { return e.display == entry.display; });
        list.push_back(std::move(entry));
        if (list.size() > kMaxDisplays)
            list.erase(list.begin());
        // Position becomes the stored order: with A 1, B 2, C 3, a move on A gives B 1, C 2, A 3.
        std::int64_t order = 1;
        for (auto& e : list) e.order = order++;
        ++state->revision;
        state->dirty = true;
    }
    // Sent after the state lock is released, so a woken task does not find it still held by this
    // call.
    memory.changes_.send(rt::Unit{});
}

void record_placement(WindowMemory& memory, const ui::Window& window) {
    const std::vector<ui::DisplayInfo> displays = ui::displays();
    record_placement(memory, window.placement(), displays);
}

std::optional<ui::Size> clamped_size(const ui::Rect& bounds, const ui::Rect& visible) {
    const Bounds window = to_bounds(bounds);
    const Bounds area = to_bounds(visible);
    if (!is_usable(window) || !is_usable(area))
        return std::nullopt;
    const double width = std::min(area.width, std::max(window.width, double{kMinWidth}));
    const double height = std::min(area.height, std::max(window.height, double{kMinHeight}));
    // Only a side that is too large leads to a resize: 300 × 400 on a large area gives nothing,
    // although both are below the minimum. Once one side is too large, the other is raised as
    // well: 1600 × 400 on an area of 1280 × 700 gives 1280 × 500.
    if (window.width <= width && window.height <= height)
        return std::nullopt;
    return ui::Size{static_cast<float>(width), static_cast<float>(height)};
}

void clamp_bounds(ui::Window& window) {
    // In the other modes the placement holds the restore rectangle, not the size on screen.
    if (window.state() != ui::WindowState::Windowed)
        return;
    const ui::Placement placement = window.placement();
    const std::vector<ui::DisplayInfo> displays = ui::displays();
    const ui::DisplayInfo* display = find_display(displays, placement.display_id);
    if (display == nullptr)
        return;
    // Uses the kit's work area directly, so a display without an identity is served too, though
    // record_placement would skip it.
    if (auto size = clamped_size(placement.bounds, display->available))
        window.resize(*size);
}

base::Status save(WindowMemory& memory) {
    // Held to the end, so saves from the persist task and from elsewhere run one after another and
    // an older copy of the list cannot overwrite a newer one.
    auto saving = memory.saving_.lock();
    if (saving.poisoned())
        return base::fail(std::string(kUnavailable));
    std::vector<WindowPlacement> list;
    std::uint64_t revision = 0;
    {
        auto state = memory.state_.lock();
        if (state.poisoned())
            return base::fail(std::string(kUnavailable));
        // Comes before the store check, so a memory without a store still reports success when
        // nothing has changed.
        if (!state->dirty)
            return base::ok();
        list = state->list;
        revision = state->revision;
    }
    if (!memory.store_)
        return base::fail(std::string(kLocalUnavailable));
    if (auto written = write_rows(*memory.store_, list); !written)
        return written;  // still dirty: the next change or the quit tries again
    auto state = memory.state_.lock();
    if (state.poisoned())
        return base::fail(std::string(kUnavailable));
    // A change made during the write is saved next time.
    if (state->revision == revision)
        state->dirty = false;
    return base::ok();
}

}  // namespace window_memory
