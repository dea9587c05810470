// Loading an ARPA language model of short lines against one of long lines, per byte: a model of
// single-letter unigrams must not cost more per byte than one of long words (the reader once erased
// every line from the front of its 64 KiB chunk, which made short lines about 7 times slower).
#include <string>

#include <benchmark/benchmark.h>

#include "testing/TempDir.h"
#include "toolkit/asr/families/ctc/ARPALanguageModel.h"

namespace {

// About 8 MB of unigrams whose words have `wordLength` letters.
std::string arpaText(std::size_t wordLength) {
    const std::size_t lineLength = wordLength + 4;
    const std::size_t lines = 8'000'000 / lineLength;
    std::string text = "\\data\\\nngram 1=" + std::to_string(lines) + "\n\n\\1-grams:\n";
    for (std::size_t i = 0; i < lines; ++i) {
        std::string word(wordLength, 'a');
        for (std::size_t at = 0, n = i; at < wordLength && n > 0; ++at, n /= 26) word[at] = char('a' + n % 26);
        text += "-1\t" + word + "\n";
    }
    return text + "\n\\end\\\n";
}

void loadBench(benchmark::State& state) {
    testsupport::TempDir folder;
    const std::string text = arpaText(static_cast<std::size_t>(state.range(0)));
    testsupport::writeFile(folder / "model.arpa", text);
    for (auto _ : state) benchmark::DoNotOptimize(sonexa::ARPALanguageModel::load(folder / "model.arpa"));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}

BENCHMARK(loadBench)->Arg(4)->Arg(200)->Unit(benchmark::kMillisecond)->ArgName("wordLetters");

} // namespace

BENCHMARK_MAIN();
