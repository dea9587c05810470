#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "platform/ml/MLModel.h"
#include "platform/ml/MLMultiArray.h"
#include "toolkit/shared/download/DownloadUtils.h"
#include "toolkit/shared/ml/ANEMemoryOptimizer.h"
#include "toolkit/shared/ml/SortformerConfig.h"

namespace sonexa {

// The combined Sortformer model (pre-encoder, encoder and speaker head) with the input arrays every
// prediction reuses.
//   inputs   "chunk"            float32 [1, chunkFeatureFramesWithContext, melFeatures]
//            "chunk_lengths"    int32 [1]   valid mel frames of "chunk"
//            "spkcache"         float32 [1, spkcacheLen, preEncoderDims]
//            "spkcache_lengths" int32 [1]
//            "fifo"             float32 [1, fifoLen, preEncoderDims]
//            "fifo_lengths"     int32 [1]
//   outputs  "speaker_preds_out" or "speaker_preds"  float32: numSpeakers probabilities per frame of
//                 the cache, then the FIFO, then the chunk with its contexts, packed from the front
//            "chunk_pre_encoder_lengths_out" or "chunk_pre_encoder_lengths"  int32: valid embedding frames
//            "chunk_pre_encoder_embs_out" (float32 or float16) or "chunk_pre_encoder_embs" (float32)
// Thread rule: the input arrays are shared, so one prediction at a time (the diarizer's lock).
struct SortformerModels {
    struct MainModelOutput {
        std::vector<float> predictions;
        std::vector<float> chunkEmbeddings;
        std::int64_t chunkLength = 0;
    };

    std::shared_ptr<platform::MLModel> mainModel;
    double compilationDuration = 0;
    std::shared_ptr<ANEMemoryOptimizer> memoryOptimizer;
    std::shared_ptr<platform::MLMultiArray> chunkArray;
    std::shared_ptr<platform::MLMultiArray> chunkLengthArray;
    std::shared_ptr<platform::MLMultiArray> fifoArray;
    std::shared_ptr<platform::MLMultiArray> fifoLengthArray;
    std::shared_ptr<platform::MLMultiArray> spkcacheArray;
    std::shared_ptr<platform::MLMultiArray> spkcacheLengthArray;
    // Time spent in the model's predictions, shared by the record's copies, so that callers can tell
    // the model's cost from their own.
    std::shared_ptr<std::atomic<std::int64_t>> predictionNanoseconds = std::make_shared<std::atomic<std::int64_t>>(0);

    // Allocates the six aligned input arrays; an allocation failure is thrown as DiarizerError.
    SortformerModels(const SortformerConfig& config, std::shared_ptr<platform::MLModel> mainModel,
                     double compilationDuration);

    // Downloads (where needed) and loads the variant of config.modelVariant into `directory`, or the
    // toolkit's models folder. Throws SortformerError (modelLoadFailed) and the download's errors.
    static SortformerModels loadFromHub(const SortformerConfig& config,
                                        const std::optional<std::filesystem::path>& directory = std::nullopt,
                                        platform::MLComputeUnits computeUnits = platform::MLComputeUnits::all,
                                        const DownloadUtils::ProgressHandler& progressHandler = {});
    // Compiles a model package at a local path and loads it; platform errors pass through.
    static SortformerModels loadLocal(const std::filesystem::path& mainModelPath, const SortformerConfig& config);

    // One prediction. Throws SortformerError (inferenceFailed) for missing outputs or lengths beyond
    // 32 bits; prediction errors pass through.
    MainModelOutput runMainModel(const std::vector<float>& chunk, std::int64_t chunkLength,
                                 const std::vector<float>& spkcache, std::int64_t spkcacheLength,
                                 const std::vector<float>& fifo, std::int64_t fifoLength) const;
};

} // namespace sonexa
