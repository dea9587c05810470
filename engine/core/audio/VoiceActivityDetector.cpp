/*
 * Holds the frame arithmetic shared by the detectors: a subclass supplies the flags through
 * voiceActivity, and the code here turns them into sample ranges, times or the longest silence.
 * calculateActiveChunks fetches the flags itself, while findLongestSilence works on flags the
 * caller already has.
 */
#include "engine/core/audio/VoiceActivityDetector.h"

#include <algorithm>

namespace auralex {

std::vector<VoiceActivityDetector::SampleRange> VoiceActivityDetector::calculateActiveChunks(const std::vector<float>& samples) const
{
    const auto flags = voiceActivity(samples);
    const auto count = int64_t(samples.size());
    std::vector<SampleRange> ranges;
    bool previousVoiced = false;
    for (std::size_t i = 0; i < flags.size(); ++i) {
        if (!flags[i]) {
            previousVoiced = false;
            continue;
        }
        // The 0 is a placeholder; the next statement sets the end, and again for each further
        // frame of the run.
        if (!previousVoiced) ranges.emplace_back(int64_t(i) * frameLengthSamples_, 0);
        // The clamp matters for a short last frame: with 4000 samples, frames of 1600 and only
        // frames 1 and 2 voiced, the end goes from 3200 to min(4000, 4800), giving [1600, 4000).
        ranges.back().second = std::min(count, int64_t(i + 1) * frameLengthSamples_);
        previousVoiced = true;
    }
    return ranges;
}

float VoiceActivityDetector::frameIndexToSeconds(int64_t frameIndex) const
{
    return float(frameIndex * frameLengthSamples_) / float(sampleRate_);
}

std::optional<VoiceActivityDetector::SampleRange> VoiceActivityDetector::findLongestSilence(const std::vector<bool>& flags) const
{
    std::optional<SampleRange> best;
    const auto count = int64_t(flags.size());
    int64_t position = 0;
    while (position < count) {
        if (flags[std::size_t(position)]) {
            ++position;
            continue;
        }
        int64_t end = position;
        while (end < count && !flags[std::size_t(end)]) ++end;
        // The strict comparison keeps the earlier of two equally long runs. The pair holds frame
        // indices here, not samples, so callers must scale it by the frame length.
        if (!best || end - position > best->second - best->first) best = SampleRange{position, end};
        position = end;
    }
    return best;
}

} // namespace auralex
