// A paste into a text field, as the paste action hands it to the field once
// the clipboard has been read: the kind's filter and limit over 1 MiB and
// 64 MiB of pasted text. The field keeps at most a few thousand characters,
// so the two sizes should cost the same: reading stops once the field is
// full.
#include <benchmark/benchmark.h>

#include <string>

#include "native-ui/input/model.hpp"

namespace {

std::string pasted(std::size_t bytes, std::string_view pattern) {
    std::string out;
    out.reserve(bytes);
    while (out.size() < bytes) out.append(pattern);
    out.resize(bytes);
    return out;
}

void paste(benchmark::State& state, input::TextFieldKind kind, std::string_view pattern) {
    const std::string text = pasted(static_cast<std::size_t>(state.range(0)) << 20, pattern);
    for (auto _ : state) {
        input::TextFieldModel field(kind);
        const input::ByteRange inserted = field.replace_text_in_range(
            field.selection(), text, input::TextEditKind::Replace, input::LineBreaks::AsSpaces);
        benchmark::DoNotOptimize(inserted);
    }
    state.SetLabel(std::to_string(state.range(0)) + " MiB");
}

void BM_PasteDigitsIntoTheCodeField(benchmark::State& state) {
    paste(state, input::TextFieldKind::OneTimeCode, "123 456\n");
}
void BM_PasteLinesIntoTheMessageField(benchmark::State& state) {
    paste(state, input::TextFieldKind::Feedback, "The game froze after the loading screen.\n");
}

BENCHMARK(BM_PasteDigitsIntoTheCodeField)->Arg(1)->Arg(64)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PasteLinesIntoTheMessageField)->Arg(1)->Arg(64)->Unit(benchmark::kMicrosecond);

}  // namespace
