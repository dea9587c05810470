#pragma once

#include <cstdint>
#include <vector>

namespace sonexa {

// Settings of the token-and-duration transducer decoder. Thread rule: a plain value.
struct TdtConfig {
    // Carried for callers; the decoder always uses the joint's duration output.
    bool includeTokenDuration = true;
    // Tokens on one encoder frame before the frame is left; also the steps of the last-chunk flush.
    std::int64_t maxSymbolsPerStep = 10;
    // Frame advance of each duration class of the joint.
    std::vector<std::int64_t> durationBins{0, 1, 2, 3, 4};
    // Replaced by the loaded model family's blank id in every pass.
    std::int64_t blankId = 8192;
    // Limit of the streaming token merge's fuzzy search; not read by the decoder.
    std::int64_t boundarySearchFrames = 20;
    std::int64_t maxTokensPerChunk = 150;
    // Blanks in a row that end the last-chunk flush.
    std::int64_t consecutiveBlankLimit = 5;

    static const TdtConfig& defaultConfig();

    bool operator==(const TdtConfig&) const = default;
};

// Settings of the offline recogniser. Thread rule: an immutable value.
class ASRConfig {
public:
    // A concurrency below 2 is stored as 1.
    ASRConfig(std::int64_t sampleRate = 16000, TdtConfig tdtConfig = TdtConfig::defaultConfig(),
              std::int64_t encoderHiddenSize = 1024, std::int64_t parallelChunkConcurrency = 4,
              bool streamingEnabled = true, std::int64_t streamingThreshold = 480000);

    static const ASRConfig& defaultConfig();

    std::int64_t sampleRate() const { return sampleRate_; }
    const TdtConfig& tdtConfig() const { return tdtConfig_; }
    std::int64_t encoderHiddenSize() const { return encoderHiddenSize_; }
    std::int64_t parallelChunkConcurrency() const { return parallelChunkConcurrency_; }
    bool streamingEnabled() const { return streamingEnabled_; }
    // Estimated file length in samples above which a file is transcribed from a disk-backed copy.
    std::int64_t streamingThreshold() const { return streamingThreshold_; }

    bool operator==(const ASRConfig&) const = default;

private:
    std::int64_t sampleRate_;
    TdtConfig tdtConfig_;
    std::int64_t encoderHiddenSize_;
    std::int64_t parallelChunkConcurrency_;
    bool streamingEnabled_;
    std::int64_t streamingThreshold_;
};

} // namespace sonexa
