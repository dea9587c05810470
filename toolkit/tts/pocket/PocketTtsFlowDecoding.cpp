/*
 * Computes one 32-value latent from one step of the language model. runFlowLMStep feeds a sequence
 * frame and the KV cache to the model and returns the transformer output with the EOS logit;
 * sampleLatent then starts from random noise and moves it along the velocities runFlowDecoder
 * predicts under that output. The KV cache and the random generator carry over between calls and
 * are changed in place, so the same seed gives the same noise only when the calls keep their
 * order.
 */
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "platform/ml/MLDictionaryFeatureProvider.h"
#include "platform/ml/MLModel.h"
#include "platform/ml/MLMultiArray.h"
#include "toolkit/tts/pocket/PocketTTSError.h"
#include "toolkit/tts/pocket/PocketTtsConstants.h"
#include "toolkit/tts/pocket/PocketTtsSynthesizer.h"

namespace sonexa {

namespace {

using platform::MLMultiArray;
using platform::MLMultiArrayDataType;
constexpr int latentDim = PocketTtsConstants::latentDim;

PocketTtsSynthesizer::Array floats(std::vector<std::int64_t> shape) {
    return std::make_shared<MLMultiArray>(std::move(shape), MLMultiArrayDataType::float32);
}

PocketTtsSynthesizer::Array scalar(float value) {
    auto array = floats({1, 1});
    array->data<float>()[0] = value;
    return array;
}

// The first `count` values of an output in row-major order, converted from whatever type it holds.
std::vector<float> leadingValues(const MLMultiArray& array, std::size_t count) {
    // The buffer must hold the whole output because copyElementsTo writes every element; the cut
    // to `count` comes after. A shorter output would be padded with zeros, so callers check the
    // element count first.
    std::vector<float> all(static_cast<std::size_t>(array.count()));
    array.copyElementsTo(all.data(), MLMultiArrayDataType::float32);
    all.resize(count, 0.0f);
    return all;
}

} // namespace

// Advances `state` by swapping in the arrays the model returns. positionKeys must be at least as
// long as cacheKeys, since one index walks both.
PocketTtsSynthesizer::FlowLMStepResult PocketTtsSynthesizer::runFlowLMStep(const Array& sequence, const Array& bosEmb,
                                                                           KVCacheState& state,
                                                                           const platform::MLModel& stepModel,
                                                                           const PocketTtsLayerKeys& keys) {
    // Checked before the prediction because both optionals are dereferenced below; a throw here
    // leaves the cache as it was.
    if (!keys.transformerOut || !keys.eosLogit)
        throw PocketTTSError::processingFailed("flowlm_step layer keys missing transformer/eos outputs");
    // Input names are fixed and numbered by layer ("cache0", "position0"), while output names vary
    // by model and come from `keys`. A state with fewer layers than `keys` throws from at() before
    // the model runs.
    std::map<std::string, Array> inputs{{"sequence", sequence}, {"bos_emb", bosEmb}};
    for (std::size_t i = 0; i < keys.cacheKeys.size(); ++i) {
        inputs["cache" + std::to_string(i)] = state.caches.at(i);
        inputs["position" + std::to_string(i)] = state.positions.at(i);
    }
    const auto outputs = stepModel.prediction(platform::MLDictionaryFeatureProvider(inputs));
    const auto transformer = outputs->featureValue(*keys.transformerOut);
    if (!transformer || !transformer->multiArrayValue())
        throw PocketTTSError::processingFailed("Missing flowlm_step transformer output");
    const auto eos = outputs->featureValue(*keys.eosLogit);
    if (!eos || !eos->multiArrayValue() || eos->multiArrayValue()->count() < 1)
        throw PocketTTSError::processingFailed("Missing flowlm_step EOS logit");
    FlowLMStepResult result{transformer->multiArrayValue(), static_cast<float>(eos->multiArrayValue()->value(0))};
    // Layers are replaced one at a time, so a missing output at layer 2 throws with layers 0 and 1
    // already advanced. Discard the state after an exception.
    for (std::size_t i = 0; i < keys.cacheKeys.size(); ++i) {
        const auto cache = outputs->featureValue(keys.cacheKeys[i]);
        if (!cache || !cache->multiArrayValue())
            throw PocketTTSError::processingFailed("Missing flowlm_step cache output: " + keys.cacheKeys[i]);
        const auto next = outputs->featureValue(keys.positionKeys[i]);
        if (!next || !next->multiArrayValue())
            throw PocketTTSError::processingFailed("Missing flowlm_step position output: " + keys.positionKeys[i]);
        state.caches[i] = cache->multiArrayValue();
        state.positions[i] = next->multiArrayValue();
    }
    return result;
}

PocketTtsSynthesizer::Array PocketTtsSynthesizer::makeStartSequence() {
    auto array = floats({1, 1, latentDim});
    // A quiet NaN, given by its bits so that the pattern is fixed. Do not replace it with zeros:
    // those are ordinary numbers that a real latent could hold.
    const float nan = std::bit_cast<float>(0x7FC00000u);
    std::fill(array->data<float>(), array->data<float>() + latentDim, nan);
    return array;
}

// `latent` must hold at least latentDim values; the copy does not look at the span's length.
PocketTtsSynthesizer::Array PocketTtsSynthesizer::makeLatentSequence(std::span<const float> latent) {
    auto array = floats({1, 1, latentDim});
    std::memcpy(array->dataPointer(), latent.data(), latentDim * 4);
    return array;
}

// Flattens the output to shape {1, 1024} whatever its own shape was. Surplus values past the first
// 1024 are dropped, while fewer are an error.
PocketTtsSynthesizer::Array PocketTtsSynthesizer::makeFlowCondition(const MLMultiArray& transformerOut) {
    if (transformerOut.count() < PocketTtsConstants::modelDim)
        throw PocketTTSError::processingFailed("flowlm_step transformer output holds " + std::to_string(transformerOut.count()) +
                                               " values, expected 1024");
    auto array = floats({1, PocketTtsConstants::modelDim});
    const auto values = leadingValues(transformerOut, PocketTtsConstants::modelDim);
    std::memcpy(array->dataPointer(), values.data(), values.size() * 4);
    return array;
}

// Box-Muller with only the cosine half kept, so each value costs two draws. Scaling by the square
// root makes the temperature the variance: 0.25 gives a standard deviation of 0.5. At temperature
// 0 the result is all zeros, yet the generator still advances by the same number of draws.
std::vector<float> PocketTtsSynthesizer::latentNoise(SeededRNG& rng, float temperature) {
    constexpr std::uint32_t bound = (1u << 24) + 1;
    // The smallest positive float. It keeps log() finite when r1 is 0, where the radius comes out
    // near 14.4; added to any larger u1 it rounds away.
    const float epsilon = std::bit_cast<float>(0x00000001u);
    const float twoPi = std::bit_cast<float>(0x40C90FDAu);
    const float scale = std::sqrt(temperature);
    std::vector<float> noise(latentDim);
    for (int i = 0; i < latentDim; ++i) {
        // The draw order r1, then r2 is part of what a seed reproduces; swapping the two lines
        // changes every latent. Integers up to 2^24 convert to float exactly.
        const auto r1 = rng.nextBounded(bound);
        const auto r2 = rng.nextBounded(bound);
        const float u1 = static_cast<float>(r1) * 0x1p-24f + epsilon;
        const float u2 = static_cast<float>(r2) * 0x1p-24f;
        const float radius = std::sqrt(std::log(u1) * -2.0f);
        const float angle = std::cos(u2 * twoPi);
        noise[static_cast<std::size_t>(i)] = scale * (radius * angle);
    }
    return noise;
}

// Euler integration from time 0 to 1 in equal steps. With 4 steps h is 0.25 and the decoder sees
// (0, 0.25), (0.25, 0.5), (0.5, 0.75) and (0.75, 1). With zero or fewer steps the noise itself is
// returned, after the transformer output has still been checked.
std::vector<float> PocketTtsSynthesizer::sampleLatent(const Array& transformerOut, int steps, const platform::MLModel& flowModel,
                                                      SeededRNG& rng, float temperature) {
    auto x = latentNoise(rng, temperature);
    const auto condition = makeFlowCondition(*transformerOut);
    if (steps <= 0) return x;
    const float h = 1.0f / static_cast<float>(steps);
    for (int j = 0; j < steps; ++j) {
        // Both times are computed from the index instead of being summed up, so rounding errors do
        // not build up over many steps.
        const float s = h * static_cast<float>(j);
        const float t = h * static_cast<float>(j + 1);
        const auto v = runFlowDecoder(condition, x, flowModel, s, t);
        for (int i = 0; i < latentDim; ++i) {
            const float step = v[static_cast<std::size_t>(i)] * h;
            x[static_cast<std::size_t>(i)] = x[static_cast<std::size_t>(i)] + step;
        }
    }
    return x;
}

std::vector<float> PocketTtsSynthesizer::runFlowDecoder(const Array& condition, std::span<const float> latent,
                                                        const platform::MLModel& flowModel, float s, float t) {
    auto latentArray = floats({1, latentDim});
    std::memcpy(latentArray->dataPointer(), latent.data(), latentDim * 4);
    const std::map<std::string, Array> inputs{
        {"transformer_out", condition}, {"latent", latentArray}, {"s", scalar(s)}, {"t", scalar(t)}};
    const auto outputs = flowModel.prediction(platform::MLDictionaryFeatureProvider(inputs));
    const auto names = outputs->featureNames();
    std::shared_ptr<MLMultiArray> velocity;
    if (!names.empty()) {
        // The decoder's only output, whatever its name; with several, the one it declares first.
        const auto& declared = flowModel.modelDescription().outputDescriptionsByName;
        std::string name = *names.begin();
        // The declared name is used only if the model declares exactly one output and the
        // prediction really holds it; otherwise the first name in the result stands.
        if (declared.size() == 1 && names.contains(declared.begin()->first)) name = declared.begin()->first;
        if (const auto value = outputs->featureValue(name)) velocity = value->multiArrayValue();
    }
    // Rejecting short outputs here keeps leadingValues from padding the velocity with zeros.
    if (!velocity || velocity->count() < latentDim)
        throw PocketTTSError::processingFailed("Missing flow decoder velocity output");
    return leadingValues(*velocity, latentDim);
}

} // namespace sonexa
