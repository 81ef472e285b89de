// The long-lived task of one Bluetooth device, shared by the walking pad's
// and the heart-rate strap's sessions (walking_pad/session.cpp,
// heart_rate/session.cpp), which give it their device's routines and codes.
// Included only by those two files.
//
// The session owns the open adapter, the peripherals of the last scan and
// the connection with its retries. It takes commands only from the control
// watch and answers only through the device state, every write carrying
// the generation of the command it serves. Every long step runs as a child
// task raced against the control; when the control wins, the child is
// aborted and its end awaited before the session goes on, so a step never
// touches the peripheral map after the session has moved past it.
//
// Runs on the runtime's workers; holds no lock across a wait.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <tl/expected.hpp>
#include <utility>
#include <variant>

#include "native-core/platform/ble_central.hpp"
#include "native-core/runtime/runtime.hpp"
#include "native-core/walking_pad/control.hpp"
#include "native-core/walking_pad/devices.hpp"

namespace walking_pad::session_loop {

inline constexpr std::chrono::seconds kAdapterOpenBound{12};
inline constexpr std::chrono::seconds kScanBound{15};
inline constexpr std::chrono::seconds kStopScanBound{3};
inline constexpr std::chrono::seconds kBackOffStep{2};  // before attempt n: n steps
inline constexpr int kAttempts = 4;

// Why a raced step did not give its value.
enum class Lost : std::uint8_t { Control, Bound };

// Runs `step` as a child task until it ends, the control of `generation`
// moves on (checked first), or `bound` passes. A step that loses is aborted
// and its end awaited.
template <class T>
rt::Task<tl::expected<T, Lost>> race_control(ControlReceiver control, std::uint64_t generation,
                                             std::optional<rt::Duration> bound, rt::Task<T> step) {
    auto child = rt::spawn(std::move(step));
    // Ends the step with this frame when the session itself is aborted.
    struct AbortOnExit {
        rt::JoinHandle<T>& task;
        ~AbortOnExit() { task.abort(); }
    } guard{child};

    std::optional<rt::MonoTime> deadline;
    if (bound)
        deadline = rt::now() + *bound;
    Lost lost = Lost::Control;
    for (;;) {
        if (control_moved_on(control, generation))
            break;
        auto changed = control.changed();
        auto finished = child.join();
        auto expiry = deadline ? rt::sleep_until(*deadline) : rt::never();
        auto got =
            co_await rt::select_biased(std::move(changed), std::move(finished), std::move(expiry));
        if (got.index() == 0)
            continue;
        if (got.index() == 2) {
            lost = Lost::Bound;
            break;
        }
        auto joined = std::get<1>(std::move(got));
        if (!joined) {
            if (joined.error().kind == rt::JoinError::Kind::Failed)
                throw std::logic_error(joined.error().message);
            throw rt::TaskAborted();
        }
        co_return std::move(*joined);
    }
    child.abort();
    auto ended = child.join();
    co_await std::move(ended);
    co_return tl::unexpected(lost);
}

inline rt::Task<rt::Unit> pause(rt::Duration period) {
    co_await rt::sleep(period);
    co_return rt::Unit{};
}

// A device's routines and codes. `Device` provides:
//   State, Detail, and the details kUnavailable, kNothingFound, kScanFailed,
//   kChooseAvailable, kReconnecting, kNone;
//   set_status(State&, generation, DeviceState, Detail);
//   open_adapter(central), scan(adapter, peripherals, state, generation),
//   connect_and_stream(peripheral, state, generation), disconnect(peripheral).

// Up to four attempts with growing back-off, each disconnected after.
template <class Device>
rt::Task<> connect_with_retries(ble::PeripheralHandle peripheral,
                                std::shared_ptr<typename Device::State> state,
                                std::uint64_t generation, ControlReceiver control) {
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        if (control_moved_on(control, generation))
            co_return;
        if (attempt > 0) {
            Device::set_status(*state, generation, DeviceState::Reconnecting,
                               Device::kReconnecting);
            auto waiting = pause(kBackOffStep * attempt);
            auto waited =
                co_await race_control(control, generation, std::nullopt, std::move(waiting));
            if (!waited)
                co_return;
        }
        auto streaming = Device::connect_and_stream(peripheral, state, generation);
        auto ended = co_await race_control(control, generation, std::nullopt, std::move(streaming));
        if (ended)
            Device::set_status(*state, generation, DeviceState::Reconnecting, Device::kNone);
        // Also after a lost race: the attempt may have left a link behind.
        co_await Device::disconnect(peripheral);
        if (!ended)
            co_return;
        if (attempt == kAttempts - 1)
            Device::set_status(*state, generation, DeviceState::Error, *ended);
    }
}

// Opens the adapter when none is open, scans, stops the scan and reports.
// Gives the adapter to keep (none after a failed scan).
template <class Device>
rt::Task<ble::AdapterHandle> scan_command(std::shared_ptr<typename Device::State> state,
                                          ControlReceiver control,
                                          std::shared_ptr<ble::Central> central,
                                          ble::AdapterHandle adapter,
                                          std::shared_ptr<ble::PeripheralMap> peripherals,
                                          std::uint64_t generation) {
    if (!adapter) {
        auto opening = Device::open_adapter(central);
        auto opened =
            co_await race_control(control, generation, kAdapterOpenBound, std::move(opening));
        if (opened && *opened) {
            adapter = std::move(**opened);
        } else if (opened) {
            Device::set_status(*state, generation, DeviceState::Error, opened->error());
        } else if (opened.error() == Lost::Bound) {
            Device::set_status(*state, generation, DeviceState::Error, Device::kUnavailable);
        }
        if (!adapter)
            co_return adapter;
    }

    auto scanning = Device::scan(adapter, peripherals, state, generation);
    auto scanned = co_await race_control(control, generation, kScanBound, std::move(scanning));
    // The library's scan runs until asked to stop, whatever ended ours.
    auto stopping = adapter->stop_scan();
    auto stopped = co_await rt::timeout(kStopScanBound, std::move(stopping));
    static_cast<void>(stopped);

    if (!scanned && scanned.error() == Lost::Control)
        co_return adapter;
    if (scanned && *scanned) {
        const auto detail = **scanned == 0 ? Device::kNothingFound : Device::kNone;
        Device::set_status(*state, generation, DeviceState::Idle, detail);
        co_return adapter;
    }
    // A scan that outlives its bound counts as failed.
    const typename Device::Detail code = scanned ? scanned->error() : Device::kScanFailed;
    if (code == Device::kScanFailed) {
        // A fresh adapter for the next scan; what this one listed cannot be
        // connected.
        peripherals->clear();
        adapter.reset();
    }
    Device::set_status(*state, generation, DeviceState::Error, code);
    co_return adapter;
}

// The session's main loop; ends on Shutdown or when the control's sender
// is gone.
template <class Device>
rt::Task<> run(std::shared_ptr<typename Device::State> state, ControlReceiver control,
               std::shared_ptr<ble::Central> central) {
    ble::AdapterHandle adapter;
    auto peripherals = std::make_shared<ble::PeripheralMap>();
    for (;;) {
        const DeviceControl command = control.read();
        const std::uint64_t generation = command.generation;
        if (std::holds_alternative<ShutdownRequest>(command.request))
            co_return;
        if (std::holds_alternative<StopRequest>(command.request)) {
            peripherals->clear();
        } else if (std::holds_alternative<ScanRequest>(command.request)) {
            adapter = co_await scan_command<Device>(state, control, central, adapter, peripherals,
                                                    generation);
        } else if (const auto* connect = std::get_if<ConnectRequest>(&command.request)) {
            // Only what the last scan found can be connected.
            const auto found = peripherals->find(connect->device_id);
            if (found == peripherals->end()) {
                Device::set_status(*state, generation, DeviceState::Error,
                                   Device::kChooseAvailable);
            } else {
                ble::PeripheralHandle peripheral = found->second;
                co_await connect_with_retries<Device>(std::move(peripheral), state, generation,
                                                      control);
            }
        }
        // Suspend keeps the adapter and the peripherals for the Connect that
        // follows the resume.

        co_await wait_for_control_change(control, generation);
        if (control.peek().generation == generation)
            co_return;  // the sender is gone
    }
}

}  // namespace walking_pad::session_loop
