// TtsTextPreprocessor::preprocess over 100 KB and 1 MB of mixed text: numbers with separators,
// ranges, currency, clock times, decimals, units, abbreviations, SSML elements, inline aliases and
// inline overrides. Each rewrite builds its result in one pass, so time grows with the text's
// length; the 1 MB run should stay within 12 times the 100 KB run.

#include <benchmark/benchmark.h>

#include <string>

#include "toolkit/tts/common/TtsTextPreprocessor.h"

namespace {

const char* const paragraph =
    "On 12/3 Dr. Smith paid $1,234.56 for 2.5kg of coffee and \u20AC3.05 for 10 km of ribbon, etc. "
    "The meeting ran 10-12 at 3:45 with 1,500 people (vs. 900 in 1990). "
    "Say <phoneme alphabet=\"ipa\" ph=\"t\u0259\u02C8me\u026Ato\u028A\">tomato</phoneme> and "
    "<sub alias=\"World Health Organization\">WHO</sub> on "
    "<say-as interpret-as=\"date\" format=\"dmy\">25.12.2023</say-as>; the [GPU](G P U) holds "
    "[New York](/nu j\u0254\u0279k/) at 30 \u00B0C, 6 ft and 3 mi away, $5 million later.\n";

std::string mixedText(std::size_t bytes) {
    std::string text;
    text.reserve(bytes + 512);
    while (text.size() < bytes) text += paragraph;
    return text;
}

void preprocess(benchmark::State& state) {
    const std::string text = mixedText(static_cast<std::size_t>(state.range(0)));
    std::size_t overrides = 0;
    for (auto _ : state) {
        const auto result = sonexa::TtsTextPreprocessor::preprocess(text);
        overrides = result.phoneticOverrides.size();
        benchmark::DoNotOptimize(result.text.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
    state.counters["overrides"] = static_cast<double>(overrides);
}

} // namespace

BENCHMARK(preprocess)->Arg(100 * 1024)->Arg(1024 * 1024)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
