// The bounded multi-producer queue (`channel<T>(n)`) and the coalescing
// wake-up built on it (`wake_channel()`).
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

namespace detail {

template <class T>
struct QueueCore {
    explicit QueueCore(std::size_t cap) : capacity(cap) {}

    std::mutex mutex;
    std::deque<T> items;
    const std::size_t capacity;
    std::size_t senders = 1;
    bool receiver_alive = true;
    bool receiver_closed = false;
    WaiterList receiving;  // the receiver's parked wait
    WaiterList sending;    // sends parked for room

    bool accepts() const { return receiver_alive && !receiver_closed; }
    // Nothing more can arrive.
    bool ended() const { return senders == 0 || receiver_closed; }
};

template <class T>
class RecvBranch final : public ClaimBranch<std::optional<T>> {
  public:
    explicit RecvBranch(std::shared_ptr<QueueCore<T>> core) : core_(std::move(core)) {}
    bool poll() override {
        std::lock_guard<std::mutex> lock(core_->mutex);
        if (!core_->items.empty()) {
            this->claimed_.emplace(std::move(core_->items.front()));
            core_->items.pop_front();
            core_->sending.notify_all();
            return true;
        }
        if (!core_->ended())
            return false;
        this->claimed_.emplace(std::nullopt);
        return true;
    }
    void subscribe(const std::shared_ptr<Waiter>& waiter) override {
        std::lock_guard<std::mutex> lock(core_->mutex);
        core_->receiving.add(waiter);
    }
    void unsubscribe(const Waiter& waiter) noexcept override {
        std::lock_guard<std::mutex> lock(core_->mutex);
        core_->receiving.remove(waiter);
    }

  private:
    std::shared_ptr<QueueCore<T>> core_;
};

template <class T>
class SendBranch final : public ClaimBranch<bool> {
  public:
    SendBranch(std::shared_ptr<QueueCore<T>> core, T value)
        : core_(std::move(core)), value_(std::move(value)) {}
    bool poll() override {
        std::lock_guard<std::mutex> lock(core_->mutex);
        if (!core_->accepts()) {
            claimed_.emplace(false);
            return true;
        }
        if (core_->items.size() >= core_->capacity)
            return false;
        core_->items.push_back(std::move(*value_));
        value_.reset();
        core_->receiving.notify_all();
        claimed_.emplace(true);
        return true;
    }
    void subscribe(const std::shared_ptr<Waiter>& waiter) override {
        std::lock_guard<std::mutex> lock(core_->mutex);
        core_->sending.add(waiter);
    }
    void unsubscribe(const Waiter& waiter) noexcept override {
        std::lock_guard<std::mutex> lock(core_->mutex);
        core_->sending.remove(waiter);
    }

  private:
    std::shared_ptr<QueueCore<T>> core_;
    std::optional<T> value_;
};

}  // namespace detail

template <class T>
class Receiver;

// A sending end. Copies are further senders; the channel closes for the
// receiver when the last one goes.
template <class T>
class Sender {
  public:
    Sender() = default;
    Sender(const Sender& other) : core_(other.core_) {
        if (!core_)
            return;
        std::lock_guard<std::mutex> lock(core_->mutex);
        ++core_->senders;
    }
    Sender(Sender&& other) noexcept = default;
    Sender& operator=(Sender other) noexcept {
        std::swap(core_, other.core_);
        return *this;
    }
    ~Sender() { release(); }

    explicit operator bool() const noexcept { return core_ != nullptr; }

    // Queues `value` when there is room, without waiting.
    SendStatus try_send(T value) const {
        detail::check_live(core_);
        std::lock_guard<std::mutex> lock(core_->mutex);
        if (!core_->accepts())
            return SendStatus::Closed;
        if (core_->items.size() >= core_->capacity)
            return SendStatus::Full;
        core_->items.push_back(std::move(value));
        core_->receiving.notify_all();
        return SendStatus::Sent;
    }

    // Queues `value` without waiting; when the queue is full the oldest
    // element is dropped to make room. Sent or Closed.
    SendStatus force_push(T value) const {
        detail::check_live(core_);
        std::optional<T> displaced;  // destroyed after the lock is released
        std::lock_guard<std::mutex> lock(core_->mutex);
        if (!core_->accepts())
            return SendStatus::Closed;
        if (core_->items.size() >= core_->capacity) {
            displaced.emplace(std::move(core_->items.front()));
            core_->items.pop_front();
        }
        core_->items.push_back(std::move(value));
        core_->receiving.notify_all();
        return SendStatus::Sent;
    }

    // Waits for room and queues `value`: true, or false when the receiver is
    // gone (the value is dropped).
    Wait<bool> send(T value) const {
        detail::check_live(core_);
        return Wait<bool>(std::make_shared<detail::SendBranch<T>>(core_, std::move(value)));
    }

    // The receiver is gone or closed: nothing sent will be received.
    bool is_closed() const {
        detail::check_live(core_);
        std::lock_guard<std::mutex> lock(core_->mutex);
        return !core_->accepts();
    }

    // A `try_send` now would be taken: the channel is open and not full.
    // Another sender may take the place before this one uses it.
    bool has_room() const {
        std::lock_guard<std::mutex> lock(core_->mutex);
        return core_->accepts() && core_->items.size() < core_->capacity;
    }

  private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t capacity);
    explicit Sender(std::shared_ptr<detail::QueueCore<T>> core) : core_(std::move(core)) {}

    void release() noexcept {
        if (!core_)
            return;
        std::lock_guard<std::mutex> lock(core_->mutex);
        if (--core_->senders == 0)
            core_->receiving.notify_all();
    }

    std::shared_ptr<detail::QueueCore<T>> core_;
};

// The receiving end; move-only. Dropping it closes the channel for senders
// and drops what is still queued.
template <class T>
class Receiver {
  public:
    Receiver() = default;
    Receiver(Receiver&& other) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
        if (this != &other) {
            release();
            core_ = std::move(other.core_);
        }
        return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { release(); }

    explicit operator bool() const noexcept { return core_ != nullptr; }

    // The next element, oldest first; nothing once the channel is closed and
    // drained.
    Wait<std::optional<T>> recv() {
        detail::check_live(core_);
        return Wait<std::optional<T>>(std::make_shared<detail::RecvBranch<T>>(core_));
    }

    tl::expected<T, TryRecvError> try_recv() {
        detail::check_live(core_);
        std::lock_guard<std::mutex> lock(core_->mutex);
        if (!core_->items.empty()) {
            T value = std::move(core_->items.front());
            core_->items.pop_front();
            core_->sending.notify_all();
            return value;
        }
        return tl::unexpected(core_->ended() ? TryRecvError::Closed : TryRecvError::Empty);
    }

    // Refuses further sends; what is queued stays receivable.
    void close() {
        detail::check_live(core_);
        std::lock_guard<std::mutex> lock(core_->mutex);
        core_->receiver_closed = true;
        core_->sending.notify_all();
        core_->receiving.notify_all();
    }

    // Every sender is gone (or `close` was called). Queued elements may
    // still be waiting.
    bool is_closed() const {
        detail::check_live(core_);
        std::lock_guard<std::mutex> lock(core_->mutex);
        return core_->ended();
    }

    std::size_t size() const {
        detail::check_live(core_);
        std::lock_guard<std::mutex> lock(core_->mutex);
        return core_->items.size();
    }

  private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t capacity);
    explicit Receiver(std::shared_ptr<detail::QueueCore<T>> core) : core_(std::move(core)) {}

    void release() noexcept {
        if (!core_)
            return;
        std::deque<T> dropped;  // destroyed after the lock is released
        {
            std::lock_guard<std::mutex> lock(core_->mutex);
            core_->receiver_alive = false;
            dropped.swap(core_->items);
            core_->sending.notify_all();
        }
        core_.reset();
    }

    std::shared_ptr<detail::QueueCore<T>> core_;
};

// A bounded queue of `capacity` (at least 1) elements.
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
    base::check(capacity > 0, "A channel needs room for at least one element.");
    auto core = std::make_shared<detail::QueueCore<T>>(capacity);
    return {Sender<T>(core), Receiver<T>(core)};
}

// A coalescing wake-up: capacity 1, a unit per notice.
inline std::pair<Sender<Unit>, Receiver<Unit>> wake_channel() {
    return channel<Unit>(1);
}

}  // namespace rt
