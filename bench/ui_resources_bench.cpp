// Lookups every frame makes: a localized text with a placeholder, a theme
// token (its colour string is parsed on every call), an rgba() string, and
// the one-time parse of a locale table of the size the program carries.
#include <benchmark/benchmark.h>

#include <string>

#include "native-ui/resources/resources.hpp"

namespace {

void BM_LocalizeWithPlaceholder(benchmark::State& state) {
    const resources::Placeholder pairs[] = {{"version", "1.4.2"}, {"percent", "42"}};
    for (auto _ : state) {
        benchmark::DoNotOptimize(resources::localize(resources::Language::Vietnamese,
                                                     "native.updateDownloadingAction", pairs));
    }
}
BENCHMARK(BM_LocalizeWithPlaceholder);

void BM_ThemeToken(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(resources::theme_color(1, "surfaceOverlay"));
}
BENCHMARK(BM_ThemeToken);

void BM_PaletteFallback(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(resources::theme_color(0, "primary500"));
}
BENCHMARK(BM_PaletteFallback);

void BM_ParseRgba(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(resources::parse_color("rgba(255, 215, 0, 0.6)"));
}
BENCHMARK(BM_ParseRgba);

void BM_ParseLocaleTable(benchmark::State& state) {
    // A document like the Vietnamese table: about 260 keys of short sentences.
    std::string document = "{";
    for (int i = 0; i < 260; ++i) {
        document += (i ? ",\n" : "\n");
        document += "\"native.key" + std::to_string(i) +
                    "\": \"\xC4\x90\x61ng t\xE1\xBA\xA3i {{count}} bu\xE1\xBB\x95i "
                    "t\xE1\xBA\xADp\xE2\x80\xA6\"";
    }
    document += "\n}\n";
    for (auto _ : state) benchmark::DoNotOptimize(resources::load_locale_table(document));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * document.size()));
}
BENCHMARK(BM_ParseLocaleTable);

}  // namespace
