// Timers: the deadline queue, sleeps and periodic intervals. Every deadline
// is on the runtime's own clock, so a TestRuntime moves them all.
#include "native-core/base/panic.hpp"
#include "native-core/runtime/core.hpp"

namespace rt {
namespace detail {

// Keys pair the deadline with a running id, so two waits due at the same instant get separate
// entries. While io_ is null the entry gets no alarm and goes off only through fire_due.
TimerQueue::Key TimerQueue::add(MonoTime deadline, std::shared_ptr<Waiter> waiter) {
    std::lock_guard<std::mutex> lock(mutex_);
    const Key key{deadline, next_id_++};
    Entry& entry = timers_.emplace(key, Entry{std::move(waiter), nullptr}).first->second;
    if (io_ != nullptr) {
        entry.alarm = std::make_unique<boost::asio::steady_timer>(*io_, deadline);
        // The handler holds the key by value, not a reference to the entry, because the entry may
        // be erased before the handler runs. It also holds a bare this, so the queue must outlive
        // its pending handlers.
        entry.alarm->async_wait([this, key](const boost::system::error_code& error) {
            if (error != boost::asio::error::operation_aborted)
                on_alarm(key);
        });
    }
    return key;
}

void TimerQueue::remove(const Key& key) noexcept {
    std::lock_guard<std::mutex> lock(mutex_);
    // Erasing the entry destroys its alarm, which cancels the pending wait. A key that is already
    // gone is normal: a wait also unsubscribes after its timer went off.
    timers_.erase(key);
}

std::optional<MonoTime> TimerQueue::next_deadline() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (timers_.empty())
        return std::nullopt;
    return timers_.begin()->first.first;
}

std::vector<std::shared_ptr<Waiter>> TimerQueue::take_due_locked(MonoTime now) {
    std::vector<std::shared_ptr<Waiter>> due;
    // A deadline equal to now counts as due, matching SleepBranch::poll. With deadlines 90, 100
    // and 110 and now at 100, the first two are taken and 110 stays.
    while (!timers_.empty() && timers_.begin()->first.first <= now) {
        due.push_back(std::move(timers_.begin()->second.waiter));
        timers_.erase(timers_.begin());
    }
    return due;
}

void TimerQueue::fire_due(MonoTime now) {
    std::vector<std::shared_ptr<Waiter>> due;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        due = take_due_locked(now);
    }
    // The shared pointers in due keep each waiter alive here, even if its wait ends after the lock
    // is released.
    for (const auto& waiter : due) waiter->notify();
}

void TimerQueue::start(boost::asio::io_context& io) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Only later adds get an alarm; entries already queued stay without one.
    io_ = &io;
}

void TimerQueue::stop() {
    std::lock_guard<std::mutex> lock(mutex_);
    io_ = nullptr;
    // The alarms go but the entries stay, so parked waits can still remove themselves by key.
    for (auto& [key, entry] : timers_) entry.alarm.reset();
}

void TimerQueue::on_alarm(const Key& key) {
    std::shared_ptr<Waiter> waiter;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto it = timers_.find(key);
        // The entry may have been taken by remove or fire_due after this handler was queued, or
        // stop may have run since.
        if (it == timers_.end() || io_ == nullptr)
            return;
        waiter = std::move(it->second.waiter);
        timers_.erase(it);  // the alarm whose handler this is: it has run
    }
    // Woken outside the lock: the woken task's first step is to leave this
    // queue, and would otherwise wait for the lock at once.
    waiter->notify();
}

namespace {

std::shared_ptr<Core> current_core_shared() {
    Core* core = current_core();
    base::check(core != nullptr, "No runtime runs on this thread.");
    return core->shared_from_this();
}

class SleepBranch final : public ClaimBranch<Unit> {
  public:
    SleepBranch(std::shared_ptr<Core> core, MonoTime deadline)
        : core_(std::move(core)), deadline_(deadline) {}

    // Readiness comes from the clock, not from the alarm having fired, so an early or repeated
    // wake-up just finds the sleep not yet due.
    bool poll() override {
        if (core_->now() < deadline_)
            return false;
        claimed_.emplace();
        return true;
    }
    void subscribe(const std::shared_ptr<Waiter>& waiter) override {
        key_ = core_->timers().add(deadline_, waiter);
    }
    void unsubscribe(const Waiter&) noexcept override {
        // The key is empty when the wait was ready before it ever parked.
        if (key_)
            core_->timers().remove(*key_);
        key_.reset();
    }

  private:
    std::shared_ptr<Core> core_;
    MonoTime deadline_;
    std::optional<TimerQueue::Key> key_;
};

}  // namespace
}  // namespace detail

Wait<Unit> sleep_until(MonoTime deadline) {
    auto core = detail::current_core_shared();
    return Wait<Unit>(std::make_shared<detail::SleepBranch>(std::move(core), deadline));
}

Wait<Unit> sleep(Duration d) {
    auto core = detail::current_core_shared();
    // The deadline is fixed when sleep is called, not when it is awaited: a 5s sleep made at 10s
    // and awaited at 12s ends at 15s.
    const MonoTime deadline = core->now() + d;
    return Wait<Unit>(std::make_shared<detail::SleepBranch>(std::move(core), deadline));
}

// --- Interval ----------------------------------------------------------------------

struct Interval::State {
    std::shared_ptr<detail::Core> core;
    MonoTime start;
    Duration period;
    MonoTime next_due;  // always a grid point: start + k * period
};

namespace {

class TickBranch final : public detail::ClaimBranch<MonoTime> {
  public:
    explicit TickBranch(std::shared_ptr<Interval::State> state) : state_(std::move(state)) {}

    bool poll() override {
        Interval::State& s = *state_;
        const MonoTime now = s.core->now();
        if (now < s.next_due)
            return false;
        // The tick reports the grid point it was due at, not the time it was noticed.
        claimed_.emplace(s.next_due);
        // Missed grid points are dropped: the next tick is the first grid
        // point after now, so a late look fires once, not once per miss.
        const auto passed = (now - s.start) / s.period;
        // With start 0, period 10 and next_due 10, a look at 37 claims 10, finds passed = 3 and
        // sets next_due to 40. A look at exactly 40 then sets 50.
        s.next_due = s.start + (passed + 1) * s.period;
        return true;
    }
    void subscribe(const std::shared_ptr<detail::Waiter>& waiter) override {
        key_ = state_->core->timers().add(state_->next_due, waiter);
    }
    void unsubscribe(const detail::Waiter&) noexcept override {
        if (key_)
            state_->core->timers().remove(*key_);
        key_.reset();
    }

  private:
    std::shared_ptr<Interval::State> state_;
    std::optional<detail::TimerQueue::Key> key_;
};

}  // namespace

Interval::Interval(Duration period) : Interval(Handle::current(), period) {}

Interval::Interval(const Handle& runtime, Duration period) {
    // TickBranch::poll divides by the period, so zero must not get through.
    base::check(period > Duration::zero(), "An interval needs a positive period.");
    const MonoTime start = runtime.now();
    auto core = runtime.core().shared_from_this();
    // next_due begins at start itself, so the first tick is due at once.
    state_ = std::make_shared<State>(State{std::move(core), start, period, start});
}

Interval::~Interval() = default;
Interval::Interval(Interval&&) noexcept = default;
Interval& Interval::operator=(Interval&&) noexcept = default;

Wait<MonoTime> Interval::tick() {
    // The branch shares the state, so a pending tick stays valid when the Interval is moved or
    // destroyed.
    return Wait<MonoTime>(std::make_shared<TickBranch>(state_));
}

Duration Interval::period() const {
    return state_->period;
}

}  // namespace rt
