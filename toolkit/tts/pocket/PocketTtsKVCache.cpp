/*
 * Builds and fills the KV cache that the speech model reads before it generates audio.
 * prefillChunk is the main path: it takes the voice from a stored snapshot or by running the
 * conditioning model over the voice prompt, then runs the text rows from embedTextTokens on top.
 * Each conditioning step consumes one row of 1024 values and replaces the cache and position
 * arrays of every layer, so the order of rows is the order of positions. Voice must come before
 * text.
 */
#include <algorithm>
#include <cstring>

#include "platform/ml/MLDictionaryFeatureProvider.h"
#include "platform/ml/MLModel.h"
#include "platform/ml/MLMultiArray.h"
#include "toolkit/shared/text/AppLogger.h"
#include "toolkit/tts/pocket/PocketTTSError.h"
#include "toolkit/tts/pocket/PocketTtsConstants.h"
#include "toolkit/tts/pocket/PocketTtsSynthesizer.h"

namespace sonexa {

namespace {

using platform::MLMultiArray;
using platform::MLMultiArrayDataType;
constexpr std::int64_t capacity = PocketTtsConstants::kvCacheCapacity;
// Distance in floats between the two halves of a layer's cache, whose first dimension is 2. Each
// position takes 16 * 64 = 1024 floats in each half.
constexpr std::int64_t halfElements = capacity * 16 * 64;

const AppLogger& kvCacheLogger() {
    static const AppLogger instance("PocketTtsSynthesizer");
    return instance;
}

PocketTtsSynthesizer::Array floatArray(std::vector<std::int64_t> shape) {
    return std::make_shared<MLMultiArray>(std::move(shape), MLMultiArrayDataType::float32);
}

PocketTtsSynthesizer::Array zeroCache() {
    auto cache = floatArray({2, 1, capacity, 16, 64});
    // Zeroed explicitly because loadVoiceSnapshot fills only the leading positions and leaves the
    // rest as they are here.
    std::memset(cache->dataPointer(), 0, static_cast<std::size_t>(cache->count()) * 4);
    return cache;
}

PocketTtsSynthesizer::Array position(float value) {
    auto array = floatArray({1});
    array->data<float>()[0] = value;
    return array;
}

// Copies the first 1024 values and ignores any beyond them, which lets prefillVoice pass the whole
// remainder of the prompt. The caller must make sure that many are there.
PocketTtsSynthesizer::Array conditioningOf(std::span<const float> values) {
    auto array = floatArray({1, 1, PocketTtsConstants::modelDim});
    std::memcpy(array->dataPointer(), values.data(), PocketTtsConstants::modelDim * 4);
    return array;
}

// Every conditioning step writes one position; the cache has no room past its capacity, where the model
// would silently drop or overwrite what it holds.
void requireRoom(const PocketTtsSynthesizer::KVCacheState& state, std::int64_t steps, const char* what) {
    // A state without layers has no position to read; filledPositions would throw on it.
    if (state.positions.empty()) return;
    const auto filled = PocketTtsSynthesizer::filledPositions(state);
    // Filling the cache exactly to capacity is allowed. With 130 positions filled and 20 steps to
    // go, the sum 150 passes if the capacity is 150 and fails if it is 149.
    if (filled + steps > capacity)
        throw PocketTTSError::processingFailed(std::string(what) + " needs positions " + std::to_string(filled) + " to " +
                                               std::to_string(filled + steps) + ", past the cache capacity " +
                                               std::to_string(capacity));
}

} // namespace

// Reads layer 0 only, on the rule that all layers advance together. Throws std::out_of_range if
// the state has no layers.
std::int64_t PocketTtsSynthesizer::filledPositions(const KVCacheState& state) {
    return static_cast<std::int64_t>(state.positions.at(0)->value(0));
}

// Each layer gets arrays of its own; none are shared between layers.
PocketTtsSynthesizer::KVCacheState PocketTtsSynthesizer::makeEmptyKVCache(std::size_t layerCount) {
    KVCacheState state;
    for (std::size_t i = 0; i < layerCount; ++i) {
        state.caches.push_back(zeroCache());
        state.positions.push_back(position(0.0f));
    }
    return state;
}

PocketTtsSynthesizer::Array PocketTtsSynthesizer::copyMultiArray(const MLMultiArray& array) {
    auto copy = std::make_shared<MLMultiArray>(array.shape(), array.dataType());
    array.copyElementsTo(copy->dataPointer(), array.dataType());
    return copy;
}

// Copies the array contents, not just the shared pointers, so that the copy and the source have no
// storage in common. Element types are kept.
PocketTtsSynthesizer::KVCacheState PocketTtsSynthesizer::copyKVCacheState(const KVCacheState& state) {
    KVCacheState copy;
    for (const auto& cache : state.caches) copy.caches.push_back(copyMultiArray(*cache));
    for (const auto& entry : state.positions) copy.positions.push_back(copyMultiArray(*entry));
    return copy;
}

// Spreads a compact snapshot, which stores just seqLen positions per half, over full-capacity
// arrays. Everything is validated against the model first, since the copies below trust these
// sizes.
PocketTtsSynthesizer::KVCacheState PocketTtsSynthesizer::loadVoiceSnapshot(const PocketTtsVoiceCacheSnapshot& snapshot,
                                                                           std::size_t layerCount) {
    if (snapshot.layers.size() != layerCount)
        throw PocketTTSError::processingFailed("voice snapshot layer count " + std::to_string(snapshot.layers.size()) +
                                               " != model layer count " + std::to_string(layerCount));
    const auto seqLen = snapshot.cacheSeqLen;
    if (seqLen > capacity)
        throw PocketTTSError::processingFailed("voice snapshot seqLen " + std::to_string(seqLen) +
                                               " exceeds model capacity " + std::to_string(capacity));
    if (seqLen < 0) throw PocketTTSError::processingFailed("voice snapshot seqLen " + std::to_string(seqLen) + " is negative");
    KVCacheState state;
    // Safe to convert only after the range checks above: a negative length would become a huge
    // unsigned size. For seqLen 125, `half` is 128000 and each layer must hold 256000 floats.
    const auto half = static_cast<std::size_t>(seqLen * 1024);
    for (std::size_t i = 0; i < snapshot.layers.size(); ++i) {
        const auto& layer = snapshot.layers[i];
        if (layer.cache.size() != half * 2)
            throw PocketTTSError::processingFailed("voice snapshot layer " + std::to_string(i) + " has " +
                                                   std::to_string(layer.cache.size()) + " floats, expected " +
                                                   std::to_string(half * 2));
        auto cache = zeroCache();
        auto* data = cache->data<float>();
        std::memcpy(data, layer.cache.data(), half * 4);
        // The second half starts right after the first in the snapshot, but at halfElements in the
        // cache. Writing it at `half` would place it among the unused positions of the first half.
        std::memcpy(data + halfElements, layer.cache.data() + half, half * 4);
        state.caches.push_back(std::move(cache));
        // The position comes from the layer's own offset, not from seqLen.
        state.positions.push_back(position(static_cast<float>(layer.offset)));
    }
    return state;
}

// Runs one position through the conditioning model. It does not check for free room itself, so
// callers go through requireRoom first. After an exception some layers may already be replaced,
// and the state should be dropped.
void PocketTtsSynthesizer::runCondStep(const Array& conditioning, KVCacheState& state, const platform::MLModel& condModel,
                                       const PocketTtsLayerKeys& keys) {
    std::map<std::string, Array> inputs{{"conditioning", conditioning}};
    for (std::size_t i = 0; i < keys.cacheKeys.size(); ++i) {
        inputs["cache" + std::to_string(i)] = state.caches.at(i);
        inputs["position" + std::to_string(i)] = state.positions.at(i);
    }
    const auto outputs = condModel.prediction(platform::MLDictionaryFeatureProvider(inputs));
    for (std::size_t i = 0; i < keys.cacheKeys.size(); ++i) {
        const auto cache = outputs->featureValue(keys.cacheKeys[i]);
        if (!cache || !cache->multiArrayValue())
            throw PocketTTSError::processingFailed("Missing cond_step cache output: " + keys.cacheKeys[i]);
        const auto next = outputs->featureValue(keys.positionKeys[i]);
        if (!next || !next->multiArrayValue())
            throw PocketTTSError::processingFailed("Missing cond_step position output: " + keys.positionKeys[i]);
        state.caches[i] = cache->multiArrayValue();
        state.positions[i] = next->multiArrayValue();
    }
}

// The prompt is a flat run of frames, 1024 values each: 3 frames need 3072 values, and frame 2
// starts at value 2048. A length of zero or less returns the state unchanged.
PocketTtsSynthesizer::KVCacheState PocketTtsSynthesizer::prefillVoice(KVCacheState state, std::span<const float> audioPrompt,
                                                                      std::int64_t promptLength,
                                                                      const platform::MLModel& condModel,
                                                                      const PocketTtsLayerKeys& keys) {
    if (promptLength <= 0) return state;
    const auto needed = static_cast<std::size_t>(promptLength) * PocketTtsConstants::modelDim;
    if (audioPrompt.size() < needed)
        throw PocketTTSError::processingFailed("voice prompt holds " + std::to_string(audioPrompt.size()) +
                                               " values, expected " + std::to_string(needed));
    requireRoom(state, promptLength, "voice prompt");
    for (std::int64_t f = 0; f < promptLength; ++f)
        runCondStep(conditioningOf(audioPrompt.subspan(static_cast<std::size_t>(f) * PocketTtsConstants::modelDim)), state,
                    condModel, keys);
    return state;
}

PocketTtsSynthesizer::KVCacheState PocketTtsSynthesizer::prefillText(KVCacheState state,
                                                                     const std::vector<std::span<const float>>& rows,
                                                                     const platform::MLModel& condModel,
                                                                     const PocketTtsLayerKeys& keys) {
    if (rows.empty()) return state;
    // Room for all rows is checked up front, so text that is too long fails before any prediction
    // is spent on it.
    requireRoom(state, static_cast<std::int64_t>(rows.size()), "text");
    // conditioningOf reads modelDim values from each row, so embeddingDim must not be smaller than
    // modelDim.
    for (const auto& row : rows) runCondStep(conditioningOf(row), state, condModel, keys);
    return state;
}

PocketTtsSynthesizer::KVCacheState PocketTtsSynthesizer::prefillChunk(const PocketTtsVoiceData& voice,
                                                                      const std::vector<std::span<const float>>& rows,
                                                                      const platform::MLModel& condModel,
                                                                      const PocketTtsLayerKeys& keys) {
    const auto layers = keys.cacheKeys.size();
    // A snapshot takes precedence over the audio prompt and needs no model runs; the prompt costs
    // one prediction per frame.
    KVCacheState state = voice.cacheSnapshot
                             ? loadVoiceSnapshot(*voice.cacheSnapshot, layers)
                             : prefillVoice(makeEmptyKVCache(layers), voice.audioPrompt, voice.promptLength, condModel, keys);
    state = prefillText(std::move(state), rows, condModel, keys);
    kvCacheLogger().info("KV cache prefilled to position " + std::to_string(filledPositions(state)));
    return state;
}

// The rows are views into the bundle's table, not copies, so the bundle must outlive them and its
// table must not be resized meanwhile.
std::vector<std::span<const float>> PocketTtsSynthesizer::embedTextTokens(const std::vector<std::int32_t>& ids,
                                                                          const PocketTtsConstantsBundle& bundle) {
    const auto width = static_cast<std::size_t>(PocketTtsConstants::embeddingDim);
    // Integer division: an incomplete row at the end of the table is not counted and cannot be
    // reached.
    const auto vocabulary = static_cast<std::int64_t>(bundle.textEmbedTable.size() / width);
    // Without this check the clamp below would get an upper bound of -1, under its lower bound of
    // 0, which is undefined behavior.
    if (vocabulary == 0 && !ids.empty()) throw PocketTTSError::processingFailed("text embedding table is empty");
    std::vector<std::span<const float>> rows;
    rows.reserve(ids.size());
    const std::span<const float> table(bundle.textEmbedTable);
    for (const auto id : ids) {
        std::int64_t row = id;
        if (row < 0 || row >= vocabulary) {
            kvCacheLogger().warning("Token ID " + std::to_string(id) + " out of range [0, " + std::to_string(vocabulary) +
                             "), clamping");
            // An unknown id still yields a row, so there is one per token. With 4000 rows, -1
            // becomes 0 and 4000 becomes 3999.
            row = std::clamp<std::int64_t>(row, 0, vocabulary - 1);
        }
        rows.push_back(table.subspan(static_cast<std::size_t>(row) * width, width));
    }
    return rows;
}

// Builds the one-dimensional "bos_emb" input of runFlowLMStep. Values past the first 32 are
// ignored; fewer throw, because the copy would read beyond the vector.
PocketTtsSynthesizer::Array PocketTtsSynthesizer::makeBosEmbedding(const std::vector<float>& bosEmbedding) {
    if (bosEmbedding.size() < static_cast<std::size_t>(PocketTtsConstants::latentDim))
        throw PocketTTSError::processingFailed("BOS embedding holds " + std::to_string(bosEmbedding.size()) +
                                               " values, expected 32");
    auto array = floatArray({PocketTtsConstants::latentDim});
    std::memcpy(array->dataPointer(), bosEmbedding.data(), PocketTtsConstants::latentDim * 4);
    return array;
}

} // namespace sonexa
