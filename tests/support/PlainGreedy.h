#pragma once
// Decoding that shows what a model computes and nothing else: English, greedy, no timestamps, no
// temperature fallback and none of the thresholds that drop or redo a window, so the tokens of a
// converted model with random weights can be compared with a reference's.
#include "engine/core/DecodingOptions.h"

#include <optional>

namespace testsupport {

inline auralex::DecodingOptions plainGreedy(int sampleLength) {
    auralex::DecodingOptions::Arguments arguments;
    arguments.language = "en";
    arguments.withoutTimestamps = true;
    arguments.sampleLength = sampleLength;
    arguments.temperatureFallbackCount = 0;
    arguments.firstTokenLogProbThreshold = std::nullopt;
    arguments.logProbThreshold = std::nullopt;
    arguments.compressionRatioThreshold = std::nullopt;
    arguments.noSpeechThreshold = std::nullopt;
    return auralex::DecodingOptions(arguments);
}

} // namespace testsupport
