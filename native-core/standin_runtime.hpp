// A small stand-in for the asynchronous runtime and its bounded channels,
// used by the application shell until the shared runtime is available; it
// offers only what start-up and shutdown need.
//
// Runtime: a fixed number of worker threads that run posted jobs and jobs
// due after a delay. Shutdown drops jobs that have not started and waits a
// bounded time for running ones; workers still busy after that are
// abandoned (detached), so a stuck job cannot keep the process alive.
//
// Channel: bounded, multi-producer, one receiver. Pushes never wait; a
// forced push displaces the oldest element; a waiting send parks the element
// until the receiver makes room. The channel is closed for senders when the
// receiver is gone, and for the receiver when every sender is gone (after it
// drained what was queued). One mutex per channel, never held while a
// callback runs.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/result.hpp"

namespace standin_rt {

class Runtime;

// A cheap, copyable reference to the runtime.
class Handle {
public:
    Handle() = default;
    // Runs `job` on a worker; dropped once the runtime shuts down.
    void spawn(std::function<void()> job) const;
    // Runs `job` on a worker after `delay`; dropped once the runtime shuts down.
    void spawn_after(std::chrono::milliseconds delay, std::function<void()> job) const;
    explicit operator bool() const { return core_ != nullptr; }

    struct Core;

private:
    friend class Runtime;
    explicit Handle(std::shared_ptr<Core> core) : core_(std::move(core)) {}
    std::shared_ptr<Core> core_;
};

class Runtime {
public:
    // Starts `workers` worker threads; the error is the system's text.
    static base::Result<std::unique_ptr<Runtime>> build(std::size_t workers);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    Handle handle() const;
    // Stops taking jobs and waits at most `limit` for the running ones.
    // Returns whether every worker ended in time.
    bool shutdown_timeout(std::chrono::nanoseconds limit);

private:
    struct Impl;
    explicit Runtime(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

enum class PushError { Full, Closed };

template <class T>
class Sender;
template <class T>
class Receiver;

template <class T>
struct ChannelState {
    explicit ChannelState(std::size_t cap) : capacity(cap) {}

    struct Parked {
        T value;
        std::function<void(bool)> done;
    };

    std::mutex mutex;
    std::size_t capacity;
    std::deque<T> queue;
    std::deque<Parked> parked;  // waiting sends, oldest first
    std::size_t senders = 0;
    bool receiver_alive = true;
    std::function<void()> notify;  // wakes the receiver; called outside the lock

    void wake(std::unique_lock<std::mutex>& lock) {
        auto callback = notify;
        lock.unlock();
        if (callback) callback();
    }
};

template <class T>
class Sender {
public:
    Sender(const Sender& other) : state_(other.state_) { attach(); }
    Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
    Sender& operator=(Sender other) noexcept {
        std::swap(state_, other.state_);
        return *this;
    }
    ~Sender() { detach(); }

    // Places `value` when there is room; never waits.
    tl::expected<void, PushError> try_push(T value) const {
        std::unique_lock lock(state_->mutex);
        if (!state_->receiver_alive) return tl::unexpected(PushError::Closed);
        if (state_->queue.size() >= state_->capacity) return tl::unexpected(PushError::Full);
        state_->queue.push_back(std::move(value));
        state_->wake(lock);
        return {};
    }

    // Places `value`, displacing the oldest queued element when the channel
    // is full. Fails only when the receiver is gone.
    bool force_push(T value) const {
        std::unique_lock lock(state_->mutex);
        if (!state_->receiver_alive) return false;
        if (state_->queue.size() >= state_->capacity && !state_->queue.empty())
            state_->queue.pop_front();
        state_->queue.push_back(std::move(value));
        state_->wake(lock);
        return true;
    }

    // Places `value` as soon as there is room; `done` (optional) learns
    // whether it was accepted. It runs on the thread that made room, or at
    // once on this one.
    void send(T value, std::function<void(bool)> done = {}) const {
        std::unique_lock lock(state_->mutex);
        if (!state_->receiver_alive) {
            lock.unlock();
            if (done) done(false);
            return;
        }
        if (state_->queue.size() < state_->capacity && state_->parked.empty()) {
            state_->queue.push_back(std::move(value));
            state_->wake(lock);
            if (done) done(true);
            return;
        }
        state_->parked.push_back({std::move(value), std::move(done)});
    }

    bool is_closed() const {
        std::lock_guard lock(state_->mutex);
        return !state_->receiver_alive;
    }

private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t capacity);
    explicit Sender(std::shared_ptr<ChannelState<T>> state) : state_(std::move(state)) { attach(); }

    void attach() {
        std::lock_guard lock(state_->mutex);
        ++state_->senders;
    }
    void detach() {
        if (!state_) return;
        std::unique_lock lock(state_->mutex);
        // The last sender gone closes the channel for the receiver.
        if (--state_->senders == 0) state_->wake(lock);
    }

    std::shared_ptr<ChannelState<T>> state_;
};

template <class T>
class Receiver {
public:
    Receiver(Receiver&& other) noexcept : state_(std::move(other.state_)) {}
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { close(); }

    // The oldest element, if any. Taking one lets the oldest parked send in.
    std::optional<T> try_pop() {
        std::unique_lock lock(state_->mutex);
        if (state_->queue.empty()) return std::nullopt;
        T value = std::move(state_->queue.front());
        state_->queue.pop_front();
        std::function<void(bool)> accepted;
        std::function<void()> wake;
        if (!state_->parked.empty()) {
            auto parked = std::move(state_->parked.front());
            state_->parked.pop_front();
            state_->queue.push_back(std::move(parked.value));
            accepted = std::move(parked.done);
            wake = state_->notify;
        }
        lock.unlock();
        if (accepted) accepted(true);
        if (wake) wake();
        return value;
    }

    // True once every sender is gone and nothing is left to take.
    bool is_finished() const {
        std::lock_guard lock(state_->mutex);
        return state_->senders == 0 && state_->queue.empty();
    }

    // `wake` runs after every placement and when the last sender goes, on
    // the thread that caused it. Set it before the senders are shared.
    void set_notify(std::function<void()> wake) {
        std::lock_guard lock(state_->mutex);
        state_->notify = std::move(wake);
    }

    // Refuses further elements and fails the parked sends.
    void close() {
        if (!state_) return;
        std::deque<typename ChannelState<T>::Parked> parked;
        {
            std::lock_guard lock(state_->mutex);
            state_->receiver_alive = false;
            state_->notify = nullptr;
            parked.swap(state_->parked);
        }
        for (auto& p : parked)
            if (p.done) p.done(false);
    }

private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t capacity);
    explicit Receiver(std::shared_ptr<ChannelState<T>> state) : state_(std::move(state)) {}

    std::shared_ptr<ChannelState<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
    auto state = std::make_shared<ChannelState<T>>(capacity);
    return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace standin_rt
