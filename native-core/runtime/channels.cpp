// The non-template parts of the channels: the semaphore and the mutex built
// on it.
#include "runtime/channels.hpp"

namespace rt {
namespace detail {

// Counts free permits under one lock, both for a semaphore and for a mutex, which is the same
// thing with a single permit. The Semaphore or Mutex, its permits and its pending waits share one
// SemaphoreCore, which lives as long as any of them. Taking lowers the count first and builds the
// Permit afterwards; releasing raises the count and wakes the waiters, which then poll again.
struct SemaphoreCore {
    explicit SemaphoreCore(std::size_t permits) : available(permits) {}

    std::mutex mutex;
    std::size_t available;
    WaiterList waiters;

    // Takes a permit when one is free (under the lock).
    bool try_take() {
        // Also keeps the unsigned count from wrapping: with 1 free, the first call leaves 0 and
        // the second returns false.
        if (available == 0)
            return false;
        --available;
        return true;
    }
};

namespace {

// A wait for one permit; Out is Permit or MutexGuard.
template <class Out>
class AcquireBranch final : public ClaimBranch<Out> {
  public:
    explicit AcquireBranch(std::shared_ptr<SemaphoreCore> core) : core_(std::move(core)) {}
    bool poll() override {
        {
            std::lock_guard<std::mutex> lock(core_->mutex);
            if (!core_->try_take())
                return false;
        }
        // Built after the lock is let go, because releasing a Permit locks the same mutex, which
        // is not recursive. The count is already lowered, so nobody else can take this permit in
        // between.
        this->claimed_.emplace(Out(Permit(core_)));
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
    std::shared_ptr<SemaphoreCore> core_;
};

}  // namespace
}  // namespace detail

Permit& Permit::operator=(Permit&& other) noexcept {
    if (this != &other) {
        release();
        core_ = std::move(other.core_);
    }
    return *this;
}

void Permit::release() noexcept {
    if (!core_)
        return;
    {
        std::lock_guard<std::mutex> lock(core_->mutex);
        ++core_->available;
        core_->waiters.notify_all();
    }
    // Only after the guard is gone: this may be the last reference, and a mutex must not be
    // destroyed while locked.
    core_.reset();
}

Semaphore::Semaphore(std::size_t permits)
    : core_(std::make_shared<detail::SemaphoreCore>(permits)) {}

Wait<Permit> Semaphore::acquire() {
    return Wait<Permit>(std::make_shared<detail::AcquireBranch<Permit>>(core_));
}

std::optional<Permit> Semaphore::try_acquire() {
    {
        std::lock_guard<std::mutex> lock(core_->mutex);
        if (!core_->try_take())
            return std::nullopt;
    }
    return Permit(core_);
}

std::size_t Semaphore::available() const {
    std::lock_guard<std::mutex> lock(core_->mutex);
    return core_->available;
}

void Semaphore::add_permits(std::size_t count) {
    std::lock_guard<std::mutex> lock(core_->mutex);
    core_->available += count;
    core_->waiters.notify_all();
}

Mutex::Mutex() : core_(std::make_shared<detail::SemaphoreCore>(1)) {}

Wait<MutexGuard> Mutex::lock() {
    return Wait<MutexGuard>(std::make_shared<detail::AcquireBranch<MutexGuard>>(core_));
}

std::optional<MutexGuard> Mutex::try_lock() {
    {
        std::lock_guard<std::mutex> lock(core_->mutex);
        if (!core_->try_take())
            return std::nullopt;
    }
    return MutexGuard(Permit(core_));
}

// A snapshot: another thread may take or release the permit as soon as the lock is let go.
bool Mutex::is_locked() const {
    std::lock_guard<std::mutex> lock(core_->mutex);
    return core_->available == 0;
}

}  // namespace rt
