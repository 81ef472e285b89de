#include "native-core/runtime/wait.hpp"

#include <algorithm>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>
#include <random>

#include "native-core/runtime/core.hpp"

namespace rt::detail {

void WaiterList::add(std::shared_ptr<Waiter> waiter) {
    waiters_.push_back(std::move(waiter));
}

void WaiterList::remove(const Waiter& waiter) noexcept {
    const auto it = std::find_if(waiters_.begin(), waiters_.end(),
                                 [&](const auto& w) { return w.get() == &waiter; });
    if (it == waiters_.end())
        return;
    std::swap(*it, waiters_.back());
    waiters_.pop_back();
}

void WaiterList::notify_all() noexcept {
    for (const auto& waiter : waiters_) waiter->notify();
}

std::size_t random_start(std::size_t count) {
    if (count <= 1)
        return 0;
    thread_local std::minstd_rand generator{std::random_device{}()};
    return std::uniform_int_distribution<std::size_t>(0, count - 1)(generator);
}

namespace {

// One parked wait of a task on a set of sources.
//
// Life: `start` parks it on every source and looks once at once, in the
// waiting task's step. A source that changes calls `notify`, which schedules
// one look on the task's executor (never more than one pending). A look
// polls the sources in order; the first that claims its event ends the wait:
// the op leaves every source and resumes the coroutine right there, since
// looks already run on the task's executor (the first look, which runs while
// the coroutine suspends, posts the resumption instead). Cancellation (an
// abort, or an Asio cancellation of the awaiting coroutine) also leaves every
// source and completes the wait with operation_aborted through the executor,
// which drops it for aborted tasks.
template <class Handler>
class WaitOp final : public Waiter, public std::enable_shared_from_this<WaitOp<Handler>> {
  public:
    WaitOp(Handler handler, std::span<Source* const> sources, std::size_t first)
        : executor_(boost::asio::get_associated_executor(handler)),
          slot_(boost::asio::get_associated_cancellation_slot(handler)),
          handler_(std::move(handler)),
          sources_(sources),
          first_(first) {}

    void start() {
        const auto self = this->shared_from_this();
        // The wait owns the parked coroutine (through the handler) and keeps
        // itself alive until it ends, whatever its sources do meanwhile.
        keep_alive_ = self;
        {
            // The first look is this one: a notify meanwhile makes it look
            // again instead of queueing another.
            std::lock_guard<std::mutex> lock(mutex_);
            looking_ = true;
        }
        for (Source* source : sources_) source->subscribe(self);
        if (slot_.is_connected()) {
            slot_.assign([weak = std::weak_ptr<WaitOp>(self)](boost::asio::cancellation_type) {
                if (auto op = weak.lock())
                    op->cancel();
            });
        }
        // Looked at right away, in the waiting task's own step: a wait that
        // finds nothing yet parks without another trip through the workers
        // (each would wake the idle worker for nothing). What it finds is
        // handed on through the executor, as the coroutine is suspending.
        look(true);
    }

    void notify() noexcept override { schedule(); }

  private:
    void schedule() noexcept {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (done_)
                return;
            if (looking_) {
                // A look is queued or running: make it look once more.
                again_ = true;
                return;
            }
            looking_ = true;
        }
        // Deferred, not posted: on a worker (a timer going off, another
        // task's send) the look runs on this thread once its step ends,
        // instead of waking the other worker for it.
        boost::asio::defer(executor_, [self = this->shared_from_this()] { self->look(); });
    }

    // Only one look runs at a time, even on an executor without a strand.
    void look(bool starting = false) {
        for (;;) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                again_ = false;
                if (done_) {
                    looking_ = false;
                    return;
                }
            }
            const std::size_t count = sources_.size();
            for (std::size_t k = 0; k < count; ++k) {
                const std::size_t index = (first_ + k) % count;
                if (!sources_[index]->poll())
                    continue;
                if (!leave())
                    return;
                if (slot_.is_connected())
                    slot_.clear();
                Handler handler = std::move(*handler_);
                handler_.reset();
                if (starting) {
                    boost::asio::defer(executor_, [handler = std::move(handler), index]() mutable {
                        std::move(handler)(boost::system::error_code(), index);
                    });
                } else {
                    std::move(handler)(boost::system::error_code(), index);
                }
                return;
            }
            std::lock_guard<std::mutex> lock(mutex_);
            if (!again_) {
                looking_ = false;
                return;
            }
        }
    }

    void cancel() {
        if (!leave())
            return;
        boost::asio::post(executor_, [handler = std::move(*handler_)]() mutable {
            std::move(handler)(boost::asio::error::operation_aborted, std::size_t{0});
        });
        handler_.reset();
    }

    // Ends the wait once; false when it already ended.
    bool leave() noexcept {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (done_)
                return false;
            done_ = true;
        }
        for (Source* source : sources_) source->unsubscribe(*this);
        keep_alive_.reset();  // the caller still holds a reference
        return true;
    }

    using Executor = boost::asio::associated_executor_t<Handler>;
    Executor executor_;
    boost::asio::cancellation_slot slot_;
    std::optional<Handler> handler_;
    std::span<Source* const> sources_;
    std::size_t first_;
    std::shared_ptr<WaitOp> keep_alive_;  // until the wait ends

    std::mutex mutex_;
    bool done_ = false;
    bool looking_ = false;  // a look is queued or running
    bool again_ = false;    // a source changed since that look began
};

}  // namespace

Task<std::size_t> wait_any(std::span<Source* const> sources, std::size_t first) {
    // A source that is ready already needs no parking. An aborted task takes
    // the parked path, where its next resumption is dropped.
    if (!current_task_aborted()) {
        for (std::size_t k = 0; k < sources.size(); ++k) {
            const std::size_t index = (first + k) % sources.size();
            if (sources[index]->poll())
                co_return index;
        }
    }
    co_return co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                                   void(boost::system::error_code, std::size_t)>(
        [sources, first](auto handler) {
            using Op = WaitOp<std::decay_t<decltype(handler)>>;
            std::make_shared<Op>(std::move(handler), sources, first)->start();
        },
        boost::asio::use_awaitable);
}

}  // namespace rt::detail
