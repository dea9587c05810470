#pragma once

#include "engine/core/audio/VoiceActivityDetector.h"

namespace auralex {

// Voiced frames are those whose RMS energy is strictly above a threshold.
// Thread rule: immutable; any thread.
class EnergyVAD : public VoiceActivityDetector {
public:
    // From sample counts, stored unchanged.
    EnergyVAD(int64_t sampleRate, int64_t frameLengthSamples, int64_t frameOverlapSamples, float energyThreshold);
    // From seconds: the frame sizes are rate x seconds in single precision, truncated. The defaults
    // are the engine's: 1600-sample frames at 16 kHz, no overlap, threshold 0.02.
    static EnergyVAD fromSeconds(int64_t sampleRate = 16000, float frameLengthSeconds = 0.1f, float frameOverlapSeconds = 0.0f,
                                 float energyThreshold = 0.02f);
    // The engine's defaults, as fromSeconds().
    EnergyVAD() : EnergyVAD(fromSeconds()) {}

    float energyThreshold() const { return energyThreshold_; }

    // ceil(samples / frameLengthSamples) flags; each frame measured over its own samples plus the overlap.
    std::vector<bool> voiceActivity(const std::vector<float>& samples) const override;

private:
    float energyThreshold_;
};

} // namespace auralex
