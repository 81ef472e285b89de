// A scripted Bluetooth LE world behind the `ble::Central` interface:
// adapters with a power state, peripherals with names, advertised services,
// characteristics with property bits and a schedule of sightings, and for
// every operation a script of answers (succeed, fail with a sentence, answer
// late, hang until cancelled) with a count of its calls.
//
// The offline preview shows `Simulation::preview(...)`, a world with the
// simulated peripheral of each device the program runs (the walking pad's
// and the heart-rate strap's, which their modules give and the host hands
// in); the tests build their own worlds. The installed and local builds never see a
// simulation (central.hpp).
//
// Time: every delay is runtime time (`rt::sleep`), so on an
// `rt::TestRuntime` a scan window of 12 seconds takes no real time. A scan
// plays its sightings from a task of its own, started by `start_scan` on
// the runtime of the calling task and ended by `stop_scan`; a subscribed
// peripheral with a feed sends from a task of its own until its link goes.
//
// Threads: every member is thread-safe. Each object keeps its own lock,
// held only to read or change its fields and to hand values to channels
// (channel locks are leaves); no lock is held across a wait.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "native-core/ble/central.hpp"
#include "native-core/runtime/runtime.hpp"

namespace ble {

// The operations a simulation scripts, whichever object carries them.
enum class Op : std::uint8_t {
    ListAdapters,       // Simulation
    AdapterState,       // SimulatedAdapter
    OpenEvents,         //
    StartScan,          //
    StopScan,           //
    LookUp,             //
    Advertisement,      // SimulatedPeripheral
    Connect,            //
    Disconnect,         //
    Discover,           //
    OpenNotifications,  //
    Subscribe,          //
    LinkCheck,          //
    Write,              //
};
inline constexpr std::size_t kOpCount = 14;

// How one call of an operation answers.
struct Behaviour {
    rt::Duration delay{};                // runtime time before the answer
    bool hangs = false;                  // no answer; only cancelling ends the call
    std::optional<std::string> failure;  // the error it answers with

    static Behaviour succeeds(rt::Duration after = {}) { return Behaviour{after, false, {}}; }
    static Behaviour fails(std::string sentence = "The simulated operation failed.",
                           rt::Duration after = {}) {
        return Behaviour{after, false, std::move(sentence)};
    }
    static Behaviour hang() { return Behaviour{{}, true, {}}; }
};

// The answers and the call counts of one simulated object.
class Script {
  public:
    // The next calls of `op` answer with `behaviours` in turn, then as the
    // default again.
    void queue(Op op, std::vector<Behaviour> behaviours);
    // How calls of `op` answer when nothing is queued (at first: at once,
    // successfully).
    void set(Op op, Behaviour behaviour);
    std::size_t calls(Op op) const;

  protected:
    ~Script() = default;
    // Counts a call of `op` and gives its answer.
    Behaviour next(Op op);

  private:
    mutable std::mutex mutex_;
    std::array<std::deque<Behaviour>, kOpCount> queued_;
    std::array<Behaviour, kOpCount> defaults_{};
    std::array<std::size_t, kOpCount> calls_{};
};

// One appearance of a peripheral during a scan.
struct Sighting {
    rt::Duration at{};  // after the scan started
    CentralEvent::Kind kind = CentralEvent::Kind::DeviceDiscovered;
    std::string name;  // what it advertises from now on; empty: no name
};

struct PeripheralSetup {
    std::uint64_t address = 0;
    std::string name;            // empty: it advertises no name
    std::vector<Uuid> services;  // advertised
    std::vector<Characteristic> characteristics;
    // Empty: one discovery with `name` when the scan starts.
    std::vector<Sighting> sightings;
    // False: its advertisement reads as none.
    bool advertises = true;
    // Notifications that answer a successful write (a walking pad answers
    // its request with a reading).
    std::function<std::vector<Notification>(const Characteristic&, base::ByteView)> answer;
    // Called every `feed_period` while subscribed and connected, with the
    // count of earlier calls; none sends nothing that time.
    std::function<std::optional<Notification>(std::uint64_t)> feed;
    rt::Duration feed_period = std::chrono::seconds(1);
};

struct WriteRecord {
    Characteristic characteristic;
    base::Bytes value;
    WriteType type = WriteType::WithResponse;
};

class SimulatedPeripheral final : public Peripheral,
                                  public Script,
                                  public std::enable_shared_from_this<SimulatedPeripheral> {
  public:
    explicit SimulatedPeripheral(const PeripheralSetup& setup);
    ~SimulatedPeripheral() override;

    rt::Task<base::Result<std::optional<ble::Advertisement>>> advertisement() override;
    rt::Task<ConnectResult> connect() override;
    rt::Task<base::Status> disconnect() override;
    rt::Task<base::Status> discover_services() override;
    std::vector<Characteristic> characteristics() override;
    rt::Task<base::Result<rt::Receiver<Notification>>> notifications() override;
    rt::Task<base::Status> subscribe(Characteristic characteristic) override;
    rt::Task<base::Result<bool>> is_connected() override;
    rt::Task<base::Status> write(Characteristic characteristic, base::Bytes value,
                                 WriteType type) override;

    // --- driving and inspecting -------------------------------------------
    std::uint64_t address() const { return setup_.address; }
    const std::vector<Uuid>& advertised_services() const { return setup_.services; }
    const std::vector<Sighting>& sightings() const { return setup_.sightings; }
    bool connected() const;
    std::vector<Characteristic> subscriptions() const;
    // The latest writes, oldest first: at most kKeptWrites of them, so a
    // peripheral asked every second for hours holds no more than a few.
    std::vector<WriteRecord> writes() const;
    // Every write the peripheral took, kept or not.
    std::uint64_t write_count() const;
    static constexpr std::size_t kKeptWrites = 8;
    // Sends a notification on every open stream.
    void notify(Notification notification);
    // The link goes: not connected any more, every stream ends.
    void drop_link();
    // Makes `sighting` the peripheral's current advertisement.
    void show(const Sighting& sighting);

  private:
    void end_link_locked();
    // Plays the script's next answer to `op`; when it succeeds, `change`
    // runs under the lock.
    rt::Task<base::Status> answer(Op op, std::function<void()> change);
    static rt::Task<> feed_loop(std::weak_ptr<SimulatedPeripheral> self, rt::Duration period);

    const PeripheralSetup setup_;
    mutable std::mutex mutex_;
    std::string shown_name_;
    bool connected_ = false;
    bool discovered_ = false;
    std::vector<Characteristic> subscriptions_;
    std::deque<WriteRecord> writes_;
    std::uint64_t write_count_ = 0;
    std::vector<rt::Sender<Notification>> streams_;
    std::uint64_t fed_ = 0;
    rt::JoinHandle<void> feeder_;
};

class SimulatedAdapter final : public Adapter,
                               public Script,
                               public std::enable_shared_from_this<SimulatedAdapter> {
  public:
    SimulatedAdapter() = default;
    ~SimulatedAdapter() override;

    rt::Task<base::Result<AdapterState>> state() override;
    rt::Task<base::Result<rt::Receiver<CentralEvent>>> events() override;
    rt::Task<base::Status> start_scan(std::vector<Uuid> services) override;
    rt::Task<base::Status> stop_scan() override;
    rt::Task<base::Result<std::shared_ptr<Peripheral>>> peripheral(std::uint64_t address) override;

    // --- driving and inspecting -------------------------------------------
    // What the state query answers (at first PoweredOn).
    void set_power(AdapterState state);
    std::shared_ptr<SimulatedPeripheral> add_peripheral(const PeripheralSetup& setup);
    // Sends an event on every open event stream.
    void emit(CentralEvent event);
    // Ends every open event stream.
    void end_event_streams();
    bool scanning() const;
    // The service list of the latest scan start.
    std::vector<Uuid> scan_services() const;

  private:
    static rt::Task<> play_sightings(std::weak_ptr<SimulatedAdapter> self, rt::MonoTime start,
                                     std::vector<Uuid> services,
                                     std::vector<std::shared_ptr<SimulatedPeripheral>> peripherals);

    mutable std::mutex mutex_;
    AdapterState power_ = AdapterState::PoweredOn;
    std::vector<std::shared_ptr<SimulatedPeripheral>> peripherals_;
    std::vector<rt::Sender<CentralEvent>> streams_;
    std::vector<Uuid> scan_services_;
    bool scanning_ = false;
    rt::JoinHandle<void> radio_;
};

class Simulation final : public Central, public Script {
  public:
    rt::Task<base::Result<std::vector<std::shared_ptr<Adapter>>>> adapters() override;

    std::shared_ptr<SimulatedAdapter> add_adapter();

    // The world of the offline preview: one adapter with `peripherals`, in
    // the order of their addresses.
    static std::shared_ptr<Simulation> preview(std::vector<PeripheralSetup> peripherals);

  private:
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<SimulatedAdapter>> adapters_;
};

}  // namespace ble
