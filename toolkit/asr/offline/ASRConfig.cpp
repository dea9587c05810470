/*
 * Builds the recogniser settings and hands out one shared default of each kind, created on first
 * use, which the language makes thread-safe for local statics.
 */
#include "toolkit/asr/offline/ASRConfig.h"

namespace sonexa {

const TdtConfig& TdtConfig::defaultConfig() {
    static const TdtConfig value;
    return value;
}

// Only the concurrency is adjusted: 0 or -3 becomes 1, while 4 stays 4.
ASRConfig::ASRConfig(std::int64_t sampleRate, TdtConfig tdtConfig, std::int64_t encoderHiddenSize,
                     std::int64_t parallelChunkConcurrency, bool streamingEnabled, std::int64_t streamingThreshold)
    : sampleRate_(sampleRate), tdtConfig_(std::move(tdtConfig)), encoderHiddenSize_(encoderHiddenSize),
      parallelChunkConcurrency_(parallelChunkConcurrency < 2 ? 1 : parallelChunkConcurrency),
      streamingEnabled_(streamingEnabled), streamingThreshold_(streamingThreshold) {}

const ASRConfig& ASRConfig::defaultConfig() {
    static const ASRConfig value;
    return value;
}

} // namespace sonexa
