// The decoder loop's own work per token (filters, sampler, cache and mask updates, progress text
// and compression bookkeeping) over a model that answers at once with fixed logits at V = 51865,
// beside one plain argmax over the same logits. Target: the loop's work per token at most ten
// times the argmax.

#include "engine/core/BPETokenizer.h"
#include "engine/core/WhisperTokenizerWrapper.h"
#include "engine/decoding/GreedyTokenSampler.h"
#include "engine/decoding/HalfMath.h"
#include "engine/decoding/TextDecoder.h"
#include "engine/support/MLMultiArrayUtilities.h"
#include "testing/TestPaths.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <random>

namespace {

constexpr int64_t vocabulary = 51865;
constexpr int64_t embed = 384; // a real small model's cache width
constexpr int64_t length = 224;
constexpr int64_t frames = 1500;

std::shared_ptr<platform::MLMultiArray> fixedLogits() {
    static const auto logits = [] {
        auto array = vantor::makeMultiArray({1, 1, vocabulary}, platform::MLMultiArrayDataType::float16, platform::Float16{0});
        std::mt19937 generator(11);
        std::normal_distribution<float> score(0.0f, 2.0f);
        auto* data = array->data<platform::Float16>();
        for (int64_t i = 0; i < vocabulary; ++i) data[i] = static_cast<platform::Float16>(score(generator));
        data[300] = static_cast<platform::Float16>(14.0f);
        return array;
    }();
    return logits;
}

// Answers every step with a copy of the fixed logits and constant cache updates.
class InstantDecoder : public auralex::TextDecoder {
public:
    InstantDecoder() {
        keys_ = vantor::makeMultiArray({1, embed, 1, 1}, platform::MLMultiArrayDataType::float16, platform::Float16{1});
        alignment_ = vantor::makeMultiArray({1, frames}, platform::MLMultiArrayDataType::float16, platform::Float16{0});
    }
    std::optional<int64_t> logitsSize() const override { return vocabulary; }
    std::optional<int64_t> kvCacheEmbedDim() const override { return embed; }
    std::optional<int64_t> kvCacheMaxSequenceLength() const override { return length; }
    std::optional<int64_t> encoderOutputDim() const override { return frames; }
    std::shared_ptr<auralex::TextDecoderOutputType> predictLogits(const auralex::TextDecoderInputType&, std::stop_token) override {
        auto output = std::make_shared<auralex::TextDecoderMLMultiArrayOutputType>();
        output->logits = std::make_shared<platform::MLMultiArray>(std::vector<int64_t>{1, 1, vocabulary},
                                                                  platform::MLMultiArrayDataType::float16);
        std::memcpy(output->logits->dataPointer(), fixedLogits()->dataPointer(), vocabulary * sizeof(platform::Float16));
        output->cache = auralex::DecodingCache{keys_, keys_, alignment_};
        return output;
    }

private:
    std::shared_ptr<platform::MLMultiArray> keys_, alignment_;
};

std::shared_ptr<const auralex::WhisperTokenizer> tokenizer() {
    const std::filesystem::path folder = testsupport::testModelsDir() / "engine-decoding" / "scripted";
    static const auto made = std::make_shared<auralex::WhisperTokenizerWrapper>(auralex::BPETokenizer::load(folder), folder);
    return made;
}

void BM_DecoderLoopPerToken(benchmark::State& state) {
    auto decoder = std::make_shared<InstantDecoder>();
    decoder->setTokenizer(tokenizer());
    decoder->setModelMultilingual(true);
    auralex::DecodingOptions options;
    options.suppressBlank = true;
    options.supressTokens = {220, 50362};
    options.compressionRatioThreshold = std::nullopt;
    const auto encoder = std::make_shared<auralex::MultiArrayOutput>(
        vantor::makeMultiArray({1, 4, 1, frames}, platform::MLMultiArrayDataType::float16, platform::Float16{0}));
    auto inputs = decoder->prepareDecoderInputs({50258});
    decoder->prefillDecoderInputs(inputs, options);
    const auralex::DecodingProgressCallback callback = [](const auralex::TranscriptionProgress&) { return std::optional<bool>(); };
    int64_t tokens = 0;
    for (auto _ : state) {
        inputs->reset(0, length);
        auralex::GreedyTokenSampler sampler(platform::Float16{0}, 50257, options);
        const auto result = decoder->decodeText(encoder, inputs, sampler, options, callback);
        tokens += static_cast<int64_t>(result.timings->totalDecodingLoops);
        benchmark::DoNotOptimize(result.tokens.data());
    }
    decoder->waitForProgressReports();
    state.SetItemsProcessed(tokens);
}

// One plain argmax over the same half-precision logits, the way a straightforward loop does it.
void BM_PlainArgMax(benchmark::State& state) {
    const auto logits = fixedLogits();
    const auto* data = logits->data<platform::Float16>();
    for (auto _ : state) {
        int64_t best = 0;
        for (int64_t i = 1; i < vocabulary; ++i)
            if (data[i] > data[best]) best = i;
        benchmark::DoNotOptimize(best);
    }
    state.SetItemsProcessed(state.iterations());
}

// The same argmax through the decoder's own half-to-float table, the fastest argmax at hand here.
void BM_TableArgMax(benchmark::State& state) {
    const auto logits = fixedLogits();
    const auto* data = logits->data<platform::Float16>();
    for (auto _ : state) benchmark::DoNotOptimize(auralex::half::argMax(data, vocabulary));
    state.SetItemsProcessed(state.iterations());
}

} // namespace

BENCHMARK(BM_DecoderLoopPerToken)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainArgMax)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TableArgMax)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
