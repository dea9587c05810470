#pragma once

#include <memory>
#include <optional>
#include <string>

#include "toolkit/tts/pocket/PocketTtsFrameStream.h"
#include "toolkit/tts/pocket/PocketTtsModelStore.h"
#include "toolkit/tts/pocket/PocketTtsSynthesizer.h"

namespace sonexa {

// What one utterance or session speaks with, taken from the store once: models, names, constants,
// the BOS input, and the Mimi state and random generator that run on across all its chunks.
// Thread rule: owned by one producer thread.
struct PocketTtsFrameGenerator {
    std::shared_ptr<const PocketTtsConstantsBundle> constants;
    PocketTtsModelStore::Model condModel, stepModel, flowModel, mimiModel;
    PocketTtsLayerKeys condKeys, stepKeys;
    PocketTtsMimiKeys mimiKeys;
    PocketTtsSynthesizer::MimiState mimiState;
    PocketTtsSynthesizer::Array bosEmb;
    SeededRNG rng{0};
    float temperature = 0.0f;

    // Takes everything from the store in the order its checks name the first missing item; a null
    // store is the missing-context error.
    static PocketTtsFrameGenerator from(const std::shared_ptr<PocketTtsModelStore>& store, float temperature,
                                        std::optional<std::uint64_t> seed);

    // Speaks one chunk from a cache already holding voice and text; frames go to the producer.
    // `label` starts the log lines ("Stream chunk 1", "Session chunk 0").
    void runChunk(PocketTtsSynthesizer::KVCacheState cache, const std::string& rawChunk, int extraFrames, int chunkIndex,
                  int chunkCount, std::optional<int> utteranceIndex, const std::string& label,
                  const PocketTtsFrameStream::Producer& producer);
};

} // namespace sonexa
