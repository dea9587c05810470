// MagpieSynthesizer::synthesize over a four-chunk text, codec jobs overlapping the next chunk's code
// generation ("overlapped"), against the same chunks generated and decoded strictly one after another
// ("sequential"), side by side in one run. The models are testmodels/magpie-bench: a decoder as wide
// as the real one (768, 12 layers, cache 512, speaker context 110) and a codec whose decode costs about
// half a chunk's generation (written when the build ran with MAGPIE_BENCH_MODELS set). Ideal 0.75 of
// the sequential time; target at most 0.82, with the same samples.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

#include <nlohmann/json.hpp>

#include "toolkit/tts/magpie/MagpieSynthesizer.h"

namespace fs = std::filesystem;
using namespace sonexa;

namespace {

const fs::path benchModels = fs::path(PARLORA_TEST_MODELS_DIR) / "magpie-bench";
const std::string sentence = "Alpha bravo charlie delta echo foxtrot golf hotel india juliet kilo lima mike.";
const std::string text = sentence + " " + sentence + " " + sentence + " " + sentence;

struct Bench {
    std::shared_ptr<MagpieSynthesizer> synthesizer;
    std::shared_ptr<MagpieModelStore> store;
    MagpieSynthesisOptions options;

    Bench() {
        const fs::path repository = benchModels / "magpie-tts";
        nlohmann::json vocabulary = nlohmann::json::object();
        int id = 10;
        for (char c = 'A'; c <= 'Z'; ++c) vocabulary[std::string(1, c)] = id++;
        for (const char* s : {" ", ",", "."}) vocabulary[s] = id++;
        fs::create_directories(repository / "tokenizer");
        std::ofstream(repository / "tokenizer" / "english_phoneme_token2id.json") << vocabulary.dump();
        std::ofstream(repository / "tokenizer" / "english_phoneme_phoneme_dict.json") << "{}";
        store = std::make_shared<MagpieModelStore>(benchModels, platform::MLComputeUnits::cpuOnly,
                                                   std::set<MagpieLanguage>{});
        store->loadIfNeeded();
        auto tokenizer = std::make_shared<MagpieTokenizer>(repository / "tokenizer", store->constants()->textEosId);
        synthesizer = std::make_shared<MagpieSynthesizer>(store, tokenizer);
        options.topK = 1;
        options.seed = 1;
        options.maxSteps = 48;
        options.minFrames = 1000;
        options.peakNormalize = false;
    }

    std::vector<float> sequential() {
        const auto chunks = MagpieChunker::chunk(text, MagpieLanguage::english);
        const MagpieNanocodec codec(store->nanocodecDecoder(), 8, 256, 1024);
        std::vector<float> joined;
        for (std::size_t k = 0; k < chunks.size(); ++k) {
            const auto frames = synthesizer->generateCodes(
                synthesizer->tokenizer()->tokenize(chunks[k].text, MagpieLanguage::english, options), MagpieSpeaker::john,
                options);
            const auto samples = MagpieSynthesizer::decodeAll(codec, frames.codebookRows);
            joined.insert(joined.end(), samples.begin(), samples.end());
            if (k + 1 < chunks.size()) joined.resize(joined.size() + std::size_t(MagpieSynthesizer::pauseSamples(chunks[k].pauseAfterMs)), 0.0f);
        }
        return joined;
    }
};

Bench* bench() {
    static Bench* instance = fs::exists(benchModels / "magpie-tts") ? new Bench() : nullptr;
    return instance;
}

void BM_MagpieOverlapped(benchmark::State& state) {
    if (!bench()) return state.SkipWithError("bench models missing: build with MAGPIE_BENCH_MODELS=1");
    if (MagpieChunker::chunk(text, MagpieLanguage::english).size() != 4) return state.SkipWithError("text is not four chunks");
    std::vector<float> samples;
    for (auto _ : state) samples = bench()->synthesizer->synthesize(text, MagpieSpeaker::john, MagpieLanguage::english,
                                                                    bench()->options).samples;
    if (samples != bench()->sequential()) state.SkipWithError("overlapped and sequential samples differ");
    state.counters["samples"] = double(samples.size());
}

void BM_MagpieSequential(benchmark::State& state) {
    if (!bench()) return state.SkipWithError("bench models missing: build with MAGPIE_BENCH_MODELS=1");
    std::vector<float> samples;
    for (auto _ : state) samples = bench()->sequential();
    state.counters["samples"] = double(samples.size());
}

} // namespace

BENCHMARK(BM_MagpieOverlapped)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_MagpieSequential)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK_MAIN();
