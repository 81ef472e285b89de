// What the heart-rate strap and the walking pad share: the status numbers,
// the found-device entries, the registration of advertisers found by one
// scan, the clean-up of advertised names, the generation check that every
// write into a device state passes, and the found-list writes.
//
// Pure functions and templates; any thread. `write_checked` (and every
// write through it) takes the device record's lock and, inside it, the change watch's own lock:
// record first, watch second, never the other way round.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "native-core/base/guarded.hpp"
#include "native-core/runtime/channels.hpp"

namespace ble {

// The state half of a device's status; both devices use the same numbers.
enum class DeviceState : std::uint8_t {
    Idle = 0,
    Scanning = 1,
    Connecting = 2,
    Waiting = 3,
    Live = 4,
    Stale = 5,  // never stored: the host's view shows it for an old reading
    Reconnecting = 6,
    Disconnected = 7,
    Error = 8,
};

// One entry of a device state's found-device list.
struct FoundDevice {
    std::string id;
    std::optional<std::string> name;  // cleaned; absent when none was usable

    bool operator==(const FoundDevice&) const = default;
};

// The found list of one scan, owned by the scan and changed only by the
// registration routines.
struct FoundList {
    static constexpr std::size_t kCapacity = 32;

    struct Entry {
        std::string id;
        std::uint64_t address = 0;  // the low 48 bits of the advertiser's address
        bool named = false;
    };

    explicit FoundList(std::uint64_t scan_generation) : generation(scan_generation) {}

    std::uint64_t generation;
    std::vector<Entry> entries;
};

// What a registration asks the scan to do with its device state.
struct RegisteredNew {
    std::string id;
    std::optional<std::string> name;
    bool operator==(const RegisteredNew&) const = default;
};
struct RegisteredName {
    std::string id;
    std::string name;
    bool operator==(const RegisteredName&) const = default;
};
using Registration = std::variant<std::monostate, RegisteredNew, RegisteredName>;

// The advertised name without control and invisible format characters, cut
// to 64 characters and trimmed of white space; none when nothing is left.
// Bytes that are not UTF-8 count as U+FFFD.
std::optional<std::string> clean_device_name(std::string_view advertised);

// Registers one advertiser with the found list; `prefix` names the device
// ("hr-", "walking-pad-"). Device ids are the prefix, the scan generation, "-" and
// the entry's place in the list.
Registration register_advertiser(FoundList& list, std::string_view prefix, std::uint64_t address,
                                 const std::optional<std::string>& advertised);

// The generation check of every device-state write. Runs `change` on the
// record and bumps the change watch, both under the record's lock, unless
// the lock is poisoned, the record is shut down or `generation` is not the
// record's; then nothing changes and nobody is woken. Returns whether the
// write happened.
template <class Fields, class Change>
bool write_checked(base::Guarded<Fields>& record, const rt::WatchSender<rt::Unit>& changes,
                   std::uint64_t generation, Change&& change) {
    auto fields = record.lock();
    if (fields.poisoned() || fields->shut_down || fields->generation != generation)
        return false;
    std::forward<Change>(change)(*fields);
    changes.send({});
    return true;
}

// Finds the first device with `id` and renames it; false when none has it.
bool rename_in(std::vector<FoundDevice>& devices, std::string_view id, std::string name);

// The writes both device states make the same way. A `State` holds its
// fields in `record` (with `devices`, `generation` and `shut_down`) and its
// change watch in `changes`; each write passes the generation check.

// Appends a device found by the current scan.
template <class State>
void add_found_device(State& state, std::uint64_t generation, FoundDevice device) {
    write_checked(state.record, state.changes, generation,
                  [&](auto& fields) { fields.devices.push_back(std::move(device)); });
}

// Renames the first found device with `id`; watchers are woken even when
// none has it.
template <class State>
void rename_found_device(State& state, std::uint64_t generation, std::string_view id,
                         std::string name) {
    write_checked(state.record, state.changes, generation,
                  [&](auto& fields) { rename_in(fields.devices, id, std::move(name)); });
}

// Changes nothing; wakes the watchers so they re-read the reading's age.
template <class State>
void touch_state(State& state, std::uint64_t generation) {
    write_checked(state.record, state.changes, generation, [](auto&) {});
}

}  // namespace ble
