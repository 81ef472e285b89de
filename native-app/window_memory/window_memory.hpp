// The remembered placements of the main window: where it reopens, on which
// display, at what size and in which mode.
//
// One entry per display, at most 8, ordered by recency (oldest first), kept
// as six integer rows per display in the local `settings` table under
// "native_window_v1.<display identity>.<field>". Start-up loads them once
// (`load`), the window observers record every move, resize and mode change
// (`record_placement`, UI thread), and the persist task writes them back on
// the blocking pool 250 ms after the last change; quit and shutdown save
// once more on the UI thread (`save`).
//
// Threads: the UI thread records, shrinks and reads the remembered bounds;
// the persist task runs on the runtime and saves on its blocking pool.
// Locks, in this order: the save mutex (held for a whole save), then the
// state mutex (held only for short copies and updates, never across
// database work); the local connection's mutex is taken inside the row
// reads and writes, never under the state mutex.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "native-core/base/guarded.hpp"
#include "native-core/base/result.hpp"
#include "native-core/runtime/channels.hpp"
#include "native-core/runtime/runtime.hpp"
#include "native-ui/kit/window/window.hpp"

namespace local_store {
class LocalStore;
}

namespace window_memory {

inline constexpr std::size_t kMaxDisplays = 8;
inline constexpr std::size_t kFieldsPerDisplay = 6;
inline constexpr std::size_t kMaxRows = kMaxDisplays * kFieldsPerDisplay;  // 48
// One row above a full list, so that a table holding more is recognised.
inline constexpr std::size_t kReadLimit = kMaxRows + 1;
inline constexpr std::size_t kMaxIdentityLength = 64;
inline constexpr std::int64_t kMaxStoredCoordinate = 1'000'000'000;
inline constexpr double kMaxCoordinate = 1'000'000;
inline constexpr float kMinWidth = 420;
inline constexpr float kMinHeight = 500;
inline constexpr auto kSaveDelay = std::chrono::milliseconds(250);

inline constexpr std::string_view kUnavailable = "Window preferences are unavailable.";

// One remembered display. Coordinates are thousandths of a logical pixel,
// relative to the display's bounds; for a maximized or full-screen window
// they hold its restore rectangle.
struct WindowPlacement {
    std::string display;  // the display's identity text
    std::int64_t left = 0;
    std::int64_t top = 0;
    std::int64_t width = 0;
    std::int64_t height = 0;
    std::int64_t mode = 0;   // 0 windowed, 1 maximized, 2 full screen
    std::int64_t order = 0;  // 1 the oldest remembered display, up to 8

    friend bool operator==(const WindowPlacement&, const WindowPlacement&) = default;
};

// Identity text of 1 to 64 hyphens and hexadecimal digits, coordinates
// within ±1,000,000,000, width and height above 0, mode 0 to 2, order 1 to 8.
bool is_valid(const WindowPlacement& entry);

// A rectangle in logical pixels.
struct Bounds {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
    friend bool operator==(const Bounds&, const Bounds&) = default;
};

// A display that can take part in placement, built fresh whenever needed.
struct DisplayInfo {
    std::string identity;  // hyphenated lower-case UUID text
    std::uint64_t id = 0;  // the platform display id
    Bounds bounds;         // the whole display
    Bounds visible;        // the work area
};

// The kit's display without a readable identity, or with a coordinate that
// is not finite or beyond ±1,000,000, or a size not above 0, is left out.
std::optional<DisplayInfo> display_info(const ui::DisplayInfo& display);
std::vector<DisplayInfo> display_infos(std::span<const ui::DisplayInfo> displays);

// One settings row under the prefix.
struct Row {
    std::string key;
    std::int64_t value = 0;
};

// The fields of one display as the rows gave them; missing ones stay empty.
struct DisplayFields {
    std::optional<std::int64_t> left, top, width, height, mode, order;
};

// Reads the rows under the prefix (at most kReadLimit). Fails with the
// store's own sentence, "Local data is unavailable." or "Local data could
// not be read." (also for a value that is not an integer).
base::Result<std::vector<Row>> read_rows(local_store::LocalStore& store);
// Turns rows into the list, oldest first: more than 48 rows give nothing,
// unknown keys and fields are skipped, incomplete or invalid displays are
// dropped, and equal orders keep the byte order of the identity text.
std::vector<WindowPlacement> parse_rows(std::span<const Row> rows);
std::optional<WindowPlacement> to_placement(std::string display, const DisplayFields& fields);

// An entry's bounds on `display`: the size at least 420 × 500 but no larger
// than the work area, the origin kept inside the work area.
Bounds fit_to_display(const WindowPlacement& entry, const DisplayInfo& display);

// Replaces every row under the prefix with `list` in one transaction.
base::Status write_rows(local_store::LocalStore& store, std::span<const WindowPlacement> list);

// Shared by reference counting; created by `load`.
class WindowMemory {
  public:
    WindowMemory(std::shared_ptr<local_store::LocalStore> store, std::vector<WindowPlacement> list);
    WindowMemory(const WindowMemory&) = delete;
    WindowMemory& operator=(const WindowMemory&) = delete;

    // What the persist task waits on; raised by every accepted change.
    rt::WatchReceiver<rt::Unit> subscribe_changes() const { return changes_.subscribe(); }

    // A copy of the list, oldest first (empty when the state is poisoned).
    std::vector<WindowPlacement> placements();
    bool dirty();
    // Test hook: marks the state as if a holder had failed inside it.
    void poison_state_for_test() { state_.poison_for_test(); }

  private:
    friend std::optional<ui::Placement> remembered_bounds(WindowMemory&,
                                                          std::span<const ui::DisplayInfo>);
    friend void record_placement(WindowMemory&, const ui::Placement&,
                                 std::span<const ui::DisplayInfo>);
    friend base::Status save(WindowMemory&);

    struct State {
        std::optional<ui::WindowState> expected;  // set while reopening maximized or full screen
        std::vector<WindowPlacement> list;
        std::uint64_t revision = 0;  // counts every accepted change
        bool dirty = false;
    };

    std::shared_ptr<local_store::LocalStore> store_;
    rt::WatchSender<rt::Unit> changes_;
    base::Guarded<State> state_;
    base::Guarded<bool> saving_;
};

// Reads the remembered placements (a failed read starts with none) and
// starts the persist task on `runtime`.
std::shared_ptr<WindowMemory> load(const std::shared_ptr<local_store::LocalStore>& store,
                                   const rt::Handle& runtime);

// The persist task: waits for a change, lets 250 ms pass without another,
// then saves on the blocking pool; ends when the memory is gone.
rt::Task<> persist_changes(rt::WatchReceiver<rt::Unit> changes, std::weak_ptr<WindowMemory> memory);

// Where the main window opens: on the most recent entry's display, else on
// the primary one, else on the first; with that display's own entry, else
// the most recent one. Nothing without entries or displays. A maximized or
// full-screen answer makes the next capture in another mode be ignored, so
// the windowed bounds the window passes through while opening are not kept.
std::optional<ui::Placement> remembered_bounds(WindowMemory& memory,
                                               std::span<const ui::DisplayInfo> displays);
std::optional<ui::Placement> remembered_bounds(WindowMemory& memory);

// Records `window` (its display id, mode and restore bounds) as the entry of
// its display, the most recent one; a ninth display drops the oldest.
void record_placement(WindowMemory& memory, const ui::Placement& window,
                      std::span<const ui::DisplayInfo> displays);
void record_placement(WindowMemory& memory, const ui::Window& window);

// The size a windowed window of `bounds` must shrink to so that it fits the
// work area `visible`; nothing when it fits or a value is unusable.
std::optional<ui::Size> clamped_size(const ui::Rect& bounds, const ui::Rect& visible);
// Shrinks a windowed window to fit its display; the position stays.
void clamp_bounds(ui::Window& window);

// Writes the changed placements; the error is the sentence start-up prints
// "Window placement could not be saved." for.
base::Status save(WindowMemory& memory);

}  // namespace window_memory
