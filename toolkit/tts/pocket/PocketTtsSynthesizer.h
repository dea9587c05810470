#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "toolkit/tts/pocket/PocketTtsConstantsLoader.h"
#include "toolkit/tts/pocket/PocketTtsFrameStream.h"
#include "toolkit/tts/pocket/PocketTtsLayerKeys.h"
#include "toolkit/tts/pocket/PocketTtsMimiKeys.h"
#include "toolkit/tts/pocket/PocketTtsVoiceData.h"
#include "toolkit/tts/pocket/SeededRNG.h"

namespace platform {
class MLModel;
class MLMultiArray;
} // namespace platform

namespace sonexa {

class PocketTtsModelStore;
class PocketTtsSession;

// The frame steps of PocketTTS: the transformer's key/value cache filled with voice and text through
// "cond_step", one "flowlm_step" per frame, the latent drawn by flow matching through "flow_decoder",
// and 1920 samples per latent from the stateful "mimi_decoder". Model failures pass unchanged; missing
// outputs and bad input are PocketTTSError::processingFailed.
// Thread rule: stateless functions; a state (cache, Mimi state, generator) belongs to one loop, models
// are shared read-only.
class PocketTtsSynthesizer {
public:
    using Array = std::shared_ptr<platform::MLMultiArray>;
    using AudioFrame = PocketTtsAudioFrame;
    using Store = std::shared_ptr<PocketTtsModelStore>;

    struct SynthesisResult {
        std::string audio; // a complete WAV file
        std::vector<float> samples;
        int frameCount = 0;
        std::optional<int> eosStep; // never set
    };

    // Whole utterances and frame streams over the store's loaded pack. A null store fails with
    // processingFailed "PocketTtsSynthesizer requires a model store context."; no seed means a fresh
    // random one. Cancelling or dropping a stream ends it without error.
    static SynthesisResult synthesize(const Store& store, const std::string& text, const std::string& voice,
                                      float temperature, std::optional<std::uint64_t> seed, bool postProcess);
    static SynthesisResult synthesizeWithVoiceData(const Store& store, const std::string& text,
                                                   const PocketTtsVoiceData& voiceData, float temperature,
                                                   std::optional<std::uint64_t> seed, bool postProcess);
    static std::unique_ptr<PocketTtsFrameStream> stream(const Store& store, const std::string& text,
                                                        const std::string& voice, float temperature,
                                                        std::optional<std::uint64_t> seed);
    static std::unique_ptr<PocketTtsFrameStream> streamWithVoiceData(const Store& store, const std::string& text,
                                                                     const PocketTtsVoiceData& voiceData,
                                                                     float temperature, std::optional<std::uint64_t> seed);
    // A running session whose voice is already in its cache; it waits for text.
    static std::shared_ptr<PocketTtsSession> makeSession(const Store& store, const PocketTtsVoiceData& voiceData,
                                                         std::optional<std::uint64_t> seed, float temperature);
    // The frames a chunk yields: through step eosStep + framesAfterEos - 1, or its budget.
    static bool chunkEnds(int step, std::optional<int> eosStep, int framesAfterEos);

    struct KVCacheState {
        std::vector<Array> caches;    // per layer [2, 1, 512, 16, 64]
        std::vector<Array> positions; // per layer [1], filled positions as a float
    };

    struct MimiState {
        std::map<std::string, Array> tensors;
    };

    struct FlowLMStepResult {
        Array transformerOut;
        float eosLogit = 0.0f;
    };

    // Key/value cache and conditioning.
    static KVCacheState makeEmptyKVCache(std::size_t layerCount);
    static KVCacheState copyKVCacheState(const KVCacheState& state);
    static Array copyMultiArray(const platform::MLMultiArray& array);
    static KVCacheState loadVoiceSnapshot(const PocketTtsVoiceCacheSnapshot& snapshot, std::size_t layerCount);
    static void runCondStep(const Array& conditioning, KVCacheState& state, const platform::MLModel& condModel,
                            const PocketTtsLayerKeys& keys);
    static KVCacheState prefillVoice(KVCacheState state, std::span<const float> audioPrompt, std::int64_t promptLength,
                                     const platform::MLModel& condModel, const PocketTtsLayerKeys& keys);
    static KVCacheState prefillText(KVCacheState state, const std::vector<std::span<const float>>& rows,
                                    const platform::MLModel& condModel, const PocketTtsLayerKeys& keys);
    static KVCacheState prefillChunk(const PocketTtsVoiceData& voice, const std::vector<std::span<const float>>& rows,
                                     const platform::MLModel& condModel, const PocketTtsLayerKeys& keys);
    // Rows point into the bundle's table; ids outside it are clamped with a warning.
    static std::vector<std::span<const float>> embedTextTokens(const std::vector<std::int32_t>& ids,
                                                               const PocketTtsConstantsBundle& bundle);
    static Array makeBosEmbedding(const std::vector<float>& bosEmbedding);
    // The filled positions of layer 0.
    static std::int64_t filledPositions(const KVCacheState& state);

    // Flow decoding.
    static FlowLMStepResult runFlowLMStep(const Array& sequence, const Array& bosEmb, KVCacheState& state,
                                          const platform::MLModel& stepModel, const PocketTtsLayerKeys& keys);
    static Array makeStartSequence();
    static Array makeLatentSequence(std::span<const float> latent);
    static std::vector<float> sampleLatent(const Array& transformerOut, int steps, const platform::MLModel& flowModel,
                                           SeededRNG& rng, float temperature);
    static std::vector<float> runFlowDecoder(const Array& condition, std::span<const float> latent,
                                             const platform::MLModel& flowModel, float s, float t);
    static Array makeFlowCondition(const platform::MLMultiArray& transformerOut);
    // The Gaussian start noise of one latent: 32 values of variance `temperature`.
    static std::vector<float> latentNoise(SeededRNG& rng, float temperature);

    // Mimi decoding.
    static MimiState loadMimiInitialState(const std::filesystem::path& languageDirectory,
                                          const std::map<std::string, std::vector<std::int64_t>>& stateShapes);
    static std::vector<float> runMimiDecoder(std::span<const float> latent, MimiState& state,
                                             const platform::MLModel& mimiModel, const std::string& audioOutput,
                                             const std::vector<PocketTtsMimiKeys::StatePair>& stateMapping);
};

} // namespace sonexa
