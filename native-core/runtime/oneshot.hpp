// The oneshot (`oneshot<T>()`): one value, or closed when its sender goes
// unsent.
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

// Passes a single value from one sender to one receiver through a OneshotCore that both ends and
// any pending receive share. Sending stores the value and sets `sender_done` under the same lock;
// dropping an unsent sender sets only the flag. Receivers therefore look at the value first and at
// the flag second, and a set flag with no value means closed. The receiver clears `receiver_alive`
// when it goes, which a later send reports as false.
template <class T>
struct OneshotCore {
    std::mutex mutex;
    std::optional<T> value;
    bool sender_done = false;  // sent, or dropped without sending
    bool receiver_alive = true;
    WaiterList waiters;
};

template <class T>
class OneshotBranch final : public ClaimBranch<std::optional<T>> {
  public:
    explicit OneshotBranch(std::shared_ptr<OneshotCore<T>> core) : core_(std::move(core)) {}
    bool poll() override {
        std::lock_guard<std::mutex> lock(core_->mutex);
        if (core_->value) {
            this->claimed_.emplace(std::move(core_->value));
            // Moving out of an optional leaves it engaged, so it is emptied by hand; otherwise a
            // later receive would get the moved-from leftover.
            core_->value.reset();
            return true;
        }
        if (!core_->sender_done)
            return false;
        // The wait completes with an empty optional, which is different from staying pending. This
        // also covers a value that was already taken, since `sender_done` stays set after a send.
        this->claimed_.emplace(std::nullopt);
        return true;
    }
    void subscribe(const std::shared_ptr<Waiter>& waiter) override {
        std::lock_guard<std::mutex> lock(core_->mutex);
        core_->waiters.add(waiter);
    }
    void unsubscribe(const Waiter& waiter) noexcept override {
        std::lock_guard<std::mutex> lock(core_->mutex);
        core_->waiters.remove(waiter);
    }

  private:
    std::shared_ptr<OneshotCore<T>> core_;
};

}  // namespace detail

template <class T>
class OneshotReceiver;

// Sends one value; move-only. Dropping it unsent closes the channel.
template <class T>
class OneshotSender {
  public:
    OneshotSender() = default;
    // Moving a shared_ptr leaves the source null, so destroying the moved-from sender does not
    // close the channel.
    OneshotSender(OneshotSender&&) noexcept = default;
    OneshotSender& operator=(OneshotSender&& other) noexcept {
        if (this != &other) {
            release();
            core_ = std::move(other.core_);
        }
        return *this;
    }
    OneshotSender(const OneshotSender&) = delete;
    OneshotSender& operator=(const OneshotSender&) = delete;
    ~OneshotSender() { release(); }

    explicit operator bool() const noexcept { return core_ != nullptr; }

    // Delivers `value`; false (value dropped) when the receiver is gone. The
    // sender is spent afterwards: a second send, or `is_closed`, panics.
    bool send(T value) {
        detail::check_live(core_);
        // Spends the sender at once, so its destructor later finds null and does nothing. The
        // local is declared before the guard and so destroyed after it: the mutex outlives the
        // lock even if this is the last reference.
        auto core = std::move(core_);
        std::lock_guard<std::mutex> lock(core->mutex);
        core->sender_done = true;
        // Waiters are woken before the value is in place, but poll needs the lock that is held
        // here until return, so it cannot see `sender_done` without the value.
        core->waiters.notify_all();
        if (!core->receiver_alive)
            return false;
        core->value.emplace(std::move(value));
        return true;
    }
    // The receiver is gone.
    bool is_closed() const {
        detail::check_live(core_);
        std::lock_guard<std::mutex> lock(core_->mutex);
        return !core_->receiver_alive;
    }

  private:
    template <class U>
    friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();
    explicit OneshotSender(std::shared_ptr<detail::OneshotCore<T>> core) : core_(std::move(core)) {}

    void release() noexcept {
        if (!core_)
            return;
        {
            std::lock_guard<std::mutex> lock(core_->mutex);
            // Reached only by a sender that never sent, because send takes `core_` away. No value
            // will follow, so a waiting receive wakes and completes empty.
            core_->sender_done = true;
            core_->waiters.notify_all();
        }
        core_.reset();
    }

    std::shared_ptr<detail::OneshotCore<T>> core_;
};

template <class T>
class OneshotReceiver {
  public:
    OneshotReceiver() = default;
    OneshotReceiver(OneshotReceiver&&) noexcept = default;
    OneshotReceiver& operator=(OneshotReceiver&& other) noexcept {
        if (this != &other) {
            release();
            core_ = std::move(other.core_);
        }
        return *this;
    }
    OneshotReceiver(const OneshotReceiver&) = delete;
    OneshotReceiver& operator=(const OneshotReceiver&) = delete;
    ~OneshotReceiver() { release(); }

    // The value, or nothing when the sender went without sending (or the
    // value was already taken).
    Wait<std::optional<T>> recv() {
        detail::check_live(core_);
        return Wait<std::optional<T>>(std::make_shared<detail::OneshotBranch<T>>(core_));
    }
    tl::expected<T, TryRecvError> try_recv() {
        detail::check_live(core_);
        std::lock_guard<std::mutex> lock(core_->mutex);
        if (core_->value) {
            T value = std::move(*core_->value);
            core_->value.reset();
            return value;
        }
        // After send(5), the first call returns 5 and the second Closed; before any send, with the
        // sender still there, it is Empty.
        return tl::unexpected(core_->sender_done ? TryRecvError::Closed : TryRecvError::Empty);
    }

  private:
    template <class U>
    friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();
    explicit OneshotReceiver(std::shared_ptr<detail::OneshotCore<T>> core)
        : core_(std::move(core)) {}

    void release() noexcept {
        if (!core_)
            return;
        // Declared outside the locked block so that an undelivered value is destroyed after
        // unlocking. Its destructor may release an end of this same channel, which locks the mutex
        // again.
        std::optional<T> dropped;
        {
            std::lock_guard<std::mutex> lock(core_->mutex);
            core_->receiver_alive = false;
            dropped.swap(core_->value);
        }
        core_.reset();
    }

    std::shared_ptr<detail::OneshotCore<T>> core_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
    auto core = std::make_shared<detail::OneshotCore<T>>();
    return {OneshotSender<T>(core), OneshotReceiver<T>(core)};
}

}  // namespace rt
