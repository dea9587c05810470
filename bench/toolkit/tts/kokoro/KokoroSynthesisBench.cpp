// KokoroSynthesizer::synthesizeDetailed over a text of about 60 seconds of speech, with every chunk
// job on its own worker ("all at once", up to the machine's cores) against one worker ("one at a
// time"), side by side in one run. The models are testmodels/kokoro-bench: the generated Kokoro
// models with dead layers of about Kokoro-82M's per-chunk cost (written when the build ran with
// KOKORO_BENCH_MODELS set). Target: all at once at most 0.75 x the time of one at a time on 4 or more
// cores, and no slower on one. The "rtf" counter is wall time over audio seconds.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/ml/MLModel.h"
#include "testing/TestPaths.h"
#include "toolkit/tts/kokoro/KokoroTtsManager.h"

namespace fs = std::filesystem;
using namespace sonexa;

namespace {

const fs::path kBenchModels = testsupport::testModelsDir() / "kokoro-bench";

void writeText(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
}

// A home folder whose cache holds the vocabulary, the lexicon and the voice, so nothing is fetched.
struct BenchHome {
    fs::path folder = fs::temp_directory_path() / ("kokoro-bench-" + std::to_string(::getpid()));
    std::unique_ptr<KokoroTtsManager> manager;

    BenchHome() {
        const fs::path kokoro = folder / ".cache" / "sonexa" / "Models" / "kokoro";
        const std::vector<std::string> symbols = {" ", ".", "b", "d", "f", "h", "k", "l", "n", "o", "r", "s",
                                                  "t", "w", "æ", "ɑ", "ɔ", "ə", "ʊ", "ʌ", "ɹ", "ɡ"};
        nlohmann::json vocab = nlohmann::json::object();
        for (std::size_t i = 0; i < symbols.size(); ++i) vocab[symbols[i]] = static_cast<int>(i + 1);
        writeText(kokoro / "vocab_index.json", nlohmann::json{{"vocab", vocab}}.dump());
        const nlohmann::json lower = {{"cat", {"k", "æ", "t"}},         {"dog", {"d", "ɔ", "ɡ"}},
                                      {"bus", {"b", "ʌ", "s"}},         {"fox", {"f", "ɑ", "k", "s"}},
                                      {"run", {"ɹ", "ʌ", "n"}},         {"hello", {"h", "ə", "l", "o", "ʊ"}},
                                      {"world", {"w", "ɹ", "l", "d"}}};
        writeText(kokoro / "us_lexicon_cache.json",
                  nlohmann::json{{"lower", lower}, {"caseSensitive", {{"Cat", {"k", "æ", "t"}}}}}.dump());
        std::vector<float> style(256, 0.01f);
        style[0] = 0.5f;
        writeText(kokoro / "voices" / "af_heart.json", nlohmann::json(style).dump());
        ::setenv("HOME", folder.c_str(), 1);
        ::setenv("CI", "1", 1);
        TtsModels models;
        models.kokoroModels[ModelNames::TTS::Variant::fiveSecond] =
            platform::MLModel::load(kBenchModels / "kokoro_21_5s.mlmodelc");
        models.kokoroModels[ModelNames::TTS::Variant::fifteenSecond] =
            platform::MLModel::load(kBenchModels / "kokoro_21_15s.mlmodelc");
        manager = std::make_unique<KokoroTtsManager>();
        manager->initializeWithModels(models);
    }
    ~BenchHome() {
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }
};

BenchHome& home() {
    static BenchHome instance;
    return instance;
}

std::string sixtySecondText() {
    // Each sentence is about 31 tokens, 50 ms of speech per token in the generated models.
    std::string text;
    for (int i = 0; i < 39; ++i) text += "Cat dog bus fox run hello world. ";
    return text;
}

void synthesizeText(benchmark::State& state) {
    if (!fs::exists(kBenchModels / "kokoro_21_15s.mlmodelc")) {
        state.SkipWithError("testmodels/kokoro-bench is missing: build with KOKORO_BENCH_MODELS=1");
        return;
    }
    KokoroTtsManager& manager = *home().manager;
    const std::string text = sixtySecondText();
    const KokoroSynthesizer::InferenceOptions options{static_cast<std::size_t>(state.range(0))};
    double audioSeconds = 0;
    std::size_t chunks = 0;
    for (auto _ : state) {
        const auto result = manager.synthesizeDetailed(text, std::nullopt, std::nullopt, 1.0f, std::nullopt, false, options);
        audioSeconds = static_cast<double>(result.diagnostics.audioSampleBytes) / 4.0 / 24000.0;
        chunks = result.chunks.size();
    }
    state.counters["audio_s"] = audioSeconds;
    state.counters["chunks"] = static_cast<double>(chunks);
    state.counters["rtf"] = benchmark::Counter(static_cast<double>(state.iterations()) * audioSeconds,
                                               benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["workers"] =
        static_cast<double>(state.range(0) == 0 ? std::thread::hardware_concurrency() : state.range(0));
}

} // namespace

// 0: every chunk at once (up to the cores); 1: one chunk at a time; 2: two at a time.
BENCHMARK(synthesizeText)->ArgName("maxWorkers")->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

BENCHMARK_MAIN();
