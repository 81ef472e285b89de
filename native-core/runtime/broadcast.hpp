// The broadcast channel (`broadcast<T>(n)`): every receiver sees every value
// sent after it subscribed, or learns how many it lost.
//
// The contract every channel kind shares (closing, spent ends, threads and
// locks) is at the top of channels.hpp, which includes them all.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <tl/expected.hpp>
#include <utility>

#include "native-core/runtime/channel_end.hpp"
#include "native-core/runtime/wait.hpp"

namespace rt {

struct BroadcastError {
    enum class Kind : std::uint8_t {
        Empty,   // try_recv only: nothing new yet
        Closed,  // every sender is gone and everything was received
        Lagged,  // `missed` values were lost; the next receive goes on
    };
    Kind kind = Kind::Closed;
    std::uint64_t missed = 0;
};

template <class T>
using BroadcastResult = tl::expected<T, BroadcastError>;

namespace detail {

template <class T>
struct BroadcastCore {
    explicit BroadcastCore(std::size_t cap) : capacity(cap) {}

    std::mutex mutex;
    std::deque<T> kept;          // the last `capacity` values
    std::uint64_t next_seq = 0;  // sequence number of the next value sent
    const std::size_t capacity;
    std::size_t senders = 1;
    std::size_t receivers = 1;
    WaiterList waiters;

    std::uint64_t oldest_seq() const { return next_seq - kept.size(); }

    // One receive at `next` (under the lock): a value, Lagged, Closed or Empty.
    BroadcastResult<T> take_at(std::uint64_t& next) const {
        if (next < oldest_seq()) {
            const std::uint64_t missed = oldest_seq() - next;
            next = oldest_seq();
            return tl::unexpected(BroadcastError{BroadcastError::Kind::Lagged, missed});
        }
        if (next < next_seq)
            return kept[static_cast<std::size_t>(next++ - oldest_seq())];
        const auto kind = senders == 0 ? BroadcastError::Kind::Closed : BroadcastError::Kind::Empty;
        return tl::unexpected(BroadcastError{kind, 0});
    }
};

template <class T>
struct BroadcastPlace {
    std::shared_ptr<BroadcastCore<T>> core;
    std::uint64_t next = 0;
};

template <class T>
class BroadcastBranch final : public ClaimBranch<BroadcastResult<T>> {
  public:
    explicit BroadcastBranch(std::shared_ptr<BroadcastPlace<T>> place) : place_(std::move(place)) {}
    bool poll() override {
        std::lock_guard<std::mutex> lock(place_->core->mutex);
        auto got = place_->core->take_at(place_->next);
        if (!got && got.error().kind == BroadcastError::Kind::Empty)
            return false;
        this->claimed_.emplace(std::move(got));
        return true;
    }
    void subscribe(const std::shared_ptr<Waiter>& waiter) override {
        std::lock_guard<std::mutex> lock(place_->core->mutex);
        place_->core->waiters.add(waiter);
    }
    void unsubscribe(const Waiter& waiter) noexcept override {
        std::lock_guard<std::mutex> lock(place_->core->mutex);
        place_->core->waiters.remove(waiter);
    }

  private:
    std::shared_ptr<BroadcastPlace<T>> place_;
};

}  // namespace detail

template <class T>
class BroadcastSender;

// A broadcast receiver; move-only. Receives every value sent after it was
// subscribed, in order.
template <class T>
class BroadcastReceiver {
  public:
    BroadcastReceiver() = default;
    BroadcastReceiver(BroadcastReceiver&&) noexcept = default;
    BroadcastReceiver& operator=(BroadcastReceiver&& other) noexcept {
        if (this != &other) {
            release();
            place_ = std::move(other.place_);
        }
        return *this;
    }
    BroadcastReceiver(const BroadcastReceiver&) = delete;
    BroadcastReceiver& operator=(const BroadcastReceiver&) = delete;
    ~BroadcastReceiver() { release(); }

    // The next value; Lagged (with the count lost) when this receiver fell
    // behind; Closed when every sender is gone and nothing is left.
    Wait<BroadcastResult<T>> recv() {
        detail::check_live(place_);
        return Wait<BroadcastResult<T>>(std::make_shared<detail::BroadcastBranch<T>>(place_));
    }
    BroadcastResult<T> try_recv() {
        detail::check_live(place_);
        std::lock_guard<std::mutex> lock(place_->core->mutex);
        return place_->core->take_at(place_->next);
    }
    // A new receiver that sees only values sent from now on.
    BroadcastReceiver resubscribe() const {
        detail::check_live(place_);
        std::lock_guard<std::mutex> lock(place_->core->mutex);
        ++place_->core->receivers;
        return BroadcastReceiver(std::make_shared<detail::BroadcastPlace<T>>(
            detail::BroadcastPlace<T>{place_->core, place_->core->next_seq}));
    }

  private:
    friend class BroadcastSender<T>;
    template <class U>
    friend std::pair<BroadcastSender<U>, BroadcastReceiver<U>> broadcast(std::size_t capacity);
    explicit BroadcastReceiver(std::shared_ptr<detail::BroadcastPlace<T>> place)
        : place_(std::move(place)) {}

    void release() noexcept {
        if (!place_)
            return;
        {
            std::lock_guard<std::mutex> lock(place_->core->mutex);
            --place_->core->receivers;
        }
        place_.reset();
    }

    std::shared_ptr<detail::BroadcastPlace<T>> place_;
};

template <class T>
class BroadcastSender {
  public:
    BroadcastSender() = default;
    BroadcastSender(const BroadcastSender& other) : core_(other.core_) {
        if (!core_)
            return;
        std::lock_guard<std::mutex> lock(core_->mutex);
        ++core_->senders;
    }
    BroadcastSender(BroadcastSender&&) noexcept = default;
    BroadcastSender& operator=(BroadcastSender other) noexcept {
        std::swap(core_, other.core_);
        return *this;
    }
    ~BroadcastSender() { release(); }

    // Sends `value` to every receiver; returns how many there are (0: the
    // value reaches nobody).
    std::size_t send(T value) const {
        detail::check_live(core_);
        std::optional<T> evicted;  // destroyed after the lock is released
        std::lock_guard<std::mutex> lock(core_->mutex);
        if (core_->kept.size() >= core_->capacity) {
            evicted.emplace(std::move(core_->kept.front()));
            core_->kept.pop_front();
        }
        core_->kept.push_back(std::move(value));
        ++core_->next_seq;
        core_->waiters.notify_all();
        return core_->receivers;
    }
    BroadcastReceiver<T> subscribe() const {
        detail::check_live(core_);
        std::lock_guard<std::mutex> lock(core_->mutex);
        ++core_->receivers;
        return BroadcastReceiver<T>(std::make_shared<detail::BroadcastPlace<T>>(
            detail::BroadcastPlace<T>{core_, core_->next_seq}));
    }
    std::size_t receiver_count() const {
        detail::check_live(core_);
        std::lock_guard<std::mutex> lock(core_->mutex);
        return core_->receivers;
    }

  private:
    template <class U>
    friend std::pair<BroadcastSender<U>, BroadcastReceiver<U>> broadcast(std::size_t capacity);
    explicit BroadcastSender(std::shared_ptr<detail::BroadcastCore<T>> core)
        : core_(std::move(core)) {}

    void release() noexcept {
        if (!core_)
            return;
        {
            std::lock_guard<std::mutex> lock(core_->mutex);
            if (--core_->senders == 0)
                core_->waiters.notify_all();
        }
        core_.reset();
    }

    std::shared_ptr<detail::BroadcastCore<T>> core_;
};

// A broadcast channel that keeps the last `capacity` (at least 1) values.
template <class T>
std::pair<BroadcastSender<T>, BroadcastReceiver<T>> broadcast(std::size_t capacity) {
    base::check(capacity > 0, "A broadcast channel needs room for at least one value.");
    auto core = std::make_shared<detail::BroadcastCore<T>>(capacity);
    auto place = std::make_shared<detail::BroadcastPlace<T>>(detail::BroadcastPlace<T>{core, 0});
    return {BroadcastSender<T>(core), BroadcastReceiver<T>(std::move(place))};
}

}  // namespace rt
