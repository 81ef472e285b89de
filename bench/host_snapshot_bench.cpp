// Times what the window's thread spends in the host while the core is busy
// with the disk: a view-state snapshot (quiet, and while account-guarded
// writes such as the walking pad's step intervals keep the account still
// for 5 ms at a time, the commit time of a slow disk), and a system suspend
// with its resume while a tracker save holds the tracker for 400 ms at a
// time. The counters give the slowest call; the snapshot and the suspend
// must not grow with the write or the save.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "bench/data_folder.hpp"
#include "native-app/host/native_host.hpp"
#include "native-core/ble/central.hpp"
#include "native-core/runtime/runtime.hpp"
#include "native-core/services/services.hpp"

namespace {

using namespace std::chrono_literals;

using bench::DataFolder;

// An offline core and host on a real runtime.
struct Host {
    Host() {
        auto started = services::start(folder.path(), runtime, {0, 0, 0, 2});
        if (!started)
            throw std::runtime_error(started.error());
        core = *started;
        host::HostParts parts;
        parts.central = ble::no_adapter_central();
        host = host::NativeHost::create(core, runtime, false, std::nullopt, std::move(parts)).first;
    }
    ~Host() {
        host->shutdown();
        services::shutdown(core);
        host.reset();
        runtime.shutdown();
    }

    DataFolder folder;
    rt::Runtime runtime;
    services::Handle core;
    std::shared_ptr<host::NativeHost> host;
};

// A thread that runs `hold` again and again until it is let go.
class Busy {
  public:
    template <class Hold>
    explicit Busy(Hold hold)
        : thread_([this, hold] {
              while (!stop_.load()) hold();
          }) {}
    ~Busy() {
        stop_.store(true);
        thread_.join();
    }

  private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

template <class Call>
void timed(benchmark::State& state, Call call) {
    double slowest = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        call();
        const std::chrono::duration<double, std::milli> took =
            std::chrono::steady_clock::now() - start;
        slowest = std::max(slowest, took.count());
    }
    state.counters["slowest_ms"] = slowest;
}

void BM_SnapshotQuiet(benchmark::State& state) {
    Host h;
    timed(state, [&] { benchmark::DoNotOptimize(h.host->ui_snapshot()); });
}
BENCHMARK(BM_SnapshotQuiet);

void BM_SnapshotWhileTheAccountIsHeldForWrites(benchmark::State& state) {
    Host h;
    Busy writes([core = h.core] {
        core->account.with_state_locked(
            [](bool, const auth::AccountIdentity&) { std::this_thread::sleep_for(5ms); });
        std::this_thread::sleep_for(1ms);
    });
    timed(state, [&] { benchmark::DoNotOptimize(h.host->ui_snapshot()); });
}
BENCHMARK(BM_SnapshotWhileTheAccountIsHeldForWrites);

void BM_SuspendAndResumeWhileATrackerSaveHoldsTheTracker(benchmark::State& state) {
    Host h;
    Busy saves([core = h.core] {
        {
            auto cell = core->tracker.lock();
            std::this_thread::sleep_for(400ms);
        }
        std::this_thread::sleep_for(1ms);
    });
    timed(state, [&] {
        h.host->on_system_suspend();
        h.host->on_system_resume();
    });
}
BENCHMARK(BM_SuspendAndResumeWhileATrackerSaveHoldsTheTracker)->Iterations(200);

}  // namespace
