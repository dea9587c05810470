#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "toolkit/diarization/streaming/Diarizer.h"
#include "toolkit/diarization/streaming/lseend/LSEENDInferenceHelper.h"
#include "toolkit/diarization/streaming/lseend/LSEENDStreamingSession.h"
#include "toolkit/shared/text/AppLogger.h"

namespace sonexa {

// The timeline settings of an LS-EEND diarizer; speaker count and frame duration come from the model.
struct LSEENDDiarizerSettings {
    float onsetThreshold = 0.5f;
    float offsetThreshold = 0.5f;
    std::int64_t onsetPadFrames = 0;
    std::int64_t offsetPadFrames = 0;
    std::int64_t minFramesOn = 0;
    std::int64_t minFramesOff = 0;
    std::optional<std::int64_t> maxStoredFrames = std::nullopt;
};

// The streaming diarizer over an LS-EEND engine: committed frames go to the timeline as final,
// preview frames as tentative. An enrolled clip stays in the session's model state so later audio
// continues that stream, while the timeline never sees the clip's frames.
// Errors: LSEENDError (modelPredictionFailed without an engine), DiarizerTimelineError, and the
// engine's, session's and resampling errors unchanged.
// Thread rule: one lock serialises every public operation; initialize() resolves and loads without
// it. Not re-entrant: callbacks must not call back into the diarizer.
class LSEENDDiarizer : public Diarizer {
public:
    using Settings = LSEENDDiarizerSettings;

    explicit LSEENDDiarizer(platform::MLComputeUnits computeUnits = platform::MLComputeUnits::all,
                            const Settings& settings = Settings{});
    LSEENDDiarizer(platform::MLComputeUnits computeUnits, DiarizerTimelineConfig timelineConfig);

    // Resolves the variant (downloading when needed), loads and installs it.
    void initialize(ModelNames::LSEEND::Variant variant);
    void initializeWithEngine(std::shared_ptr<LSEENDInferenceHelper> engine);

    bool isAvailable() const override;
    std::int64_t numFramesProcessed() const override;
    std::optional<std::int64_t> targetSampleRate() const override;
    std::optional<double> modelFrameHz() const override;
    std::optional<std::int64_t> numSpeakers() const override;
    std::shared_ptr<DiarizerTimeline> timeline() const override;
    std::optional<double> streamingLatencySeconds() const;
    std::optional<std::int64_t> decodeMaxSpeakers() const;
    DiarizerTimelineConfig timelineConfig() const;
    platform::MLComputeUnits computeUnits() const { return computeUnits_; }

    void addAudio(std::span<const float> samples, std::optional<double> sourceSampleRate = std::nullopt) override;
    std::optional<DiarizerTimelineUpdate> process() override;
    std::optional<DiarizerTimelineUpdate> processSamples(std::span<const float> samples,
                                                         std::optional<double> sourceSampleRate = std::nullopt) override;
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
    // Ends the stream: pushes what is buffered, flushes the session and finalizes the timeline.
    std::optional<DiarizerChunkResult> finalize();

private:
    std::vector<float> resampleToModelRate(std::span<const float> samples, std::optional<double> rate) const;
    void installEngine(std::shared_ptr<LSEENDInferenceHelper> engine);
    void resetStreamCounters();
    void requireEngine() const;
    std::shared_ptr<LSEENDStreamingSession> makeSession() const;
    // The timeline's chunk for an update; rows of frames hidden from the timeline are left out.
    DiarizerChunkResult chunkFrom(const LSEENDStreamingUpdate& update, bool withTentative) const;
    std::optional<DiarizerTimelineUpdate> apply(const LSEENDStreamingUpdate& update, bool withTentative);
    std::optional<DiarizerTimelineUpdate> processLocked();
    std::shared_ptr<DiarizerTimeline> processWhole(const std::vector<float>& samples, std::optional<bool> keepingSpeakers,
                                                   bool finalize, const ProgressCallback& progress);
    std::shared_ptr<DiarizerSpeaker> dominantSpeaker() const;
    // Every frame the session has taken in so far, committed or held back, partial ones included.
    std::int64_t sessionFrames() const;

    mutable std::mutex lock_;
    AppLogger logger_{"LSEENDDiarizer"};
    const platform::MLComputeUnits computeUnits_;
    std::shared_ptr<LSEENDInferenceHelper> engine_;
    std::shared_ptr<LSEENDStreamingSession> session_;
    std::shared_ptr<AudioMelSpectrogram> melSpectrogram_;
    std::shared_ptr<DiarizerTimeline> timeline_;
    std::int64_t numFramesProcessed_ = 0;
    DiarizerTimelineConfig timelineConfig_;
    std::int64_t visibleStartFrameOffset_ = 0;
    std::vector<float> pendingAudio_;
};

} // namespace sonexa
