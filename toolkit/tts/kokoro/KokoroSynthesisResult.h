#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "toolkit/shared/download/ModelNames.h"
#include "toolkit/tts/kokoro/TextChunk.h"

namespace sonexa::KokoroSynthesizer {

using Variant = ModelNames::TTS::Variant;

// The input_ids lengths of the two models for one synthesis (both the preferred one's when a
// variant is preferred). Thread rule: plain values, all of this file.
struct TokenCapacities {
    std::int64_t shortCapacity = 0;
    std::int64_t longCapacity = 0;
    std::int64_t capacity(Variant variant) const {
        return variant == Variant::fiveSecond ? shortCapacity : longCapacity;
    }
};

struct Diagnostics {
    // Bytes of the compiled model folder of every variant a chunk used.
    std::map<Variant, std::int64_t> variantFootprints;
    std::int64_t lexiconEntryCount = 0;
    std::int64_t lexiconEstimatedBytes = 0;
    std::int64_t audioSampleBytes = 0;
    std::int64_t outputWavBytes = 0;

    Diagnostics withAudioSizes(std::int64_t audioBytes, std::int64_t wavBytes) const {
        Diagnostics copy = *this;
        copy.audioSampleBytes = audioBytes;
        copy.outputWavBytes = wavBytes;
        return copy;
    }
};

struct ChunkInfo {
    std::int64_t index = 0;
    std::string text;
    std::int64_t wordCount = 0;
    std::vector<std::string> words;
    std::vector<std::string> atoms;
    std::int64_t pauseAfterMs = 0;
    // Token ids with both end zeros, never above the model's input length.
    std::int64_t tokenCount = 0;
    // 24 kHz, normalised and filtered like the whole output, speed-adjusted when the speed applies.
    std::vector<float> samples;
    Variant variant = Variant::fiveSecond;
};

struct SynthesisResult {
    // A complete 24 kHz 16-bit mono WAV file.
    std::string audio;
    std::vector<ChunkInfo> chunks;
    Diagnostics diagnostics;
};

struct ChunkInfoTemplate {
    std::int64_t index = 0;
    std::string text;
    std::int64_t wordCount = 0;
    std::vector<std::string> words;
    std::vector<std::string> atoms;
    std::int64_t pauseAfterMs = 0;
    std::int64_t tokenCount = 0;
    Variant variant = Variant::fiveSecond;
    std::int64_t targetTokens = 0;
};

struct ChunkEntry {
    TextChunk chunk;
    // Before fitting to targetTokens.
    std::vector<std::int32_t> inputIds;
    ChunkInfoTemplate templ;
};

struct ChunkSynthesisResult {
    std::int64_t index = 0;
    std::vector<float> samples;
    double predictionTime = 0;
};

} // namespace sonexa::KokoroSynthesizer
