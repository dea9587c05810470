#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "platform/ml/MLModel.h"
#include "platform/ml/MLMultiArray.h"
#include "toolkit/diarization/streaming/lseend/LSEENDFeatureExtractor.h"
#include "toolkit/diarization/streaming/lseend/LSEENDModelDescriptor.h"
#include "toolkit/diarization/streaming/lseend/LSEENDModelMetadata.h"
#include "toolkit/diarization/streaming/lseend/LSEENDResults.h"
#include "toolkit/shared/ml/ANEMemoryOptimizer.h"
#include "toolkit/shared/text/AppLogger.h"

namespace sonexa {

class LSEENDStreamingSession;

// The six recurrent state tensors of one stream, float32 of the metadata's shapes. Never changed
// after it is built: a step returns a new state.
class LSEENDModelState {
public:
    std::shared_ptr<platform::MLMultiArray> encRetKv, encRetScale, encConvCache, decRetKv, decRetScale, topBuffer;
    // A deep copy into fresh aligned arrays.
    LSEENDModelState copy() const;
};

// One loaded LS-EEND variant: its metadata, the model (compiled once into the user's cache folder
// "LS-EENDCompiledModels", keyed by a fingerprint of the model files), and the step that runs one
// feature frame through it.
//   inputs  "frame" float32 [1, 1, inputDim], the six states, "ingest" [1], "decode" [1]
//   outputs "full_logits" (fullOutputDim values read), each state again as "<name>_out"
// Errors: LSEENDError (invalidMetadata when the metadata's sizes do not fit together, missingFeature);
// file, JSON, compilation and prediction errors unchanged.
// Thread rule: everything but the three input arrays is read-only after construction; callers take
// lock() around each step, so one step runs at a time.
class LSEENDInferenceHelper : public std::enable_shared_from_this<LSEENDInferenceHelper> {
public:
    LSEENDInferenceHelper(LSEENDModelDescriptor descriptor, platform::MLComputeUnits computeUnits);

    const LSEENDModelDescriptor& descriptor() const { return descriptor_; }
    platform::MLComputeUnits computeUnits() const { return computeUnits_; }
    const std::shared_ptr<platform::MLModel>& model() const { return model_; }
    const LSEENDModelMetadata& metadata() const { return metadata_; }
    const LSEENDFeatureConfig& featureConfig() const { return featureConfig_; }
    std::int64_t targetSampleRate() const { return targetSampleRate_; }
    double modelFrameHz() const { return modelFrameHz_; }
    double streamingLatencySeconds() const { return streamingLatencySeconds_; }
    std::int64_t decodeMaxSpeakers() const { return decodeMaxSpeakers_; }
    const std::shared_ptr<AudioMelSpectrogram>& melSpectrogram() const { return melSpectrogram_; }
    std::mutex& lock() const { return lock_; }
    // Time spent in the model's predictions so far, so that callers can tell it from their own.
    double predictionSeconds() const { return double(predictionNanoseconds_.load()) / 1e9; }

    // A compiled model folder is used in place; anything else is compiled once into the cache.
    static std::filesystem::path compiledModelURL(const std::filesystem::path& model);
    // 16 hex digits of a SHA-256 over the names, types, sizes and modification times of the model's
    // files (names relative to the model, hidden items skipped), not over their contents.
    static std::string modelFingerprint(const std::filesystem::path& model);
    // <caches>/LS-EENDCompiledModels, caches being $XDG_CACHE_HOME or ~/.cache (the temporary folder
    // when neither is known).
    static std::filesystem::path compiledModelCacheFolder();

    LSEENDModelState makeInitialState() const;
    struct StepResult {
        std::vector<float> logits;
        LSEENDModelState state;
    };
    // One model step; the caller holds lock(). A frame shorter than inputDim is padded with zeros.
    StepResult step(std::span<const float> frame, const LSEENDModelState& state, float ingest, float decode) const;

    std::shared_ptr<LSEENDStreamingSession> makeSession(std::int64_t inputSampleRate,
                                                        std::shared_ptr<AudioMelSpectrogram> melSpectrogram = nullptr);
    // Samples at the target rate; throws LSEENDError (unsupportedAudio) for a rate below 1.
    std::vector<float> resampleIfNeeded(std::span<const float> samples, std::int64_t sampleRate) const;
    LSEENDInferenceResult infer(std::span<const float> samples, std::int64_t sampleRate);
    LSEENDInferenceResult inferFile(const std::filesystem::path& file);
    LSEENDStreamingSimulationResult simulateStreaming(const std::filesystem::path& file, double chunkSeconds);

private:
    AppLogger logger_{"LSEENDInference"};
    mutable std::mutex lock_;
    mutable std::atomic<std::int64_t> predictionNanoseconds_{0};
    LSEENDModelDescriptor descriptor_;
    platform::MLComputeUnits computeUnits_;
    LSEENDModelMetadata metadata_;
    LSEENDFeatureConfig featureConfig_;
    std::shared_ptr<platform::MLModel> model_;
    std::int64_t targetSampleRate_ = 0;
    double modelFrameHz_ = 0;
    double streamingLatencySeconds_ = 0;
    std::int64_t decodeMaxSpeakers_ = 0;
    std::shared_ptr<AudioMelSpectrogram> melSpectrogram_;
    std::shared_ptr<LSEENDOfflineFeatureExtractor> offlineFeatureExtractor_;
    std::shared_ptr<ANEMemoryOptimizer> memoryOptimizer_;
    std::shared_ptr<platform::MLMultiArray> frameArray_, ingestArray_, decodeArray_;
};

} // namespace sonexa
