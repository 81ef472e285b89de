// The semaphore and the mutex built on it.
//
// Permits are first come, first served. A wait that finds no permit free, or
// finds others already parked, joins the queue when it parks; a released
// permit goes straight to the oldest parked wait (it is "granted"), which
// takes it at its next look. Only while nobody is parked may a caller take a
// free permit at once, so a task that releases and locks again in a loop
// cannot overtake one that is waiting. A granted wait that ends without
// taking its permit (it lost a select, or its task was aborted) hands it on.
#include "native-core/runtime/semaphore.hpp"

#include <list>

namespace rt {
namespace detail {

// One parked acquire: its place in the queue, and the permit once granted.
struct AcquireTicket {
    std::shared_ptr<Waiter> waiter;
    bool queued = false;
    bool granted = false;
};

struct SemaphoreCore {
    explicit SemaphoreCore(std::size_t permits) : available(permits) {}

    std::mutex mutex;
    std::size_t available;  // free permits; never above 0 while `queue` holds a wait
    std::list<std::shared_ptr<AcquireTicket>> queue;  // oldest first

    // Takes a free permit when nobody is parked for one (under the lock).
    bool try_take() {
        if (available == 0 || !queue.empty())
            return false;
        --available;
        return true;
    }

    // Gives one permit back (under the lock): to the oldest parked wait, or
    // to the free count when nobody waits.
    void give_back() {
        if (queue.empty()) {
            ++available;
            return;
        }
        const std::shared_ptr<AcquireTicket> next = std::move(queue.front());
        queue.pop_front();
        next->queued = false;
        next->granted = true;
        next->waiter->notify();
    }

    // Takes `ticket` out of the queue, handing on a permit it was granted
    // but never took (under the lock).
    void leave(AcquireTicket& ticket) {
        if (ticket.queued) {
            queue.remove_if([&](const auto& queued) { return queued.get() == &ticket; });
            ticket.queued = false;
        }
        if (ticket.granted) {
            ticket.granted = false;
            give_back();
        }
        ticket.waiter.reset();
    }
};

namespace {

// A wait for one permit; Out is Permit or MutexGuard.
template <class Out>
class AcquireBranch final : public ClaimBranch<Out> {
  public:
    explicit AcquireBranch(std::shared_ptr<SemaphoreCore> core) : core_(std::move(core)) {}
    ~AcquireBranch() override {
        std::lock_guard<std::mutex> lock(core_->mutex);
        core_->leave(*ticket_);
    }
    AcquireBranch(const AcquireBranch&) = delete;
    AcquireBranch& operator=(const AcquireBranch&) = delete;

    bool poll() override {
        {
            std::lock_guard<std::mutex> lock(core_->mutex);
            if (ticket_->granted) {
                ticket_->granted = false;
            } else if (ticket_->queued || !core_->try_take()) {
                return false;
            }
        }
        this->claimed_.emplace(Out(Permit(core_)));
        return true;
    }
    void subscribe(const std::shared_ptr<Waiter>& waiter) override {
        std::lock_guard<std::mutex> lock(core_->mutex);
        ticket_->waiter = waiter;
        if (core_->try_take()) {
            // A permit came free since the last look: it is this wait's now.
            ticket_->granted = true;
            waiter->notify();
            return;
        }
        ticket_->queued = true;
        core_->queue.push_back(ticket_);
    }
    void unsubscribe(const Waiter&) noexcept override {
        std::lock_guard<std::mutex> lock(core_->mutex);
        core_->leave(*ticket_);
    }

  private:
    std::shared_ptr<SemaphoreCore> core_;
    std::shared_ptr<AcquireTicket> ticket_ = std::make_shared<AcquireTicket>();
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
        core_->give_back();
    }
    core_.reset();
}

Semaphore::Semaphore(std::size_t permits)
    : core_(std::make_shared<detail::SemaphoreCore>(permits)) {}

Wait<Permit> Semaphore::acquire() {
    detail::check_live(core_);
    return Wait<Permit>(std::make_shared<detail::AcquireBranch<Permit>>(core_));
}

std::optional<Permit> Semaphore::try_acquire() {
    detail::check_live(core_);
    {
        std::lock_guard<std::mutex> lock(core_->mutex);
        if (!core_->try_take())
            return std::nullopt;
    }
    return Permit(core_);
}

std::size_t Semaphore::available() const {
    detail::check_live(core_);
    std::lock_guard<std::mutex> lock(core_->mutex);
    return core_->available;
}

void Semaphore::add_permits(std::size_t count) {
    detail::check_live(core_);
    std::lock_guard<std::mutex> lock(core_->mutex);
    for (std::size_t i = 0; i < count; ++i) core_->give_back();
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

bool Mutex::is_locked() const {
    std::lock_guard<std::mutex> lock(core_->mutex);
    return core_->available == 0;
}

}  // namespace rt
