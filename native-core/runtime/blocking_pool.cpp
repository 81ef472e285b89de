// The blocking pool: a fixed set of threads that run jobs in order of
// submission. Jobs cannot be interrupted; shutdown drops what has not
// started and leaves threads still busy at the deadline running, detached.
#include "native-core/runtime/core.hpp"

namespace rt::detail {

BlockingPool::BlockingPool(int threads) : size_(threads > 0 ? threads : 1) {}

BlockingPool::~BlockingPool() {
    for (auto& worker : threads_) {
        if (worker.thread.joinable())
            worker.thread.detach();
    }
}

void BlockingPool::start(const std::shared_ptr<Core>& core) {
    Core* const owner = core.get();
    for (int i = 0; i < size_; ++i) {
        auto done = std::make_shared<std::atomic<bool>>(false);
        {
            std::lock_guard<std::mutex> lock(state_->mutex);
            ++state_->running_threads;
        }
        std::thread thread([state = state_, done, owner] {
            // Jobs may ask for the current runtime (to spawn follow-up work);
            // they are not workers.
            CurrentScope scope(owner, false);
            for (;;) {
                std::function<void()> job;
                {
                    std::unique_lock<std::mutex> lock(state->mutex);
                    state->work.wait(lock, [&] { return state->closed || !state->jobs.empty(); });
                    if (state->jobs.empty())
                        break;
                    job = std::move(state->jobs.front());
                    state->jobs.pop_front();
                }
                job();
                job = nullptr;  // release the job's captures before it counts as done
                std::lock_guard<std::mutex> lock(state->mutex);
                --state->in_flight;
            }
            {
                std::lock_guard<std::mutex> lock(state->mutex);
                --state->running_threads;
                done->store(true);
            }
            state->exited.notify_all();
        });
        threads_.push_back(Worker{std::move(thread), std::move(done)});
    }
}

bool BlockingPool::submit(std::function<void()> job) {
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        if (state_->closed)
            return false;
        state_->jobs.push_back(std::move(job));
        ++state_->in_flight;
    }
    state_->work.notify_one();
    return true;
}

std::size_t BlockingPool::in_flight() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->in_flight;
}

void BlockingPool::shutdown(MonoTime deadline) {
    std::deque<std::function<void()>> dropped;
    {
        std::unique_lock<std::mutex> lock(state_->mutex);
        if (!state_->closed) {
            state_->closed = true;
            dropped.swap(state_->jobs);
            state_->in_flight -= dropped.size();
        }
    }
    state_->work.notify_all();
    dropped.clear();
    {
        std::unique_lock<std::mutex> lock(state_->mutex);
        state_->exited.wait_until(lock, deadline, [&] { return state_->running_threads == 0; });
    }
    for (auto& worker : threads_) {
        if (!worker.thread.joinable())
            continue;
        if (worker.done->load()) {
            worker.thread.join();
        } else {
            // A job that cannot be interrupted (a curl or SQLite call) keeps
            // its thread; the process may exit without it.
            worker.thread.detach();
        }
    }
}

}  // namespace rt::detail
