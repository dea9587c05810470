#pragma once

#include <memory>
#include <span>
#include <vector>

#include "platform/ml/MLModel.h"
#include "toolkit/shared/ml/ANEMemoryOptimizer.h"
#include "toolkit/shared/text/AppLogger.h"

namespace sonexa {

// Runs the speaker embedding model ("waveform" [3, 160000] and "mask" [3, F] -> "embedding"
// [3, 256]): one raw, unnormalised 256-value embedding per per-frame mask of a ten-second piece.
// Failures: DiarizerError(memoryAllocationFailed; processingFailed for an output of fewer than
// 256 values); the platform's prediction errors. Thread rule: no mutable state; calls may overlap.
class EmbeddingExtractor {
public:
    static constexpr std::int64_t waveformLength = 160000;
    static constexpr std::int64_t rows = 3;
    static constexpr size_t embeddingSize = 256;

    explicit EmbeddingExtractor(std::shared_ptr<platform::MLModel> wespeakerModel);

    // One entry per mask in mask order; 256 zeros, without a model run, for a mask whose sum is
    // below minActivity or that weighs no frame of the audio (no samples at all, or weight only past
    // their end). Audio shorter than ten seconds is repeated to fill row 0, its mask with it.
    std::vector<std::vector<float>> getEmbeddings(std::span<const float> audio,
                                                  const std::vector<std::vector<float>>& masks,
                                                  float minActivity) const;

private:
    std::shared_ptr<platform::MLModel> wespeakerModel_;
    AppLogger logger_{"EmbeddingExtractor"};
    ANEMemoryOptimizer memoryOptimizer_;
};

} // namespace sonexa
