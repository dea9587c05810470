#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "toolkit/diarization/streaming/DiarizerChunkResult.h"
#include "toolkit/diarization/streaming/DiarizerSpeaker.h"
#include "toolkit/diarization/streaming/DiarizerTimeline.h"
#include "toolkit/diarization/streaming/DiarizerTimelineUpdate.h"

namespace sonexa {

// A streaming diarizer: audio in pieces of any size in, per-speaker segments out through its
// timeline. Failures are the conformer's own errors. Thread rule: conformers serialise every
// operation with one lock; none is re-entrant, so callbacks must not call back in.
class Diarizer {
public:
    // (samples processed so far, total samples, chunks processed)
    using ProgressCallback = std::function<void(std::int64_t, std::int64_t, std::int64_t)>;

    virtual ~Diarizer() = default;

    virtual bool isAvailable() const = 0;
    virtual std::int64_t numFramesProcessed() const = 0;
    virtual std::optional<std::int64_t> targetSampleRate() const = 0;
    virtual std::optional<double> modelFrameHz() const = 0;
    virtual std::optional<std::int64_t> numSpeakers() const = 0;
    virtual std::shared_ptr<DiarizerTimeline> timeline() const = 0;

    // Buffers the samples, converted to targetSampleRate when a source rate is given; no inference.
    virtual void addAudio(std::span<const float> samples, std::optional<double> sourceSampleRate = std::nullopt) = 0;
    // Runs the model over what is buffered; nothing when no chunk was ready.
    virtual std::optional<DiarizerTimelineUpdate> process() = 0;
    virtual std::optional<DiarizerTimelineUpdate> processSamples(std::span<const float> samples,
                                                                 std::optional<double> sourceSampleRate = std::nullopt) = 0;
    // Diarizes a whole recording from its start.
    virtual std::shared_ptr<DiarizerTimeline> processComplete(std::span<const float> samples,
                                                              std::optional<double> sourceSampleRate,
                                                              std::optional<bool> keepingSpeakers, bool finalize,
                                                              const ProgressCallback& progress = {}) = 0;
    virtual std::shared_ptr<DiarizerTimeline> processCompleteFile(const std::filesystem::path& file,
                                                                  std::optional<bool> keepingSpeakers, bool finalize,
                                                                  const ProgressCallback& progress = {}) = 0;
    virtual void reset() = 0;
    virtual void cleanup() = 0;
    // Names the speaker of a clip of one voice; nothing when the clip gave no speaker.
    virtual std::shared_ptr<DiarizerSpeaker> enrollSpeaker(std::span<const float> samples,
                                                           std::optional<double> sourceSampleRate,
                                                           std::optional<std::string> name,
                                                           bool overwritingAssignedSpeakerName) = 0;
};

} // namespace sonexa
