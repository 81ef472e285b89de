/*
 * Plays a Bluetooth LE world from scripts: each asynchronous operation first draws its next
 * scripted answer, waits and fails or succeeds as that says, and touches the object's state only
 * on success. Results that come later travel through channels: a scan task emits timed sightings
 * to the adapter's event streams, while writes and a feed task send notifications to a
 * peripheral's streams. Both tasks hold only a weak pointer to the object that started them, so
 * they do not keep it alive. The script and the object it belongs to have separate non-recursive
 * locks, so code that holds one must not call a method that takes the same one.
 */
#include "native-core/ble/simulation.hpp"

#include <algorithm>
#include <atomic>
#include <utility>

namespace ble {
namespace {

using namespace std::chrono_literals;

// The bound of each single stream, for notifications and central events alike; every receiver gets
// a channel of its own.
constexpr std::size_t kStreamCapacity = 256;

// Waits and answers as `behaviour` says.
rt::Task<base::Status> act(Behaviour behaviour) {
    // Hanging is tested first, so a behaviour that hangs never reaches its delay or failure.
    // Otherwise the delay comes before the outcome: a failure with a delay of 2 s sleeps 2 s and
    // then returns the error.
    if (behaviour.hangs)
        co_await rt::never();
    if (behaviour.delay > rt::Duration::zero())
        co_await rt::sleep(behaviour.delay);
    if (behaviour.failure)
        co_return base::fail(*behaviour.failure);
    co_return base::ok();
}

// Hands `value` to every stream still open and forgets the closed ones.
template <class T>
void send_all(std::vector<rt::Sender<T>>& streams, const T& value) {
    // The predicate does the sending as well as the test. `std::erase_if` applies it exactly once
    // to each element, so each stream gets the value once; any status other than `Closed` keeps
    // the stream.
    std::erase_if(streams, [&](const rt::Sender<T>& stream) {
        return stream.force_push(value) == rt::SendStatus::Closed;
    });
}

bool advertises_any(const SimulatedPeripheral& peripheral, const std::vector<Uuid>& wanted) {
    // An empty filter means no filter. With a non-empty one a single shared service is enough, and
    // a peripheral that advertises no services never matches.
    if (wanted.empty())
        return true;
    const auto& services = peripheral.advertised_services();
    return std::any_of(services.begin(), services.end(), [&](const Uuid& service) {
        return std::find(wanted.begin(), wanted.end(), service) != wanted.end();
    });
}

}  // namespace

// --- Script ------------------------------------------------------------------

void Script::queue(Op op, std::vector<Behaviour> behaviours) {
    // Appends behind answers that are still waiting, so two calls to `queue` play one after the
    // other. The enum value is the array index, so a new `Op` needs `kOpCount` raised with it.
    std::lock_guard<std::mutex> lock(mutex_);
    auto& queued = queued_[static_cast<std::size_t>(op)];
    for (auto& behaviour : behaviours) queued.push_back(std::move(behaviour));
}

void Script::set(Op op, Behaviour behaviour) {
    std::lock_guard<std::mutex> lock(mutex_);
    defaults_[static_cast<std::size_t>(op)] = std::move(behaviour);
}

std::size_t Script::calls(Op op) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_[static_cast<std::size_t>(op)];
}

// Takes the front of the queue, or a copy of the default, which therefore stays for later calls.
// With a failure and a hang queued, call 1 fails, call 2 hangs and call 3 gets the default, and
// `calls` then reads 3. The count rises before the answer is played, so calls that fail, hang or
// are cancelled are counted too.
Behaviour Script::next(Op op) {
    const auto n = static_cast<std::size_t>(op);
    std::lock_guard<std::mutex> lock(mutex_);
    ++calls_[n];
    if (queued_[n].empty())
        return defaults_[n];
    Behaviour behaviour = std::move(queued_[n].front());
    queued_[n].pop_front();
    return behaviour;
}

// --- SimulatedPeripheral ---------------------------------------------------------

namespace {

// Gives a peripheral without a schedule one sighting at offset zero, so that a scan finds it at
// all. This happens on a copy before construction, since `setup_` is const and is later read
// without the lock.
PeripheralSetup with_default_sighting(const PeripheralSetup& given) {
    PeripheralSetup setup = given;
    if (setup.sightings.empty()) {
        Sighting seen;
        seen.name = setup.name;
        setup.sightings.push_back(std::move(seen));
    }
    return setup;
}

}  // namespace

SimulatedPeripheral::SimulatedPeripheral(const PeripheralSetup& setup)
    : setup_(with_default_sighting(setup)), shown_name_(setup_.name) {}

SimulatedPeripheral::~SimulatedPeripheral() {
    // The feed loop would notice the expired weak pointer only at its next wake-up; aborting it
    // does not wait out the period.
    feeder_.abort();
}

// Has three outcomes: the scripted error, success with an empty optional when the peripheral does
// not advertise, or an advertisement with the name of the latest sighting shown. An empty name
// leaves `local_name` unset.
rt::Task<base::Result<std::optional<ble::Advertisement>>> SimulatedPeripheral::advertisement() {
    auto behaviour = next(Op::Advertisement);
    auto done = co_await act(std::move(behaviour));
    if (!done)
        co_return base::fail(done.error());
    if (!setup_.advertises)
        co_return std::optional<ble::Advertisement>{};
    ble::Advertisement shown{setup_.address, {}, setup_.services};
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!shown_name_.empty())
            shown.local_name = shown_name_;
    }
    co_return shown;
}

// The common path of the operations that only flip state. `change` runs with `mutex_` held, so it
// may touch fields directly but must not call a method that locks, such as `connected()`; on a
// scripted failure it does not run.
rt::Task<base::Status> SimulatedPeripheral::answer(Op op, std::function<void()> change) {
    auto behaviour = next(op);
    auto done = co_await act(std::move(behaviour));
    if (done) {
        std::lock_guard<std::mutex> lock(mutex_);
        change();
    }
    co_return done;
}

rt::Task<ConnectResult> SimulatedPeripheral::connect() {
    auto answering = answer(Op::Connect, [this] { connected_ = true; });
    auto done = co_await std::move(answering);
    // A scripted failure always surfaces as `Refused`, with the script's sentence as its detail.
    if (!done)
        co_return tl::unexpected(ConnectError{ConnectFailure::Refused, std::move(done.error())});
    co_return ConnectResult{};
}

rt::Task<base::Status> SimulatedPeripheral::disconnect() {
    return answer(Op::Disconnect, [this] { end_link_locked(); });
}

rt::Task<base::Status> SimulatedPeripheral::discover_services() {
    return answer(Op::Discover, [this] { discovered_ = true; });
}

// Answers at once and without the script; the list stays empty until a `discover_services` call
// has succeeded.
std::vector<Characteristic> SimulatedPeripheral::characteristics() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!discovered_)
        return {};
    return setup_.characteristics;
}

rt::Task<base::Result<rt::Receiver<Notification>>> SimulatedPeripheral::notifications() {
    auto behaviour = next(Op::OpenNotifications);
    auto done = co_await act(std::move(behaviour));
    if (!done)
        co_return base::fail(done.error());
    // The channel is made only after the scripted wait, and a stream carries just what is sent
    // once it is registered here. A caller that must not miss the first notifications opens its
    // stream before it subscribes or writes.
    auto [sender, receiver] = rt::channel<Notification>(kStreamCapacity);
    std::lock_guard<std::mutex> lock(mutex_);
    streams_.push_back(std::move(sender));
    co_return std::move(receiver);
}

rt::Task<base::Status> SimulatedPeripheral::subscribe(Characteristic characteristic) {
    auto behaviour = next(Op::Subscribe);
    auto done = co_await act(std::move(behaviour));
    if (!done)
        co_return done;
    std::lock_guard<std::mutex> lock(mutex_);
    subscriptions_.push_back(characteristic);
    // While a feed loop is running, a further subscription shares it, so two subscribed
    // characteristics still lead to one `feed` call per period. `weak_from_this` needs the
    // peripheral to be owned by a `shared_ptr`; otherwise the loop would end at its first wake-up.
    if (setup_.feed && feeder_.is_finished())
        feeder_ = rt::spawn(feed_loop(weak_from_this(), setup_.feed_period));
    co_return done;
}

rt::Task<base::Result<bool>> SimulatedPeripheral::is_connected() {
    auto behaviour = next(Op::LinkCheck);
    auto done = co_await act(std::move(behaviour));
    if (!done)
        co_return base::fail(done.error());
    co_return connected();
}

rt::Task<base::Status> SimulatedPeripheral::write(Characteristic characteristic, base::Bytes value,
                                                  WriteType type) {
    auto behaviour = next(Op::Write);
    auto done = co_await act(std::move(behaviour));
    if (!done)
        co_return done;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Only writes that succeed are recorded. After nine of them the deque holds the second to
        // the ninth, while `write_count_` reads 9.
        writes_.push_back(WriteRecord{characteristic, value, type});
        if (writes_.size() > kKeptWrites)
            writes_.pop_front();
        ++write_count_;
    }
    // The lock is released by now because `notify` takes it again. The answers are sent before the
    // write itself completes, so they can already be in the stream when the caller resumes.
    if (setup_.answer) {
        for (auto& notification : setup_.answer(characteristic, value))
            notify(std::move(notification));
    }
    co_return done;
}

bool SimulatedPeripheral::connected() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return connected_;
}

std::vector<Characteristic> SimulatedPeripheral::subscriptions() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return subscriptions_;
}

std::vector<WriteRecord> SimulatedPeripheral::writes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return {writes_.begin(), writes_.end()};
}

std::uint64_t SimulatedPeripheral::write_count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return write_count_;
}

void SimulatedPeripheral::notify(Notification notification) {
    std::lock_guard<std::mutex> lock(mutex_);
    send_all(streams_, notification);
}

void SimulatedPeripheral::drop_link() {
    std::lock_guard<std::mutex> lock(mutex_);
    end_link_locked();
}

void SimulatedPeripheral::show(const Sighting& sighting) {
    std::lock_guard<std::mutex> lock(mutex_);
    shown_name_ = sighting.name;
}

// The caller must hold `mutex_`. Dropping the senders is what ends the streams, so after a
// reconnect the client has to open notifications and subscribe again.
void SimulatedPeripheral::end_link_locked() {
    connected_ = false;
    subscriptions_.clear();
    streams_.clear();  // the receivers see their streams end
    feeder_.abort();
}

rt::Task<> SimulatedPeripheral::feed_loop(std::weak_ptr<SimulatedPeripheral> self,
                                          rt::Duration period) {
    for (;;) {
        co_await rt::sleep(period);
        // The strong pointer lives for one round only and is gone during the sleep; holding it
        // across the wait would keep the peripheral alive for as long as the loop runs.
        auto peripheral = self.lock();
        if (!peripheral)
            co_return;
        std::uint64_t count = 0;
        {
            std::lock_guard<std::mutex> lock(peripheral->mutex_);
            // An idle round uses up no number and does not end the loop.
            if (!peripheral->connected_ || peripheral->subscriptions_.empty())
                continue;
            // The first call to `feed` gets 0, the next 1, and a call that returns nothing uses up
            // its number as well. The end of a link does not reset the count, so it runs on after
            // a reconnect.
            count = peripheral->fed_++;
        }
        // Called without the lock, so `feed` may itself use methods that lock, and `notify` can
        // take it. If the link goes in between, no streams are left and the notification reaches
        // nobody.
        if (auto notification = peripheral->setup_.feed(count))
            peripheral->notify(std::move(*notification));
    }
}

// --- SimulatedAdapter -------------------------------------------------------------

SimulatedAdapter::~SimulatedAdapter() {
    radio_.abort();
}

rt::Task<base::Result<AdapterState>> SimulatedAdapter::state() {
    auto behaviour = next(Op::AdapterState);
    auto done = co_await act(std::move(behaviour));
    if (!done)
        co_return base::fail(done.error());
    // Read after the scripted wait, so a `set_power` during a delay shows in this answer.
    std::lock_guard<std::mutex> lock(mutex_);
    co_return power_;
}

rt::Task<base::Result<rt::Receiver<CentralEvent>>> SimulatedAdapter::events() {
    auto behaviour = next(Op::OpenEvents);
    auto done = co_await act(std::move(behaviour));
    if (!done)
        co_return base::fail(done.error());
    auto [sender, receiver] = rt::channel<CentralEvent>(kStreamCapacity);
    std::lock_guard<std::mutex> lock(mutex_);
    streams_.push_back(std::move(sender));
    co_return std::move(receiver);
}

rt::Task<base::Status> SimulatedAdapter::start_scan(std::vector<Uuid> services) {
    auto behaviour = next(Op::StartScan);
    auto done = co_await act(std::move(behaviour));
    if (!done)
        co_return done;
    std::lock_guard<std::mutex> lock(mutex_);
    // A new scan replaces the running one, so the sightings of two scans do not interleave. A
    // start that fails by script returns earlier and leaves the running scan as it is.
    radio_.abort();
    scanning_ = true;
    scan_services_ = services;
    // The task gets a copy of the peripheral list, so one added during the scan first appears in
    // the next scan. Sighting offsets count from this moment, after any scripted delay.
    radio_ =
        rt::spawn(play_sightings(weak_from_this(), rt::now(), std::move(services), peripherals_));
    co_return done;
}

rt::Task<base::Status> SimulatedAdapter::stop_scan() {
    auto behaviour = next(Op::StopScan);
    auto done = co_await act(std::move(behaviour));
    // When the script makes the stop fail, the scan goes on and `scanning` stays true. It also
    // stays true after the last sighting has played, since only a successful stop clears it.
    if (done) {
        std::lock_guard<std::mutex> lock(mutex_);
        radio_.abort();
        scanning_ = false;
    }
    co_return done;
}

rt::Task<base::Result<std::shared_ptr<Peripheral>>> SimulatedAdapter::peripheral(
    std::uint64_t address) {
    auto behaviour = next(Op::LookUp);
    auto done = co_await act(std::move(behaviour));
    if (!done)
        co_return base::fail(done.error());
    std::lock_guard<std::mutex> lock(mutex_);
    // Looks through everything that was added, whether or not a scan has sighted it. If two share
    // an address, the one added first is returned.
    for (const auto& peripheral : peripherals_) {
        if (peripheral->address() == address)
            co_return std::shared_ptr<Peripheral>(peripheral);
    }
    co_return base::fail("No peripheral with this address is in range.");
}

void SimulatedAdapter::set_power(AdapterState state) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Changes only what `state` answers: no event is sent, and a running scan goes on.
    power_ = state;
}

std::shared_ptr<SimulatedPeripheral> SimulatedAdapter::add_peripheral(
    const PeripheralSetup& setup) {
    auto peripheral = std::make_shared<SimulatedPeripheral>(setup);
    std::lock_guard<std::mutex> lock(mutex_);
    peripherals_.push_back(peripheral);
    return peripheral;
}

void SimulatedAdapter::emit(CentralEvent event) {
    std::lock_guard<std::mutex> lock(mutex_);
    send_all(streams_, event);
}

void SimulatedAdapter::end_event_streams() {
    std::lock_guard<std::mutex> lock(mutex_);
    streams_.clear();
}

bool SimulatedAdapter::scanning() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return scanning_;
}

std::vector<Uuid> SimulatedAdapter::scan_services() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return scan_services_;
}

// Merges the schedules of all matching peripherals into one timeline. With A at 0 s and 5 s and B
// at 2 s, the order is A, B, A. The sort is stable, so sightings due at the same time keep the
// order in which the peripherals were added.
rt::Task<> SimulatedAdapter::play_sightings(
    std::weak_ptr<SimulatedAdapter> self, rt::MonoTime start, std::vector<Uuid> services,
    std::vector<std::shared_ptr<SimulatedPeripheral>> peripherals) {
    struct Due {
        Sighting sighting;
        std::shared_ptr<SimulatedPeripheral> peripheral;
    };
    std::vector<Due> due;
    for (const auto& peripheral : peripherals) {
        // The radio filters by advertised service, as the system's scan does.
        if (!advertises_any(*peripheral, services))
            continue;
        for (const auto& sighting : peripheral->sightings())
            due.push_back(Due{sighting, peripheral});
    }
    std::stable_sort(due.begin(), due.end(),
                     [](const Due& a, const Due& b) { return a.sighting.at < b.sighting.at; });
    for (const auto& next : due) {
        // Sleeping until an absolute time keeps the time spent on one sighting from pushing back
        // those after it.
        co_await rt::sleep_until(start + next.sighting.at);
        auto adapter = self.lock();
        if (!adapter)
            co_return;
        // The name changes before the event goes out, so a listener that reads the advertisement
        // on the event finds the name of this sighting.
        next.peripheral->show(next.sighting);
        adapter->emit(CentralEvent{next.sighting.kind, next.peripheral->address()});
    }
}

// --- Simulation ---------------------------------------------------------------------

rt::Task<base::Result<std::vector<std::shared_ptr<Adapter>>>> Simulation::adapters() {
    auto behaviour = next(Op::ListAdapters);
    auto done = co_await act(std::move(behaviour));
    if (!done)
        co_return base::fail(done.error());
    std::lock_guard<std::mutex> lock(mutex_);
    co_return std::vector<std::shared_ptr<Adapter>>(adapters_.begin(), adapters_.end());
}

std::shared_ptr<SimulatedAdapter> Simulation::add_adapter() {
    auto adapter = std::make_shared<SimulatedAdapter>();
    std::lock_guard<std::mutex> lock(mutex_);
    adapters_.push_back(adapter);
    return adapter;
}

// Sorts by address so that the world does not depend on the caller's order: addresses 30, 10, 20
// are added as 10, 20, 30, which also fixes the order of sightings due at the same time.
std::shared_ptr<Simulation> Simulation::preview(std::vector<PeripheralSetup> peripherals) {
    // The order the caller lists them in is not the world's.
    std::sort(
        peripherals.begin(), peripherals.end(),
        [](const PeripheralSetup& a, const PeripheralSetup& b) { return a.address < b.address; });
    auto world = std::make_shared<Simulation>();
    auto adapter = world->add_adapter();
    for (const auto& peripheral : peripherals) adapter->add_peripheral(peripheral);
    return world;
}

}  // namespace ble
