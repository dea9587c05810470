// MagpieSynthesizer::synthesize over a four-chunk text, codec jobs overlapping the next chunk's code
// generation ("overlapped"), against the same chunks generated and decoded strictly one after another
// ("sequential"), interleaved in one run; "ratio" is overlapped over sequential time. The models are
// testmodels/magpie-bench: a decoder as wide as the real one (768, 12 layers, cache 512, speaker context
// 110) and a codec whose decode costs about half a chunk's generation (written when the build ran with
// MAGPIE_BENCH_MODELS set). Ideal 0.75 of the sequential time; target at most 0.82, with the same samples.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <filesystem>
#include <fstream>
#include <memory>

#include <nlohmann/json.hpp>

#include "testing/TestPaths.h"
#include "toolkit/tts/magpie/MagpieSynthesizer.h"

namespace fs = std::filesystem;
using namespace sonexa;

namespace {

// Compares synthesize, called once for the whole text, with a plain loop that generates and
// decodes the same chunks in turn. One lazily built Bench holds the loaded models, tokenizer and
// options for both ways. Each iteration times both, stores the ratio and checks that their samples
// are identical; the counters are computed after the loop, and are left out when the samples
// differ.
const fs::path benchModels = testsupport::testModelsDir() / "magpie-bench";
const std::string sentence = "Alpha bravo charlie delta echo foxtrot golf hotel india juliet kilo lima mike.";
const std::string text = sentence + " " + sentence + " " + sentence + " " + sentence;

struct Bench {
    std::shared_ptr<MagpieSynthesizer> synthesizer;
    std::shared_ptr<MagpieModelStore> store;
    MagpieSynthesisOptions options;

    // The order matters: the tokenizer files are written before the tokenizer is built on their
    // folder, and the store is loaded before its constants are read for the end-of-text id.
    Bench() {
        const fs::path repository = benchModels / "magpie-tts";
        nlohmann::json vocabulary = nlohmann::json::object();
        // Ids run on from 10: A to Z take 10 to 35, then space 36, comma 37 and full stop 38.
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
        // Sampling from just the top candidate with a fixed seed lets both ways arrive at the same
        // codes.
        options.topK = 1;
        options.seed = 1;
        options.maxSteps = 48;
        options.minFrames = 1000;
        // sequential() applies no normalization to the joined samples, so synthesize must not
        // either, or the comparison could fail.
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
            // Silence goes between chunks but not after the last: four chunks get three pauses,
            // each sized from the pauseAfterMs of the chunk before it.
            if (k + 1 < chunks.size()) joined.resize(joined.size() + std::size_t(MagpieSynthesizer::pauseSamples(chunks[k].pauseAfterMs)), 0.0f);
        }
        return joined;
    }
};

// Built on the first call and kept until the process ends. The result is null when the model
// folder is absent, and that answer is kept too, so callers must test it before use.
Bench* bench() {
    static Bench* instance = fs::exists(benchModels / "magpie-tts") ? new Bench() : nullptr;
    return instance;
}

double millisecondsOf(const std::function<void()>& action) {
    const auto start = std::chrono::steady_clock::now();
    action();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// Each iteration runs both ways, in alternating order, so drifts of the machine fall on both alike.
void BM_MagpieOverlappedVsSequential(benchmark::State& state) {
    // This first call also loads the models, which keeps the loading out of the timed iterations.
    if (!bench()) return state.SkipWithError("bench models missing: build with MAGPIE_BENCH_MODELS=1");
    if (MagpieChunker::chunk(text, MagpieLanguage::english).size() != 4) return state.SkipWithError("text is not four chunks");
    std::vector<double> overlapped, sequential, ratios;
    std::vector<float> overlappedSamples, sequentialSamples;
    auto runOverlapped = [&] {
        overlapped.push_back(millisecondsOf([&] {
            overlappedSamples = bench()->synthesizer->synthesize(text, MagpieSpeaker::john, MagpieLanguage::english,
                                                                 bench()->options).samples;
        }));
    };
    auto runSequential = [&] { sequential.push_back(millisecondsOf([&] { sequentialSamples = bench()->sequential(); })); };
    for (auto _ : state) {
        // Even counts run overlapped first, odd counts sequential first; over 10 iterations each
        // way leads 5 times.
        if (overlapped.size() % 2 == 0) {
            runOverlapped();
            runSequential();
        } else {
            runSequential();
            runOverlapped();
        }
        ratios.push_back(overlapped.back() / sequential.back());
        // The floats are compared exactly, with no tolerance.
        if (overlappedSamples != sequentialSamples) {
            state.SkipWithError("overlapped and sequential samples differ");
            break;
        }
    }
    if (state.error_occurred()) return;
    auto mean = [](const std::vector<double>& values) {
        double sum = 0;
        for (double v : values) sum += v;
        return sum / double(values.size());
    };
    // Sorting serves the median alone: with 10 ratios, ratios[5] is the sixth smallest. One slow
    // iteration shifts the ratio of means but hardly the median.
    std::sort(ratios.begin(), ratios.end());
    state.counters["overlapped_ms"] = mean(overlapped);
    state.counters["sequential_ms"] = mean(sequential);
    state.counters["ratio"] = mean(overlapped) / mean(sequential);
    state.counters["ratio_median"] = ratios[ratios.size() / 2];
    state.counters["samples"] = double(overlappedSamples.size());
}

} // namespace

// Wall time is used because the CPU time of the calling thread would miss work done on other
// threads.
BENCHMARK(BM_MagpieOverlappedVsSequential)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();
BENCHMARK_MAIN();
