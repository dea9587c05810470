/*
 * Measures voice activity by signal energy: the class only fixes the frame sizes and the
 * threshold, and leaves the measuring to AudioProcessor.
 */
#include "engine/core/audio/EnergyVAD.h"

#include "engine/core/audio/AudioProcessor.h"

#include <cmath>

namespace auralex {

EnergyVAD::EnergyVAD(int64_t sampleRate, int64_t frameLengthSamples, int64_t frameOverlapSamples, float energyThreshold)
    : VoiceActivityDetector(sampleRate, frameLengthSamples, frameOverlapSamples), energyThreshold_(energyThreshold)
{
}

EnergyVAD EnergyVAD::fromSeconds(int64_t sampleRate, float frameLengthSeconds, float frameOverlapSeconds, float energyThreshold)
{
    return EnergyVAD(sampleRate, int64_t(float(sampleRate) * frameLengthSeconds), int64_t(float(sampleRate) * frameOverlapSeconds),
                     energyThreshold);
}

std::vector<bool> EnergyVAD::voiceActivity(const std::vector<float>& samples) const
{
    // Rounding up gives a partial last frame its own flag: 4000 samples in frames of 1600 make
    // 2.5, so 3 flags. Empty input gives a count of 0.
    const auto frameCount = int64_t(std::ceil(double(samples.size()) / double(frameLengthSamples())));
    return AudioProcessor::frameVoiceActivity(samples, frameCount, frameLengthSamples(), frameOverlapSamples(),
                                              energyThreshold_);
}

} // namespace auralex
