// The asynchronous semaphore and the mutex built on it: waiting parks the
// task, not the thread, and waiting tasks are served in the order they came.
//
// The contract every channel kind shares (closing, spent ends, threads and
// locks) is at the top of channels.hpp, which includes them all.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

#include "native-core/runtime/channel_end.hpp"
#include "native-core/runtime/wait.hpp"

namespace rt {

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
