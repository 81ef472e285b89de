// The blocking pool: up to a fixed number of threads that run jobs in order
// of submission. One thread starts with the pool; more start as jobs need
// them and end after a while without work, all but the last one. Jobs
// cannot be interrupted; shutdown drops what has not started and leaves
// threads still busy at the deadline running, detached.
#include <system_error>

#include "native-core/base/thread_name.hpp"
#include "native-core/runtime/core.hpp"

namespace rt::detail {

BlockingPool::BlockingPool(int threads, Duration keep_alive)
    : size_(threads > 0 ? static_cast<std::size_t>(threads) : 1), keep_alive_(keep_alive) {}

BlockingPool::~BlockingPool() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    for (auto& worker : state_->threads) {
        if (worker.thread.joinable())
            worker.thread.detach();
    }
}

void BlockingPool::start(const std::shared_ptr<Core>& core) {
    owner_ = core.get();
    // One thread from the start: a pool that cannot start a thread later
    // still runs every job, only later.
    std::lock_guard<std::mutex> lock(state_->mutex);
    start_thread_locked();
}

void BlockingPool::start_thread_locked() {
    auto done = std::make_shared<std::atomic<bool>>(false);
    // Started under the lock: the thread looks for its own entry only after
    // taking the lock, when the entry is there.
    std::thread thread([state = state_, owner = owner_, done, keep_alive = keep_alive_] {
        run_thread(state, owner, done, keep_alive);
    });
    ++state_->running_threads;
    state_->threads.push_back(Worker{std::move(thread), std::move(done)});
}

void BlockingPool::run_thread(const std::shared_ptr<State>& state, Core* owner,
                              const std::shared_ptr<std::atomic<bool>>& done, Duration keep_alive) {
    base::name_current_thread("rt-blocking");
    // Jobs may ask for the current runtime (to spawn follow-up work); they
    // are not workers.
    CurrentScope scope(owner, false);
    const auto me = std::make_shared<Idle>();
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock<std::mutex> lock(state->mutex);
            bool patient = false;  // the last thread waits without waking up for nothing
            while (state->jobs.empty() && !state->closed) {
                me->woken = false;
                state->idle.push_back(me);
                const auto woken = [&] { return me->woken || state->closed; };
                bool woke = true;
                if (patient) {
                    me->wake.wait(lock, woken);
                } else {
                    woke = me->wake.wait_for(lock, keep_alive, woken);
                }
                if (!me->woken)
                    std::erase(state->idle, me);
                if (woke)
                    continue;
                if (state->running_threads > 1) {
                    // Idle for its whole keep-alive and not the last thread:
                    // it ends, and nobody needs to join it.
                    --state->running_threads;
                    retire_locked(*state);
                    return;
                }
                patient = true;
            }
            if (state->jobs.empty())
                break;  // closed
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
}

void BlockingPool::retire_locked(State& state) {
    auto& threads = state.threads;
    for (auto it = threads.begin(); it != threads.end(); ++it) {
        if (it->thread.get_id() == std::this_thread::get_id()) {
            it->thread.detach();
            threads.erase(it);
            return;
        }
    }
}

bool BlockingPool::submit(std::function<void()> job) {
    std::shared_ptr<Idle> idle;
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        if (state_->closed)
            return false;
        state_->jobs.push_back(std::move(job));
        ++state_->in_flight;
        // The thread that went idle last takes the job; with none idle the
        // job gets a thread of its own while the pool has room.
        if (!state_->idle.empty()) {
            idle = std::move(state_->idle.back());
            state_->idle.pop_back();
            idle->woken = true;
        } else if (state_->running_threads < size_) {
            try {
                start_thread_locked();
            } catch (const std::system_error&) {
                // No thread to spare: the job waits for a running one.
            }
        }
    }
    // Signalled after the lock is let go, so the thread does not wake only
    // to wait for it.
    if (idle)
        idle->wake.notify_one();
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
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        for (const auto& idle : state_->idle) idle->wake.notify_one();
    }
    dropped.clear();
    std::vector<Worker> threads;
    {
        std::unique_lock<std::mutex> lock(state_->mutex);
        state_->exited.wait_until(lock, deadline, [&] { return state_->running_threads == 0; });
        threads.swap(state_->threads);
    }
    for (auto& worker : threads) {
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
