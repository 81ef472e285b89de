/*
 * Runs posted and delayed jobs on worker threads that share one mutex-guarded core. spawn and
 * spawn_after queue jobs there; a worker moves due timers to the ready queue, takes the front job
 * and runs it with the mutex released, so a job may post more jobs. shutdown_timeout sets the
 * stopping flag, empties both queues and waits for the worker count to reach zero. Handles share
 * ownership of the core, so one that outlives the runtime can still be called and its jobs are
 * dropped.
 */
#include "standin_runtime.hpp"

#include <map>
#include <system_error>
#include <thread>
#include <vector>

namespace standin_rt {

struct Handle::Core {
    std::mutex mutex;
    std::condition_variable wake;      // a job arrived, a timer moved, or shutdown
    std::condition_variable finished;  // a worker ended
    std::deque<std::function<void()>> ready;
    std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> timed;
    bool stopping = false;
    // build raises this before it starts each thread, so a shutdown right after build cannot see
    // zero while a thread has yet to run.
    std::size_t running_workers = 0;

    void worker() {
        std::unique_lock lock(mutex);
        for (;;) {
            if (stopping) break;
            const auto now = std::chrono::steady_clock::now();
            // Due timers go behind jobs already queued: with A ready and B just due, A runs first.
            // Equal deadlines keep the order in which they were added.
            while (!timed.empty() && timed.begin()->first <= now) {
                ready.push_back(std::move(timed.begin()->second));
                timed.erase(timed.begin());
            }
            if (!ready.empty()) {
                auto job = std::move(ready.front());
                ready.pop_front();
                lock.unlock();
                job();
                job = nullptr;  // release what it captured outside the lock
                lock.lock();
                continue;
            }
            if (timed.empty()) {
                wake.wait(lock);
            } else {
                // A copy: another worker may take the entry while this one waits.
                const auto deadline = timed.begin()->first;
                wake.wait_until(lock, deadline);
            }
        }
        // The loop ends only through the break, with the mutex held, so this change cannot slip
        // past the wait in shutdown_timeout.
        --running_workers;
        finished.notify_all();
    }
};

void Handle::spawn(std::function<void()> job) const {
    {
        std::lock_guard lock(core_->mutex);
        if (core_->stopping) return;
        core_->ready.push_back(std::move(job));
    }
    core_->wake.notify_one();
}

void Handle::spawn_after(std::chrono::milliseconds delay, std::function<void()> job) const {
    {
        std::lock_guard lock(core_->mutex);
        if (core_->stopping) return;
        core_->timed.emplace(std::chrono::steady_clock::now() + delay, std::move(job));
    }
    // Every worker re-reads the earliest deadline.
    core_->wake.notify_all();
}

struct Runtime::Impl {
    std::shared_ptr<Handle::Core> core = std::make_shared<Handle::Core>();
    std::vector<std::thread> workers;
    bool shut_down = false;
};

Runtime::Runtime(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Runtime::~Runtime() { shutdown_timeout(std::chrono::seconds(2)); }

base::Result<std::unique_ptr<Runtime>> Runtime::build(std::size_t workers) {
    auto impl = std::make_unique<Impl>();
    auto runtime = std::unique_ptr<Runtime>(new Runtime(std::move(impl)));
    auto& core = runtime->impl_->core;
    try {
        for (std::size_t i = 0; i < workers; ++i) {
            {
                std::lock_guard lock(core->mutex);
                ++core->running_workers;
            }
            // Workers hold the core, so an abandoned one never outlives it.
            runtime->impl_->workers.emplace_back([core] { core->worker(); });
        }
    } catch (const std::system_error& error) {
        {
            std::lock_guard lock(core->mutex);
            // The thread that failed to start was already counted. If the third of four fails, the
            // count drops from 3 to 2 and the shutdown below waits for those two.
            --core->running_workers;
        }
        runtime->shutdown_timeout(std::chrono::seconds(2));
        return base::fail(error.what());
    }
    return runtime;
}

Handle Runtime::handle() const { return Handle(impl_->core); }

bool Runtime::shutdown_timeout(std::chrono::nanoseconds limit) {
    if (impl_->shut_down) return true;
    impl_->shut_down = true;
    auto& core = *impl_->core;
    // Declared outside the locked block so that dropped jobs are destroyed after the mutex is
    // released; a captured object whose destructor calls spawn would otherwise lock it twice.
    std::deque<std::function<void()>> dropped;
    std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> dropped_timed;
    bool all_ended = false;
    {
        std::unique_lock lock(core.mutex);
        core.stopping = true;
        dropped.swap(core.ready);
        dropped_timed.swap(core.timed);
        core.wake.notify_all();
        all_ended = core.finished.wait_for(lock, limit, [&] { return core.running_workers == 0; });
    }
    // Destroying a joinable std::thread terminates the process, so each one is joined or detached
    // before the vector is cleared.
    for (auto& worker : impl_->workers) {
        if (all_ended) {
            worker.join();
        } else {
            worker.detach();  // abandoned: its job ignored the shutdown
        }
    }
    impl_->workers.clear();
    return all_ended;
}

}  // namespace standin_rt
