#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "platform/audio/AVAudioPCMBuffer.h"
#include "platform/ml/MLFeatureProvider.h"
#include "platform/ml/MLModel.h"
#include "toolkit/asr/vad/VadConfig.h"
#include "toolkit/asr/vad/VadError.h"
#include "toolkit/asr/vad/VadSegment.h"
#include "toolkit/asr/vad/VadSegmentationConfig.h"
#include "toolkit/asr/vad/VadState.h"
#include "toolkit/asr/vad/VadStream.h"
#include "toolkit/shared/audio/AudioConverter.h"
#include "toolkit/shared/download/DownloadUtils.h"
#include "toolkit/shared/ml/ANEMemoryOptimizer.h"
#include "toolkit/shared/text/AppLogger.h"

namespace sonexa {

// The neural voice-activity detector: a recurrent Silero model over 16 kHz mono audio in chunks of
// 4096 samples (256 ms), one speech probability per chunk, with batch segmentation into speech
// regions and a streaming detector of speech-start and speech-end events built on it.
//
// The model ("silero-vad-unified-256ms-v6.0.0.mlmodelc" of Repo::vad):
//   "audio_input"  float32 [1, 4160]: 64 samples of the previous chunk's context, then the chunk
//   "hidden_state", "cell_state"  float32 [1, 128]
//   -> "vad_output" (first element: the probability), "new_hidden_state", "new_cell_state" (first
//      128 elements each). An output is found by its exact name, else by the first output whose
//      lowercased name contains the wanted one (converted models carry longer upper-case names).
// Chunks shorter than 4096 samples are extended by repeating their last sample (zeros when empty),
// longer ones are cut to 4096; positions are always counted with the chunk's real length.
// Errors: VadError (notInitialized without a model, modelLoadingFailed, modelProcessingFailed for a
// failed model call); download, file and conversion errors pass through unchanged;
// platform::CancellationError when a stop is requested between chunks.
// Thread rule: every operation may run on any thread; one lock serialises the model calls and the
// three pooled input arrays they reuse. Streams keep their state with the caller, so several
// streams can share one detector.
class VadManager {
public:
    static constexpr int sampleRate = 16000;
    static constexpr std::int64_t chunkSize = 4096;
    static constexpr std::int64_t contextSize = 64;
    static constexpr float defaultThreshold = 0.85f;
    static constexpr const char* modelFileName = "silero-vad-unified-256ms-v6.0.0.mlmodelc";

    using ProgressHandler = DownloadUtils::ProgressHandler;

    // Loads the model below defaultModelsDirectory(), downloading what is missing.
    static std::unique_ptr<VadManager> initDownloadingModel(VadConfig config = VadConfig::defaultConfig(),
                                                            const ProgressHandler& progress = {});
    // Ready at once with a loaded model.
    VadManager(VadConfig config, std::shared_ptr<platform::MLModel> model);
    // Loads the model below <baseDirectory>/Models, downloading what is missing.
    static std::unique_ptr<VadManager> initFromDirectory(VadConfig config, const std::filesystem::path& baseDirectory,
                                                         const ProgressHandler& progress = {});

    VadManager(const VadManager&) = delete;
    VadManager& operator=(const VadManager&) = delete;

    // Makes the repository's files present in <base>/Models/<Repo::vad folder> (base: the given
    // folder or defaultModelsDirectory()) and installs the model.
    void loadModel(const std::optional<std::filesystem::path>& baseDirectory = std::nullopt,
                   const ProgressHandler& progress = {});
    // <user data folder>/Sonexa.
    static std::filesystem::path defaultModelsDirectory();

    bool isAvailable() const;
    std::shared_ptr<platform::MLModel> vadModel() const;
    const VadConfig& config() const { return config_; }

    // One chunk from the given state (the initial state when absent).
    VadResult processChunk(std::span<const float> chunk, const std::optional<VadState>& inputState = std::nullopt);
    // One result per 4096-sample slice, in order, each slice starting from the previous one's state.
    std::vector<VadResult> processAudio(std::span<const float> samples, const std::stop_token& stop = {});
    std::vector<VadResult> process(std::span<const float> samples, const std::stop_token& stop = {}) {
        return processAudio(samples, stop);
    }
    std::vector<VadResult> processFile(const std::filesystem::path& file, const std::stop_token& stop = {});
    std::vector<VadResult> processBuffer(const platform::AVAudioPCMBuffer& buffer, const std::stop_token& stop = {});

    // Batch segmentation (see VadSegmentation.cpp).
    std::vector<VadSegment> segmentSpeech(std::span<const float> samples,
                                          const VadSegmentationConfig& config = VadSegmentationConfig::defaultConfig(),
                                          const std::stop_token& stop = {});
    std::vector<VadSegment> segmentSpeechFromResults(
        const std::vector<VadResult>& results, std::int64_t totalSamples,
        const VadSegmentationConfig& config = VadSegmentationConfig::defaultConfig()) const;
    std::vector<std::vector<float>> segmentSpeechAudio(
        std::span<const float> samples, const VadSegmentationConfig& config = VadSegmentationConfig::defaultConfig(),
        const std::stop_token& stop = {});
    // The core over chunk probabilities (chunk i starts at i x 4096) of a recording of
    // `totalSamples` samples with speech threshold `threshold`: padded (start, end) sample pairs.
    static std::vector<std::pair<std::int64_t, std::int64_t>> buildSpeechSegments(std::span<const float> probabilities,
                                                                                 std::int64_t totalSamples,
                                                                                 const VadSegmentationConfig& config,
                                                                                 float threshold);
    static std::vector<std::vector<float>> extractSegmentAudio(const std::vector<VadSegment>& segments,
                                                               std::span<const float> samples);

    // Streaming events (see VadStreaming.cpp).
    static VadStreamState makeStreamState() { return {}; }
    // The chunk through the model from the state's model state, then advanceStreamState. A failure
    // leaves the caller's state as it was.
    VadStreamResult processStreamingChunk(std::span<const float> chunk, const VadStreamState& state,
                                          const VadSegmentationConfig& config = VadSegmentationConfig::defaultConfig(),
                                          bool returnSeconds = false, int timeResolution = 1);
    VadStreamResult advanceStreamState(const VadStreamState& state, VadState newModelState, std::int64_t chunkSamples,
                                       float probability, const VadSegmentationConfig& config, bool returnSeconds,
                                       int timeResolution) const;

private:
    struct ModelOutput {
        float probability = 0;
        std::vector<float> hiddenState;
        std::vector<float> cellState;
    };

    explicit VadManager(VadConfig config);
    // One model call; the caller holds mutex_.
    ModelOutput runModel(std::span<const float> chunk, std::span<const float> hiddenState,
                         std::span<const float> cellState, std::span<const float> context,
                         const platform::MLModel& model);
    static std::shared_ptr<platform::MLMultiArray> findOutputArray(const platform::MLFeatureProvider& outputs,
                                                                   const std::string& name);

    AppLogger logger_{"VadManager"};
    VadConfig config_;
    AudioConverter audioConverter_;
    ANEMemoryOptimizer memoryOptimizer_;
    mutable std::mutex mutex_;
    std::shared_ptr<platform::MLModel> vadModel_;
};

} // namespace sonexa
