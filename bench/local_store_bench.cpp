// Times the session tracker's writes and reads of local data: the tick save
// that runs every 2 seconds while a game is tracked, the save that ends one
// session and starts the next, and the history read.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "local_store.hpp"

namespace {

constexpr std::uint64_t kNow = 1'700'000'000'000ULL;

class DataFolder {
  public:
    DataFolder() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "walkora-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr)
            throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~DataFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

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
