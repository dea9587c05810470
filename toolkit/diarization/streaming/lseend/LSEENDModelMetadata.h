#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sonexa {

// The complete shapes of the model's six recurrent state tensors, outermost dimension first.
struct LSEENDStateShapes {
    std::vector<std::int64_t> encRetKv;
    std::vector<std::int64_t> encRetScale;
    std::vector<std::int64_t> encConvCache;
    std::vector<std::int64_t> decRetKv;
    std::vector<std::int64_t> decRetScale;
    std::vector<std::int64_t> topBuffer;
    bool operator==(const LSEENDStateShapes&) const = default;
};

// The JSON file beside every LS-EEND model: its dimensions, state shapes and feature front end,
// with the values derived from them. Decoding checks types, not ranges; load() of the engine checks
// that the sizes fit together. Thread rule: a plain value.
struct LSEENDModelMetadata {
    std::int64_t inputDim = 0;
    std::int64_t fullOutputDim = 0;
    std::int64_t realOutputDim = 0;
    std::int64_t encoderLayers = 0;
    std::int64_t decoderLayers = 0;
    std::int64_t encoderDim = 0;
    std::int64_t numHeads = 0;
    std::int64_t keyDim = 0;
    std::int64_t headDim = 0;
    std::int64_t encoderConvCacheLen = 0;
    std::int64_t topBufferLen = 0;
    std::int64_t convDelay = 0;
    std::int64_t maxNspks = 0;
    double frameHz = 0;
    std::int64_t targetSampleRate = 0;
    std::optional<std::string> computePrecision;
    LSEENDStateShapes stateShapes;
    std::optional<std::int64_t> sampleRate;
    std::optional<std::int64_t> winLength;
    std::optional<std::int64_t> hopLength;
    std::optional<std::int64_t> nFFT;
    std::optional<std::int64_t> nMels;
    std::optional<std::int64_t> contextRecp;
    std::optional<std::int64_t> subsampling;
    std::optional<std::string> featType;

    // Throws nlohmann::json's errors for text that is not JSON, a missing required key or a value of
    // the wrong type (a fraction for an integer included).
    static LSEENDModelMetadata decode(const std::string& jsonText);

    std::int64_t resolvedSampleRate() const;
    std::int64_t resolvedWinLength() const;
    std::int64_t resolvedHopLength() const;
    std::int64_t resolvedNFFT() const;
    std::int64_t resolvedNMels() const;
    std::int64_t resolvedContextRecp() const;
    std::int64_t resolvedSubsampling() const;
    double streamingLatencySeconds() const;

    // The relations a usable file keeps; the first one broken, as a message, else absent.
    std::optional<std::string> inconsistency() const;
};

} // namespace sonexa
