// The watch (`watch<T>(v)`): one value and a version, each receiver knowing
// the version it has seen.
//
// The contract every channel kind shares (closing, spent ends, threads and
// locks) is at the top of channels.hpp, which includes them all.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <tl/expected.hpp>
#include <utility>

#include "native-core/runtime/channel_end.hpp"
#include "native-core/runtime/wait.hpp"

namespace rt {

namespace detail {

template <class T>
struct WatchCore {
    explicit WatchCore(T initial) : value(std::move(initial)) {}

    std::mutex mutex;
    T value;
    std::uint64_t version = 0;
    std::size_t senders = 1;
    std::size_t receivers = 1;
    WaiterList changes;   // receivers parked for a new version
    WaiterList closings;  // senders parked for the last receiver to go
};

// A receiver's place: the version it has seen. Shared with its waits so a
// moved receiver keeps working.
template <class T>
struct WatchSeen {
    std::shared_ptr<WatchCore<T>> core;
    std::uint64_t seen = 0;
};

template <class T>
class ChangedBranch final : public ClaimBranch<bool> {
  public:
    explicit ChangedBranch(std::shared_ptr<WatchSeen<T>> place) : place_(std::move(place)) {}
    bool poll() override {
        WatchCore<T>& core = *place_->core;
        std::lock_guard<std::mutex> lock(core.mutex);
        if (core.version != place_->seen) {
            place_->seen = core.version;
            claimed_.emplace(true);
            return true;
        }
        if (core.senders > 0)
            return false;
        claimed_.emplace(false);
        return true;
    }
    void subscribe(const std::shared_ptr<Waiter>& waiter) override {
        std::lock_guard<std::mutex> lock(place_->core->mutex);
        place_->core->changes.add(waiter);
    }
    void unsubscribe(const Waiter& waiter) noexcept override {
        std::lock_guard<std::mutex> lock(place_->core->mutex);
        place_->core->changes.remove(waiter);
    }

  private:
    std::shared_ptr<WatchSeen<T>> place_;
};

template <class T>
class WatchClosedBranch final : public ClaimBranch<Unit> {
  public:
    explicit WatchClosedBranch(std::shared_ptr<WatchCore<T>> core) : core_(std::move(core)) {}
    bool poll() override {
        std::lock_guard<std::mutex> lock(core_->mutex);
        if (core_->receivers > 0)
            return false;
        claimed_.emplace();
        return true;
    }
    void subscribe(const std::shared_ptr<Waiter>& waiter) override {
        std::lock_guard<std::mutex> lock(core_->mutex);
        core_->closings.add(waiter);
    }
    void unsubscribe(const Waiter& waiter) noexcept override {
        std::lock_guard<std::mutex> lock(core_->mutex);
        core_->closings.remove(waiter);
    }

  private:
    std::shared_ptr<WatchCore<T>> core_;
};

}  // namespace detail

template <class T>
class WatchSender;

// A watch receiver. Copying one gives a receiver that has seen what the
// original has seen.
template <class T>
class WatchReceiver {
  public:
    WatchReceiver() = default;
    WatchReceiver(const WatchReceiver& other) {
        if (!other.place_)
            return;
        std::lock_guard<std::mutex> lock(other.place_->core->mutex);
        ++other.place_->core->receivers;
        place_ = std::make_shared<detail::WatchSeen<T>>(*other.place_);
    }
    WatchReceiver(WatchReceiver&&) noexcept = default;
    WatchReceiver& operator=(WatchReceiver other) noexcept {
        std::swap(place_, other.place_);
        return *this;
    }
    ~WatchReceiver() { release(); }

    explicit operator bool() const noexcept { return place_ != nullptr; }

    // The current value; its version counts as seen.
    T read() {
        detail::check_live(place_);
        std::lock_guard<std::mutex> lock(place_->core->mutex);
        place_->seen = place_->core->version;
        return place_->core->value;
    }
    // The current value, leaving the seen version alone.
    T peek() const {
        detail::check_live(place_);
        std::lock_guard<std::mutex> lock(place_->core->mutex);
        return place_->core->value;
    }
    // A version this receiver has not seen exists.
    bool has_changed() const {
        detail::check_live(place_);
        std::lock_guard<std::mutex> lock(place_->core->mutex);
        return place_->core->version != place_->seen;
    }
    void mark_seen() {
        detail::check_live(place_);
        std::lock_guard<std::mutex> lock(place_->core->mutex);
        place_->seen = place_->core->version;
    }
    // Every sender is gone; the value stays readable.
    bool is_closed() const {
        detail::check_live(place_);
        std::lock_guard<std::mutex> lock(place_->core->mutex);
        return place_->core->senders == 0;
    }

    // True (and the new version counts as seen) as soon as a version this
    // receiver has not seen exists, at once if one does; false when every
    // sender is gone and nothing unseen is left.
    Wait<bool> changed() {
        detail::check_live(place_);
        return Wait<bool>(std::make_shared<detail::ChangedBranch<T>>(place_));
    }

  private:
    friend class WatchSender<T>;
    template <class U>
    friend std::pair<WatchSender<U>, WatchReceiver<U>> watch(U initial);
    explicit WatchReceiver(std::shared_ptr<detail::WatchSeen<T>> place)
        : place_(std::move(place)) {}

    void release() noexcept {
        if (!place_)
            return;
        detail::WatchCore<T>& core = *place_->core;
        {
            std::lock_guard<std::mutex> lock(core.mutex);
            if (--core.receivers == 0)
                core.closings.notify_all();
        }
        place_.reset();
    }

    std::shared_ptr<detail::WatchSeen<T>> place_;
};

// A watch sender. Copies are further senders; receivers learn that the
// channel closed when the last one goes.
template <class T>
class WatchSender {
  public:
    WatchSender() = default;
    WatchSender(const WatchSender& other) : core_(other.core_) {
        if (!core_)
            return;
        std::lock_guard<std::mutex> lock(core_->mutex);
        ++core_->senders;
    }
    WatchSender(WatchSender&&) noexcept = default;
    WatchSender& operator=(WatchSender other) noexcept {
        std::swap(core_, other.core_);
        return *this;
    }
    ~WatchSender() { release(); }

    explicit operator bool() const noexcept { return core_ != nullptr; }

    // Stores `value` as a new version, also when no receiver is left (a later
    // subscriber reads it). True when some receiver exists.
    bool send(T value) const {
        send_replace(std::move(value));
        std::lock_guard<std::mutex> lock(core_->mutex);
        return core_->receivers > 0;
    }
    // Stores `value` as a new version and returns the previous value.
    T send_replace(T value) const {
        detail::check_live(core_);
        std::lock_guard<std::mutex> lock(core_->mutex);
        std::swap(core_->value, value);
        ++core_->version;
        core_->changes.notify_all();
        return value;
    }
    // Lets `modify` change the value in place (under the channel's lock); a
    // new version is published only when it returns true. Returns that.
    template <class F>
    bool send_if_modified(F&& modify) const {
        detail::check_live(core_);
        std::lock_guard<std::mutex> lock(core_->mutex);
        if (!modify(core_->value))
            return false;
        ++core_->version;
        core_->changes.notify_all();
        return true;
    }
    // Changes the value in place and always publishes a new version.
    template <class F>
    void send_modify(F&& modify) const {
        send_if_modified([&](T& value) {
            modify(value);
            return true;
        });
    }

    T peek() const {
        detail::check_live(core_);
        std::lock_guard<std::mutex> lock(core_->mutex);
        return core_->value;
    }
    // A new receiver that has seen the current version.
    WatchReceiver<T> subscribe() const {
        detail::check_live(core_);
        std::lock_guard<std::mutex> lock(core_->mutex);
        ++core_->receivers;
        return WatchReceiver<T>(
            std::make_shared<detail::WatchSeen<T>>(detail::WatchSeen<T>{core_, core_->version}));
    }
    std::size_t receiver_count() const {
        detail::check_live(core_);
        std::lock_guard<std::mutex> lock(core_->mutex);
        return core_->receivers;
    }
    // Every receiver is gone.
    bool is_closed() const { return receiver_count() == 0; }
    // Completes once every receiver is gone.
    Wait<Unit> closed() const {
        detail::check_live(core_);
        return Wait<Unit>(std::make_shared<detail::WatchClosedBranch<T>>(core_));
    }

  private:
    template <class U>
    friend std::pair<WatchSender<U>, WatchReceiver<U>> watch(U initial);
    explicit WatchSender(std::shared_ptr<detail::WatchCore<T>> core) : core_(std::move(core)) {}

    void release() noexcept {
        if (!core_)
            return;
        {
            std::lock_guard<std::mutex> lock(core_->mutex);
            if (--core_->senders == 0)
                core_->changes.notify_all();
        }
        core_.reset();
    }

    std::shared_ptr<detail::WatchCore<T>> core_;
};

// A watch holding `initial`; the receiver has seen it.
template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> watch(T initial) {
    auto core = std::make_shared<detail::WatchCore<T>>(std::move(initial));
    auto place = std::make_shared<detail::WatchSeen<T>>(detail::WatchSeen<T>{core, 0});
    return {WatchSender<T>(core), WatchReceiver<T>(std::move(place))};
}

}  // namespace rt
