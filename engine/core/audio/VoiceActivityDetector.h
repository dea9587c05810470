#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace auralex {

// Cuts a signal into fixed-length frames and marks each voiced or unvoiced; frame i covers samples
// [i * frameLengthSamples, (i + 1) * frameLengthSamples), the last one possibly shorter. Subclasses
// decide what voiced means.
// Thread rule: immutable after creation; every operation may run on any thread at once.
class VoiceActivityDetector {
public:
    using SampleRange = std::pair<int64_t, int64_t>; // [start, end)

    VoiceActivityDetector(int64_t sampleRate, int64_t frameLengthSamples, int64_t frameOverlapSamples)
        : sampleRate_(sampleRate), frameLengthSamples_(frameLengthSamples), frameOverlapSamples_(frameOverlapSamples) {}
    virtual ~VoiceActivityDetector() = default;

    int64_t sampleRate() const { return sampleRate_; }
    int64_t frameLengthSamples() const { return frameLengthSamples_; }
    // How far each frame's measurement reaches past its end into the next frame.
    int64_t frameOverlapSamples() const { return frameOverlapSamples_; }

    // One flag per frame, true = voiced.
    virtual std::vector<bool> voiceActivity(const std::vector<float>& samples) const = 0;
    // The same flags; a plain call here, since no caller's context is held up by a blocking call.
    virtual std::vector<bool> voiceActivityAsync(const std::vector<float>& samples) const { return voiceActivity(samples); }
    // The sample ranges of the runs of voiced frames, in order.
    virtual std::vector<SampleRange> calculateActiveChunks(const std::vector<float>& samples) const;
    virtual int64_t frameIndexToSampleIndex(int64_t frameIndex) const { return frameIndex * frameLengthSamples_; }
    virtual float frameIndexToSeconds(int64_t frameIndex) const;
    // First and one-past-last frame of the longest unvoiced run (the first of equally long ones);
    // absent when no frame is unvoiced.
    virtual std::optional<SampleRange> findLongestSilence(const std::vector<bool>& flags) const;

private:
    int64_t sampleRate_;
    int64_t frameLengthSamples_;
    int64_t frameOverlapSamples_;
};

} // namespace auralex
