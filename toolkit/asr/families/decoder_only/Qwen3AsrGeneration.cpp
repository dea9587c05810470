// Greedy generation over the stateful decoder: one prefill call for the whole prompt, then one call
// per token, all in one key/value cache of 512 positions.
#include <algorithm>
#include <chrono>
#include <cstring>

#include "platform/dsp/VectorOps.h"
#include "platform/ml/MLDictionaryFeatureProvider.h"
#include "platform/ml/MLState.h"
#include "toolkit/asr/families/decoder_only/DecoderOnlyLog.h"
#include "toolkit/asr/families/decoder_only/Qwen3AsrError.h"
#include "toolkit/asr/families/decoder_only/Qwen3AsrManager.h"

namespace sonexa {

namespace {

constexpr std::string_view kGenerationCategory = "Qwen3AsrManager";
// Written into the mask columns a row must not attend to; permitted columns hold zero.
constexpr float kMasked = -1e9f;

using Array = std::shared_ptr<platform::MLMultiArray>;

Array makeFloatArray(std::vector<int64_t> shape) {
    return std::make_shared<platform::MLMultiArray>(std::move(shape), platform::MLMultiArrayDataType::float32);
}

// The id of the largest of the first 151936 scores; the lowest index among equal largest values.
int64_t largestLogit(const platform::MLMultiArray& logits) {
    const auto vocabulary = static_cast<std::size_t>(Qwen3AsrConfig::vocabSize);
    // Checked first because the fast path below reads through a raw pointer; a shorter output
    // throws instead of being read past its end.
    if (static_cast<std::size_t>(logits.count()) < vocabulary)
        throw Qwen3AsrError::decoderFailed("Logits hold " + std::to_string(logits.count()) + " values, expected " +
                                           std::to_string(vocabulary));
    // Contiguous float32 scores are searched in place. Other types or strided layouts are first
    // copied value by value into a plain float buffer.
    if (logits.dataType() == platform::MLMultiArrayDataType::float32 && logits.isContiguous())
        return static_cast<int64_t>(platform::dsp::maxvi(logits.data<float>(), vocabulary).index);
    std::vector<float> scores(vocabulary);
    for (std::size_t i = 0; i < vocabulary; ++i) scores[i] = static_cast<float>(logits.value(static_cast<int64_t>(i)));
    return static_cast<int64_t>(platform::dsp::maxvi(scores.data(), vocabulary).index);
}

// Either of two ids ends generation, and one of them, 151645, is also the id that closes each turn
// of the prompt.
bool isStop(int64_t id) { return Qwen3AsrConfig::eosTokenIds.count(id) > 0; }

} // namespace

// Packs the rows one after another, so row 2 starts at float 2 * 1024 = 2048. Rows beyond length
// are ignored, and a missing or short row leaves its part of the array unwritten.
Array Qwen3AsrManager::makeHiddenStatesArray(const std::vector<std::vector<float>>& rows, int64_t length) {
    const auto width = static_cast<std::size_t>(Qwen3AsrConfig::hiddenSize);
    auto array = makeFloatArray({1, length, Qwen3AsrConfig::hiddenSize});
    float* data = array->data<float>();
    for (int64_t r = 0; r < length && r < static_cast<int64_t>(rows.size()); ++r) {
        const auto& row = rows[static_cast<std::size_t>(r)];
        std::copy_n(row.begin(), std::min(width, row.size()), data + static_cast<std::size_t>(r) * width);
    }
    return array;
}

// Takes values already laid out as 128 per position, so a prompt of 20 positions copies 20 * 128 =
// 2560 floats. The smaller of the two sizes limits the copy, which keeps it inside both buffers.
Array Qwen3AsrManager::makePositionArray(const std::vector<float>& values, int64_t length) {
    auto array = makeFloatArray({1, length, Qwen3AsrConfig::headDim});
    const auto count = std::min<std::size_t>(values.size(), static_cast<std::size_t>(length * Qwen3AsrConfig::headDim));
    std::copy_n(values.begin(), count, array->data<float>());
    return array;
}

// Masks each position's later positions. With length 3, row 0 masks columns 1 and 2, row 1 masks
// column 2 and row 2 masks none. Only masked cells are written, so the method counts on a new
// array holding zeros.
Array Qwen3AsrManager::makeCausalMask(int64_t length) {
    auto array = makeFloatArray({1, 1, length, length});
    float* data = array->data<float>();
    for (int64_t row = 0; row < length; ++row)
        for (int64_t column = row + 1; column < length; ++column) data[row * length + column] = kMasked;
    return array;
}

// A single new token may attend to every cached position and to itself, so nothing is masked and
// only the width matters. It too relies on a new array being zero.
Array Qwen3AsrManager::makeStepMask(int64_t positions) { return makeFloatArray({1, 1, 1, positions}); }

// One decoder call. The state carries the key/value cache from call to call, so calls sharing a
// state must follow position order. The returned array is the caller's source for the next token.
Array Qwen3AsrManager::runDecoderStep(const platform::MLModel& decoder, platform::MLState& state, Array hidden,
                                      Array cosines, Array sines, Array mask) {
    const platform::MLDictionaryFeatureProvider input(std::map<std::string, Array>{
        {"hidden_states", std::move(hidden)},
        {"position_cos", std::move(cosines)},
        {"position_sin", std::move(sines)},
        {"attention_mask", std::move(mask)},
    });
    const auto output = decoder.prediction(input, state);
    const auto logits = output->featureValue("logits");
    if (!logits || !logits->multiArrayValue()) throw Qwen3AsrError::decoderFailed("Missing logits from stateful decoder");
    return logits->multiArrayValue();
}

// Returns the new token ids without the stop token. Expects one embedding row per prompt position,
// and works in two phases: the prefill yields the first token, then each loop step feeds the
// latest token back to get the next.
std::vector<int64_t> Qwen3AsrManager::generate(const std::vector<std::vector<float>>& promptEmbeddings,
                                               int64_t promptLength, int64_t maxNewTokens,
                                               const platform::MLModel& decoder, const EmbeddingWeights& weights) const {
    const int64_t capacity = Qwen3AsrConfig::maxCacheLength;
    if (promptLength < 1) throw Qwen3AsrError::generationFailed("Empty prompt");
    // A prompt of exactly 512 is refused as well, because it would leave no position for a new
    // token.
    if (promptLength >= capacity)
        throw Qwen3AsrError::generationFailed("Prompt length " + std::to_string(promptLength) +
                                              " exceeds cache capacity " + std::to_string(capacity));
    // A request for no new tokens is answered with none, without a decoder call.
    if (maxNewTokens <= 0) return {};
    // A prompt of 500 with 100 tokens requested gives min(12, 100) = 12.
    const int64_t budget = std::min(capacity - promptLength, maxNewTokens);
    // A fresh state for each call, so nothing cached for an earlier recording reaches this one.
    const auto state = decoder.makeState();

    const auto prefillStart = std::chrono::steady_clock::now();
    const auto [cosines, sines] = rope_.cosSin(0, promptLength);
    const auto prefillLogits =
        runDecoderStep(decoder, *state, makeHiddenStatesArray(promptEmbeddings, promptLength),
                       makePositionArray(cosines, promptLength), makePositionArray(sines, promptLength),
                       makeCausalMask(promptLength));

    // The step inputs are made once and overwritten for every token.
    auto stepHidden = makeFloatArray({1, 1, Qwen3AsrConfig::hiddenSize});
    auto stepCos = makeFloatArray({1, 1, Qwen3AsrConfig::headDim});
    auto stepSin = makeFloatArray({1, 1, Qwen3AsrConfig::headDim});

    std::vector<int64_t> generated;
    const int64_t first = largestLogit(*prefillLogits);
    if (!isStop(first)) generated.push_back(first);
    const double prefillSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - prefillStart).count();
    decoderonly::log(platform::LogLevel::debug, kGenerationCategory,
                     decoderonly::format("Prefill: %.3fs for %ld tokens", prefillSeconds, static_cast<long>(promptLength)));
    // Must precede the decode phase, which reads generated.back() and divides by the number of
    // tokens.
    if (generated.empty()) return generated;

    const auto decodeStart = std::chrono::steady_clock::now();
    int64_t position = promptLength;
    // The prefill already produced one token, hence budget - 1. For a prompt of 500 and a budget
    // of 12, at most 11 steps run, at positions 500 to 510, so the cache stays within 512.
    for (int64_t step = 0; step < budget - 1; ++step) {
        // Only the newest token is fed in; the earlier ones are already in the state.
        weights.embedding(generated.back(), stepHidden->data<float>());
        rope_.fill(position, stepCos->data<float>(), stepSin->data<float>());
        // Before the increment, position is the new token's zero-based index; after it, it is the
        // number of positions the mask must span. After a prompt of 20, the first step uses rotary
        // position 20 and a mask 21 wide.
        ++position;
        const auto logits = runDecoderStep(decoder, *state, stepHidden, stepCos, stepSin, makeStepMask(position));
        const int64_t next = largestLogit(*logits);
        if (isStop(next)) break;
        generated.push_back(next);
    }
    const double decodeSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - decodeStart).count();
    decoderonly::log(platform::LogLevel::debug, kGenerationCategory,
                     decoderonly::format("Decode: %.3fs for %ld tokens (%.1fms/tok)", decodeSeconds,
                                         static_cast<long>(generated.size()),
                                         decodeSeconds / static_cast<double>(generated.size()) * 1000.0));
    return generated;
}

} // namespace sonexa
