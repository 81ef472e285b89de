// Channels between tasks, and from other threads into tasks.
//
//   channel<T>(n)     bounded multi-producer queue with one receiver.
//                     `try_send` tells Full from Closed; `send` waits for room;
//                     `force_push` displaces the oldest element when full.
//                     Closed for receiving once every Sender is gone (or the
//                     receiver called `close`), but what was queued before
//                     stays receivable: `recv` gives it first, then nothing.
//                     (Unlike Asio's experimental::channel, which discards
//                     buffered elements on close.)
//   wake_channel()    capacity-1 channel of Unit: `try_send({})` while one is
//                     pending is dropped, so any burst of notices wakes once.
//   watch<T>(v)       one value and a version. A receiver remembers the
//                     version it has seen; a new receiver has seen the current
//                     one; `read()` marks the current version seen;
//                     `changed()` completes at once for an unseen version, and
//                     with false once every sender is gone. Senders learn when
//                     every receiver is gone (`is_closed`, `closed()`).
//   oneshot<T>()      one value; a sender dropped without sending reads as
//                     closed.
//   broadcast<T>(n)   every receiver sees every value sent after it
//                     subscribed; one that falls more than n behind learns how
//                     many values it lost (Lagged) and goes on from the oldest
//                     value still kept.
//   Mutex, Semaphore  asynchronous: waiting for them parks the task, not the
//                     thread; waiting tasks are served in the order they
//                     came. Guards and permits release on destruction.
//
// Every receive, change, send-with-room and acquire is a `rt::Wait`, so it
// can be raced in `rt::select` (wait.hpp) without losing anything: only the
// winning branch takes its message or permit.
//
// A moved-from end, and a oneshot sender once it has sent, is spent: any use
// of it but destruction or assignment is a programming error (a panic).
//
// Threads: every member is thread-safe. Non-coroutine threads (the UI thread)
// use the non-waiting forms: `try_send`, `force_push`, `try_recv`, `send` of
// a watch. Each receiver belongs to one task at a time.
//
// Locks: one mutex per channel, held only to move values in or out; watch
// callbacks of `send_if_modified`/`send_modify` run under it and must not
// touch the same channel. Values displaced or dropped are destroyed after the
// lock is released, so a value may own a sender of its own channel.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <tl/expected.hpp>
#include <utility>

#include "native-core/base/panic.hpp"
#include "native-core/runtime/wait.hpp"

namespace rt {

namespace detail {

// A channel end that was moved from, or a oneshot sender that already sent,
// has no channel any more: using it is a programming error, caught here
// rather than as a null dereference.
template <class Core>
void check_live(const std::shared_ptr<Core>& core) noexcept {
    base::check(core != nullptr, "A spent or moved-from channel end was used.");
}

}  // namespace detail

enum class SendStatus : std::uint8_t {
    Sent,
    Full,    // no room; the value was dropped
    Closed,  // the receiver is gone or closed; the value was dropped
};

enum class TryRecvError : std::uint8_t {
    Empty,   // nothing queued, senders remain
    Closed,  // nothing queued and nothing will come
};

// --- bounded multi-producer queue ------------------------------------------------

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

// --- watch ---------------------------------------------------------------------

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

// --- oneshot ---------------------------------------------------------------------

namespace detail {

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
            core_->value.reset();
            return true;
        }
        if (!core_->sender_done)
            return false;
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
        auto core = std::move(core_);
        std::lock_guard<std::mutex> lock(core->mutex);
        core->sender_done = true;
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

// --- broadcast -------------------------------------------------------------------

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

// --- semaphore and mutex ---------------------------------------------------------

namespace detail {
struct SemaphoreCore;
}

// One permit of a Semaphore; released when destroyed. Move-only.
class Permit {
  public:
    Permit() = default;
    explicit Permit(std::shared_ptr<detail::SemaphoreCore> core) : core_(std::move(core)) {}
    Permit(Permit&&) noexcept = default;
    Permit& operator=(Permit&& other) noexcept;
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    ~Permit() { release(); }

    explicit operator bool() const noexcept { return core_ != nullptr; }
    void release() noexcept;

  private:
    std::shared_ptr<detail::SemaphoreCore> core_;
};

// An asynchronous counting semaphore, first come, first served: a released
// permit goes to the task that has waited longest, and a permit is taken at
// once only while nobody waits.
class Semaphore {
  public:
    explicit Semaphore(std::size_t permits);
    Semaphore(Semaphore&&) noexcept = default;
    Semaphore& operator=(Semaphore&&) noexcept = default;

    Wait<Permit> acquire();
    std::optional<Permit> try_acquire();
    std::size_t available() const;
    void add_permits(std::size_t count);

  private:
    std::shared_ptr<detail::SemaphoreCore> core_;
};

// The lock of a Mutex; unlocks when destroyed. Move-only.
class MutexGuard {
  public:
    MutexGuard() = default;
    explicit MutexGuard(Permit permit) : permit_(std::move(permit)) {}
    explicit operator bool() const noexcept { return static_cast<bool>(permit_); }
    void unlock() noexcept { permit_.release(); }

  private:
    Permit permit_;
};

// An asynchronous mutex: `auto guard = co_await mutex.lock();`. Unlike a
// std::mutex it may be held across a co_await. Waiting tasks get it in the
// order they asked for it. Like a std::mutex it stays where it was made:
// whoever must hand a lock around holds the Mutex by pointer.
class Mutex {
  public:
    Mutex();
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;
    Wait<MutexGuard> lock();
    std::optional<MutexGuard> try_lock();
    bool is_locked() const;

  private:
    std::shared_ptr<detail::SemaphoreCore> core_;
};

}  // namespace rt
