// Times the session tracker's writes and reads of local data: the tick save
// that runs every 2 seconds while a game is tracked (without and with a
// walking-pad file, whose phase runs synchronously after the local one), the
// save that ends one session and starts the next, and the history read.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/data_folder.hpp"
#include "native-core/local_store/local_store.hpp"

namespace {

constexpr std::uint64_t kNow = 1'700'000'000'000ULL;

using bench::DataFolder;

local_store::ActiveSessionRecord active(std::uint64_t tick) {
    local_store::ActiveSessionRecord record;
    record.app_name = "Game.exe";
    record.upload_id = "0b7f6c2e-4a51-4f0e-9d1c-3f6a2b8e9c10-" + std::to_string(tick / 1000);
    record.title = "A Game With A Long Enough Title";
    record.title_source = local_store::TitleSource::Steam;
    record.started_at_ms = kNow;
    record.observed_at_ms = kNow + tick * 2000;
    record.elapsed_secs = tick * 2;
    return record;
}

local_store::SessionRecord finished(std::uint64_t n) {
    local_store::SessionRecord record;
    record.app_name = "Game.exe";
    record.upload_id = "finished-" + std::to_string(n);
    record.title = "A Game With A Long Enough Title";
    record.title_source = local_store::TitleSource::Catalog;
    record.started_at_ms = kNow + n * 60'000;
    record.ended_at_ms = kNow + n * 60'000 + 30'000;
    record.elapsed_secs = 30;
    record.end_reason = local_store::EndReason::Switched;
    return record;
}

void BM_SaveActiveSessionTick(benchmark::State& state) {
    DataFolder folder;
    auto store = local_store::open_local_store(folder.path(), kNow);
    std::uint64_t tick = 0;
    for (auto _ : state) {
        const auto saved = store->save_active_session(active(++tick), {});
        if (!saved)
            state.SkipWithError(saved.error().c_str());
    }
}
BENCHMARK(BM_SaveActiveSessionTick)->Unit(benchmark::kMicrosecond);

// The same tick once step sharing is on: the save also folds the running
// session's samples on the walking-pad connection (synchronous FULL there).
// With `reading` set, one walking-pad reading is recorded (untimed) before
// each tick, so that every tick folds a sample into an interval.
void save_ticks_with_movement(benchmark::State& state, bool reading) {
    DataFolder folder;
    auto store = local_store::open_local_store(folder.path(), kNow);
    if (!store->set_step_consent("bench@example.com", true, kNow)) {
        state.SkipWithError("consent failed");
        return;
    }
    std::uint64_t tick = 0;
    if (!store->save_active_session(active(tick), {})) {
        state.SkipWithError("first save failed");
        return;
    }
    for (auto _ : state) {
        const auto session = active(++tick);
        if (reading) {
            // Only the tick is timed; the reading is its own write.
            state.PauseTiming();
            const local_store::MovementStepInterval step{session.observed_at_ms - 2000,
                                                         session.observed_at_ms - 1000, 3};
            const auto recorded = store->record_step_sample("bench@example.com", step);
            if (!recorded || !*recorded)
                state.SkipWithError("reading not recorded");
            state.ResumeTiming();
        }
        const auto saved = store->save_active_session(session, {});
        if (!saved)
            state.SkipWithError(saved.error().c_str());
    }
    if (store->movement_repair_pending())
        state.SkipWithError("walking-pad phase failed");
}

void BM_SaveActiveSessionTickWithMovement(benchmark::State& state) {
    save_ticks_with_movement(state, false);
}
BENCHMARK(BM_SaveActiveSessionTickWithMovement)->Unit(benchmark::kMicrosecond);

void BM_SaveActiveSessionTickWithMovementReading(benchmark::State& state) {
    save_ticks_with_movement(state, true);
}
BENCHMARK(BM_SaveActiveSessionTickWithMovementReading)->Unit(benchmark::kMicrosecond);

void BM_SaveActiveSessionSwitch(benchmark::State& state) {
    DataFolder folder;
    auto store = local_store::open_local_store(folder.path(), kNow);
    std::uint64_t n = 0;
    for (auto _ : state) {
        const local_store::SessionRecord done[] = {finished(++n)};
        const auto saved = store->save_active_session(active(n * 1000), done);
        if (!saved)
            state.SkipWithError(saved.error().c_str());
    }
}
BENCHMARK(BM_SaveActiveSessionSwitch)->Unit(benchmark::kMicrosecond);

void BM_RecentSessions(benchmark::State& state) {
    DataFolder folder;
    auto store = local_store::open_local_store(folder.path(), kNow);
    std::vector<local_store::SessionRecord> history;
    for (std::uint64_t n = 0; n < 250; ++n) history.push_back(finished(n));
    if (!store->save_active_session(std::nullopt, history))
        state.SkipWithError("setup failed");
    for (auto _ : state) {
        auto sessions = store->recent_sessions();
        if (!sessions || sessions->size() != 200)
            state.SkipWithError("read failed");
        benchmark::DoNotOptimize(sessions);
    }
}
BENCHMARK(BM_RecentSessions)->Unit(benchmark::kMicrosecond);

}  // namespace
