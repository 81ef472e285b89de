// The strict reader filling the account's own workout records from a 100 KB
// page of validated workouts, as the account service reads a reply, against
// nlohmann's plain DOM parse of the same text. Goal: the strict read takes
// at most 1.5 times the DOM parse.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "native-core/auth/transport/transport.hpp"

namespace {

// A page of about 100 KB, written as the service writes it (with an
// unknown key per entry, which the reader skips).
const std::string& page() {
    static const std::string text = [] {
        std::string out = R"({"workouts":[)";
        for (std::int64_t i = 0; out.size() < 100 * 1024 - 300; ++i) {
            if (i > 0)
                out += ',';
            out += fmt::format(
                R"({{"workoutUuid":"6f1c2a9e-3b4d-4e5f-8a7b-{:012x}","workoutType":"treadmill_walk",)"
                R"("workoutStartTs":{},"workoutEndTs":{},"workoutDurationMinutes":{},)"
                R"("totalOverlapMinutes":{},"totalMatches":{},"top4Matches":{},"source":"watch"}})",
                i, 1718000000000 + i * 3600000, 1718000000000 + i * 3600000 + 2700000, 45.5 + i % 7,
                12.25 + i % 5, i % 9, i % 4);
        }
        out += R"(],"totalWorkouts":4242,"nextCursor":981234})";
        return out;
    }();
    return text;
}

void StrictRead(benchmark::State& state) {
    const std::string& text = page();
    for (auto _ : state) {
        auto value = transport::read_workouts(text);
        if (!value)
            state.SkipWithError(value.error().c_str());
        benchmark::DoNotOptimize(value);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(StrictRead);

void DomParse(benchmark::State& state) {
    const std::string& text = page();
    for (auto _ : state) {
        auto value = nlohmann::json::parse(text);
        benchmark::DoNotOptimize(value);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(DomParse);

}  // namespace
