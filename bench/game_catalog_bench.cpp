// The game catalog at its largest: reading and indexing an 8 MiB document
// (what the refresh does on the blocking pool after each download and at
// start-up), and matching executable paths against the published index
// (what recognition and presentation do for every running process). Goal:
// a match costs one hash probe and a short scan, microseconds at most, and
// does not grow with the catalog.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstddef>
#include <stdexcept>
#include <string>

#include "native-core/game_catalog/document.hpp"
#include "native-core/game_catalog/lookup.hpp"

namespace {

// A document of `entries` Windows games, some sharing a file name under
// different folders, as large catalogs do.
std::string document(std::size_t entries) {
    std::string out =
        R"({"version":1,"source":"service","fetchedAt":1700000000,"attribution":"Data","entries":[)";
    for (std::size_t i = 0; i < entries; ++i) {
        if (i != 0)
            out += ',';
        out += fmt::format(
            R"(["windows","studio{}/binaries/win64/game{}.exe","Game number {}","game"])", i % 97,
            i / 3, i);
    }
    out += "]}";
    return out;
}

constexpr std::size_t kLargeCatalog = 104'000;  // a little under 8 MiB

void BM_ReadAndIndexLargeCatalog(benchmark::State& state) {
    const std::string body = document(kLargeCatalog);
    for (auto _ : state) {
        auto payload = game_catalog::read_payload(body);
        if (!payload)
            throw std::runtime_error(payload.error());
        auto catalog = game_catalog::catalog_from(std::move(*payload), std::nullopt, 0);
        auto index = game_catalog::validate_catalog(catalog);
        benchmark::DoNotOptimize(index);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
    state.counters["bytes"] = static_cast<double>(body.size());
}
BENCHMARK(BM_ReadAndIndexLargeCatalog)->Unit(benchmark::kMillisecond);

void BM_MatchExecutable(benchmark::State& state) {
    auto payload = game_catalog::read_payload(document(static_cast<std::size_t>(state.range(0))));
    if (!payload)
        throw std::runtime_error(payload.error());
    auto index = game_catalog::validate_catalog(
        game_catalog::catalog_from(std::move(*payload), std::nullopt, 0));
    services::publish_catalog(std::move(*index));
    const std::string hit = "C:\\Games\\Studio5\\Binaries\\Win64\\Game1.exe";
    const std::string miss = "C:\\Windows\\System32\\notepad.exe";
    for (auto _ : state) {
        benchmark::DoNotOptimize(game_catalog::match_executable(hit));
        benchmark::DoNotOptimize(game_catalog::match_executable(miss));
    }
}
BENCHMARK(BM_MatchExecutable)->Arg(1'000)->Arg(kLargeCatalog);

}  // namespace
