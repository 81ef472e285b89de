// The strict reader filling typed records from a 100 KB page of validated
// workouts, against nlohmann's plain DOM parse of the same text. Goal: the
// strict read takes at most 1.5 times the DOM parse.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "native-core/base/strict_json.hpp"

namespace {

struct Workout {
    std::string workout_uuid;
    std::string workout_type;
    std::uint64_t workout_start_ts = 0;
    std::uint64_t workout_end_ts = 0;
    double workout_duration_minutes = 0;
    double total_overlap_minutes = 0;
    std::uint32_t total_matches = 0;
    std::uint32_t top4_matches = 0;
};

struct Workouts {
    std::vector<Workout> workouts;
    std::uint32_t total_workouts = 0;
    std::optional<std::uint64_t> next_cursor;
};

strict_json::Record<Workout> json_record(strict_json::Tag<Workout>) {
    return strict_json::Record<Workout>("Workout")
        .field("workoutUuid", &Workout::workout_uuid)
        .field("workoutType", &Workout::workout_type)
        .field("workoutStartTs", &Workout::workout_start_ts)
        .field("workoutEndTs", &Workout::workout_end_ts)
        .field("workoutDurationMinutes", &Workout::workout_duration_minutes)
        .field("totalOverlapMinutes", &Workout::total_overlap_minutes)
        .field("totalMatches", &Workout::total_matches)
        .field("top4Matches", &Workout::top4_matches);
}

strict_json::Record<Workouts> json_record(strict_json::Tag<Workouts>) {
    return strict_json::Record<Workouts>("Workouts")
        .field("workouts", &Workouts::workouts)
        .field("totalWorkouts", &Workouts::total_workouts)
        .field("nextCursor", &Workouts::next_cursor);
}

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
        auto value = strict_json::read<Workouts>(text, {.max_bytes = 131072});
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
