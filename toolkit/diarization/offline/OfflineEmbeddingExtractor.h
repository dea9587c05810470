#pragma once

#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "platform/ml/MLFeatureDescription.h"
#include "platform/ml/MLModel.h"
#include "toolkit/diarization/offline/FrameResamplePlan.h"
#include "toolkit/diarization/offline/OfflineDiarizationRecords.h"
#include "toolkit/diarization/offline/OfflineDiarizerConfig.h"
#include "toolkit/diarization/offline/PLDATransform.h"
#include "toolkit/diarization/offline/SegmentationChunkStream.h"
#include "toolkit/shared/audio/AudioSampleSource.h"
#include "toolkit/shared/ml/ANEMemoryOptimizer.h"
#include "toolkit/shared/text/AppLogger.h"

namespace sonexa {

// Second stage of the offline diarizer: one speaker embedding with PLDA features per usable local
// speaker of every segmentation chunk, read from the chunk stream while segmentation still runs.
//   FBank      "audio" float32 fbankInputShape ([1, 1, W] by default): one window, zero after the
//              copied samples -> "fbank_features" (any shape, handed on unchanged)
//   Embedding  "fbank_features", "weights" float32 weightInputShape ([1, 589] by default): one
//              speaker's frame weights -> "embedding" (read whole; 256 values for the PLDA stage)
// Shapes and sizes come from the models' descriptions at construction; construction throws
// OfflineDiarizationError (processingFailed) when a feature is missing.
// Errors: OfflineDiarizationError (processingFailed), DiarizerError (memoryAllocationFailed),
// CancellationError, the models' and the stream's errors unchanged.
// Thread rule: immutable apart from its buffer pool (own lock); one extraction per extractor at a time.
class OfflineEmbeddingExtractor {
public:
    OfflineEmbeddingExtractor(std::shared_ptr<platform::MLModel> fbankModel,
                              std::shared_ptr<platform::MLModel> embeddingModel, PLDATransform pldaTransform,
                              OfflineDiarizerConfig config);

    // Consumes the stream to its end; embeddings in production order (chunks in stream order,
    // local speakers in index order).
    std::vector<TimedEmbedding> extractEmbeddings(const AudioSampleSource& source, SegmentationChunkStream& stream,
                                                  const std::stop_token& stop = {}) const;
    // The same for a segmentation held whole in memory.
    std::vector<TimedEmbedding> extractEmbeddingsFromOutput(const std::vector<float>& audio,
                                                            const SegmentationOutput& segmentation,
                                                            const std::stop_token& stop = {}) const;

    std::vector<std::shared_ptr<platform::MLMultiArray>> runFbankBatch(
        const std::vector<std::shared_ptr<platform::MLMultiArray>>& windows) const;
    std::shared_ptr<platform::MLMultiArray> runFbank(const std::shared_ptr<platform::MLMultiArray>& window) const;
    std::shared_ptr<platform::MLMultiArray> makeWeightsArray(const std::vector<float>& weights) const;
    std::vector<float> runEmbeddingModel(const std::shared_ptr<platform::MLMultiArray>& fbank,
                                         const std::shared_ptr<platform::MLMultiArray>& weights) const;
    void warmup() const;
    static void writeProfilingLog(const std::string& line);

    // max(1, ceil(minSegmentDurationSeconds / frameDuration)), 1 for a non-positive frame duration.
    std::int64_t minimumFrameCount(double frameDuration) const;
    static FrameResamplePlan resamplePlan(std::int64_t sourceCount, std::int64_t targetCount) {
        return FrameResamplePlan::make(sourceCount, targetCount);
    }
    static std::vector<float> resampleWeights(const std::vector<float>& weights, const FrameResamplePlan& plan) {
        return plan.apply(weights);
    }

    // Shape rules that turn a model's declared input into the sizes the extractor uses.
    static std::int64_t resolveLastDimension(const platform::MLMultiArrayConstraint& constraint, std::int64_t fallback);
    static std::size_t featureRank(const platform::MLMultiArrayConstraint& constraint);
    static std::vector<std::int64_t> defaultShape(std::size_t rank, std::size_t minimumRank, std::int64_t lastValue);
    static std::vector<std::int64_t> normalizedShape(const std::vector<std::int64_t>& shape,
                                                     const std::vector<std::int64_t>& defaults);
    static std::vector<std::int64_t> resolveInputShape(const platform::MLMultiArrayConstraint& constraint,
                                                       const std::vector<std::int64_t>& defaults);

    const std::vector<std::int64_t>& fbankInputShape() const { return fbankInputShape_; }
    const std::vector<std::int64_t>& weightInputShape() const { return weightInputShape_; }
    std::int64_t audioSampleCount() const { return audioSampleCount_; }
    std::int64_t weightFrameCount() const { return weightFrameCount_; }
    std::int64_t modelBatchLimit() const { return modelBatchLimit_; }
    const PLDATransform& pldaTransform() const { return pldaTransform_; }
    const ANEMemoryOptimizer& memoryOptimizer() const { return *memoryOptimizer_; }

private:
    class Run;

    std::shared_ptr<platform::MLModel> fbankModel_;
    std::shared_ptr<platform::MLModel> embeddingModel_;
    PLDATransform pldaTransform_;
    OfflineDiarizerConfig config_;
    AppLogger logger_{"OfflineEmbedding"};
    std::shared_ptr<ANEMemoryOptimizer> memoryOptimizer_;
    std::vector<std::int64_t> fbankInputShape_;
    std::vector<std::int64_t> weightInputShape_;
    std::int64_t audioSampleCount_ = 1;
    std::int64_t weightFrameCount_ = 1;
    std::int64_t modelBatchLimit_ = 1;
};

} // namespace sonexa
