#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "toolkit/diarization/streaming/Diarizer.h"
#include "toolkit/diarization/streaming/sortformer/SortformerFeatureStage.h"
#include "toolkit/diarization/streaming/sortformer/SortformerModels.h"
#include "toolkit/diarization/streaming/sortformer/SortformerStateUpdater.h"
#include "toolkit/diarization/streaming/sortformer/SortformerStreamingState.h"
#include "toolkit/shared/ml/SortformerConfig.h"
#include "toolkit/shared/text/AppLogger.h"

namespace sonexa {

// The streaming diarizer over the Sortformer model: four speaker slots, 80-ms frames. Whenever a
// chunk and its look-ahead are buffered, the model runs on them with the speaker cache and FIFO; the
// chunk's frames go to the timeline as final, the look-ahead frames as tentative. It also flushes a
// stream's tail, diarizes whole recordings and enrolls named speakers.
// Errors: SortformerError (notInitialized without models; model and memory-update failures),
// DiarizerTimelineError, and resampling and file errors unchanged.
// Thread rule: one lock serialises every public operation; model loading and the resampling of
// whole recordings and enrollment clips happen before it is taken. Not re-entrant: callbacks must
// not call back into the diarizer.
class SortformerDiarizer : public Diarizer {
public:
    explicit SortformerDiarizer(SortformerConfig config = SortformerConfig::defaultConfig(),
                                DiarizerTimelineConfig timelineConfig = DiarizerTimelineConfig::defaultConfig());

    // Compiles and loads a local model package, then installs it; load errors leave the diarizer as it was.
    void initialize(const std::filesystem::path& mainModelPath);
    void initializeWithModels(SortformerModels models);

    SortformerStreamingState state() const;
    const SortformerConfig& config() const { return config_; }

    bool isAvailable() const override;
    std::int64_t numFramesProcessed() const override;
    std::optional<std::int64_t> targetSampleRate() const override { return config_.sampleRate; }
    // 1 / the single-precision frame duration: 12.50000027939678 for the presets.
    std::optional<double> modelFrameHz() const override;
    std::optional<std::int64_t> numSpeakers() const override { return config_.numSpeakers; }
    std::shared_ptr<DiarizerTimeline> timeline() const override;

    void addAudio(std::span<const float> samples, std::optional<double> sourceSampleRate = std::nullopt) override;
    std::optional<DiarizerTimelineUpdate> process() override;
    std::optional<DiarizerTimelineUpdate> processSamples(std::span<const float> samples,
                                                         std::optional<double> sourceSampleRate = std::nullopt) override;
    // Without keepingSpeakers, speakers are kept only when nothing was streamed since the last reset.
    std::shared_ptr<DiarizerTimeline> processComplete(std::span<const float> samples,
                                                      std::optional<double> sourceSampleRate,
                                                      std::optional<bool> keepingSpeakers, bool finalize,
                                                      const ProgressCallback& progress = {}) override;
    std::shared_ptr<DiarizerTimeline> processCompleteFile(const std::filesystem::path& file,
                                                          std::optional<bool> keepingSpeakers, bool finalize,
                                                          const ProgressCallback& progress = {}) override;
    void reset() override;
    void cleanup() override;
    std::shared_ptr<DiarizerSpeaker> enrollSpeaker(std::span<const float> samples,
                                                   std::optional<double> sourceSampleRate,
                                                   std::optional<std::string> name,
                                                   bool overwritingAssignedSpeakerName) override;

    // Ends a stream: pads the tail with silence until the held-back frames can be confirmed, hands
    // them to the timeline and finalizes it. Returns the last chunk handed over, if any.
    std::optional<DiarizerChunkResult> finalize();

private:
    std::vector<float> resampled(std::span<const float> samples, std::optional<double> sourceSampleRate) const;
    void addAudioLocked(std::span<const float> samples, std::optional<double> sourceSampleRate);
    std::optional<DiarizerTimelineUpdate> processLocked();
    void resetBuffers(bool keepingSpeakers);
    std::optional<DiarizerChunkResult> runReadyChunks();
    std::vector<float> cutEmbeddings(const SortformerModels::MainModelOutput& output) const;
    std::shared_ptr<DiarizerTimeline> processWhole(const std::vector<float>& samples,
                                                   std::optional<bool> keepingSpeakers, bool finalize,
                                                   const ProgressCallback& progress);
    void restoreAfterEnrollment(const std::vector<std::int64_t>& known);

    mutable std::mutex lock_;
    const std::shared_ptr<DiarizerTimeline> timeline_;
    SortformerStreamingState state_;
    std::int64_t numFramesProcessed_ = 0;
    std::int64_t realSamplesReceived_ = 0;
    const SortformerConfig config_;
    AppLogger logger_{"SortformerDiarizerPipeline"};
    SortformerStateUpdater stateUpdater_;
    std::optional<SortformerModels> models_;
    SortformerFeatureStage features_;
    std::int64_t diarizerChunkIndex_ = 0;
};

} // namespace sonexa
