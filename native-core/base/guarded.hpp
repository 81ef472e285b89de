// A value behind a mutex that remembers when a holder failed while holding
// it. After an exception has left a locked scope the value may be half
// changed, so every later lock reports it as poisoned; callers then answer
// with their "... is unavailable." sentence instead of reading it.
//
//     auto guard = cell.lock();
//     if (guard.poisoned()) return base::fail("Native session state is unavailable.");
//     guard->field = 1;
//
// Locks are short: never hold a guard across a co_await.
#pragma once

#include <exception>
#include <mutex>
#include <optional>
#include <utility>

namespace base {

template <class T>
class Guarded {
  public:
    class Guard {
      public:
        Guard(Guard&& other) noexcept
            : cell_(std::exchange(other.cell_, nullptr)),
              lock_(std::move(other.lock_)),
              exceptions_(other.exceptions_) {}
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        Guard& operator=(Guard&&) = delete;
        ~Guard() {
            // Unwinding through a locked scope poisons the cell.
            if (cell_ && std::uncaught_exceptions() > exceptions_)
                cell_->poisoned_ = true;
        }

        bool poisoned() const { return cell_->poisoned_; }
        explicit operator bool() const { return !poisoned(); }
        T& operator*() { return cell_->value_; }
        T* operator->() { return &cell_->value_; }
        const T& operator*() const { return cell_->value_; }
        const T* operator->() const { return &cell_->value_; }

      private:
        friend class Guarded;
        explicit Guard(Guarded& cell)
            : cell_(&cell), lock_(cell.mutex_), exceptions_(std::uncaught_exceptions()) {}
        Guard(Guarded& cell, std::unique_lock<std::mutex> held)
            : cell_(&cell), lock_(std::move(held)), exceptions_(std::uncaught_exceptions()) {}
        Guarded* cell_;
        std::unique_lock<std::mutex> lock_;
        int exceptions_;
    };

    Guarded() = default;
    template <class... Args>
    explicit Guarded(std::in_place_t, Args&&... args) : value_(std::forward<Args>(args)...) {}
    explicit Guarded(T value) : value_(std::move(value)) {}

    Guard lock() { return Guard(*this); }

    // Takes the lock only when it is free at this moment; nothing when
    // another thread holds it. For callers that must never wait, such as
    // measurements recorded from the UI thread. The calling thread must not
    // hold the lock already.
    std::optional<Guard> try_lock() {
        std::unique_lock<std::mutex> held(mutex_, std::try_to_lock);
        if (!held.owns_lock())
            return std::nullopt;
        return Guard(*this, std::move(held));
    }

    // Test hook: marks the cell as if a holder had failed inside it.
    void poison_for_test() {
        std::lock_guard<std::mutex> lock(mutex_);
        poisoned_ = true;
    }

  private:
    std::mutex mutex_;
    bool poisoned_ = false;
    T value_{};
};

}  // namespace base
