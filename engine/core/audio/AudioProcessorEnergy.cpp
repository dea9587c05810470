// AudioProcessor: energy measures shared by capture and voice activity detection.

#include "engine/core/audio/AudioProcessor.h"

#include "engine/core/audio/EnergyVAD.h"
#include "platform/dsp/VectorOps.h"

#include <algorithm>
#include <cmath>

namespace auralex {

namespace {

// The RMS placed between the reference (0) and full scale (1) in decibels, kept within 0...1.
float levelBetween(float rms, float reference)
{
    // For example, RMS 0.01 against reference 0.001 is -40 dB against -60 dB, which gives 20 / 60,
    // about 0.33. An RMS of 0 gives minus infinity and ends as 0.
    const float decibels = 20.0f * std::log10(rms);
    const float referenceDecibels = 20.0f * std::log10(reference);
    // The argument order matters: std::min returns its first argument when a comparison with
    // not-a-number fails, so such a value reaches the next line and becomes 0. Swapped, it would
    // come out as 1.
    const float level = std::min((decibels - referenceDecibels) / (0.0f - referenceDecibels), 1.0f);
    return level >= 0.0f ? level : 0.0f; // negative and not-a-number both become 0
}

} // namespace

float AudioProcessor::averageEnergy(const std::vector<float>& signal)
{
    return platform::dsp::rmsqv(signal.data(), signal.size());
}

std::tuple<float, float, float> AudioProcessor::energyStatistics(const std::vector<float>& signal)
{
    // Callers unpack this by position, as processBuffer() does, so the order RMS, largest,
    // smallest must stay.
    return {platform::dsp::rmsqv(signal.data(), signal.size()), platform::dsp::maxmgv(signal.data(), signal.size()),
            platform::dsp::minmgv(signal.data(), signal.size())};
}

float AudioProcessor::relativeEnergyLevel(const std::vector<float>& signal, std::optional<float> reference)
{
    // The lower bound keeps the logarithm finite, at -160 dB, when the reference comes from pure
    // silence. An infinite reference passes through and gives level 0.
    const float floor = reference ? std::max(*reference, 1e-8f) : 0.001f;
    return levelBetween(averageEnergy(signal), floor);
}

bool AudioProcessor::detectVoiceInEnergy(const std::vector<float>& energies, float nextBufferInSeconds, float silenceThreshold)
{
    const float records = nextBufferInSeconds / 0.1f;
    // Not-a-number and negative durations become 0 before the cast, since converting them to an
    // unsigned type is undefined. No records are then examined and the answer is false.
    const auto wanted = std::size_t(std::max(0.0f, std::trunc(std::isnan(records) ? 0.0f : records)));
    const std::size_t recent = std::min(wanted, energies.size());
    // The newest 10 records are left out as far as at least 10 remain to examine. For 3 s, recent
    // is 30 and the oldest 20 of those are examined; for 15 it is the oldest 10, and for 6 all 6.
    // The inner test stops the unsigned subtraction from wrapping.
    const std::size_t examined = std::min(recent, std::max<std::size_t>(recent > 10 ? recent - 10 : 0, 10));
    const auto first = energies.end() - std::ptrdiff_t(recent);
    return std::any_of(first, first + std::ptrdiff_t(examined), [&](float energy) { return energy > silenceThreshold; });
}

std::vector<bool> AudioProcessor::frameVoiceActivity(const std::vector<float>& signal, int64_t frameCount, int64_t frameLength,
                                                     int64_t frameOverlap, float energyThreshold)
{
    std::vector<bool> voiced;
    voiced.reserve(std::size_t(std::max<int64_t>(frameCount, 0)));
    const auto length = int64_t(signal.size());
    for (int64_t frame = 0; frame < frameCount; ++frame) {
        // With 4000 samples, a frame length of 1600 and no overlap, the frames are 0-1600,
        // 1600-3200 and a short 3200-4000. An overlap lengthens a frame into the next one without
        // moving the starts. Frames beyond the signal are empty, not out of bounds.
        const int64_t start = std::min(frame * frameLength, length);
        const int64_t end = std::min(start + frameLength + frameOverlap, length);
        const float energy = platform::dsp::rmsqv(signal.data() + start, std::size_t(end - start));
        // The comparison is strict: a frame whose energy equals the threshold is unvoiced.
        voiced.push_back(energyThreshold < energy);
    }
    return voiced;
}

std::vector<std::pair<int64_t, int64_t>> AudioProcessor::voicedRanges(const std::vector<float>& signal)
{
    return EnergyVAD::fromSeconds(16000, 0.1f, 0.0f, 0.02f).calculateActiveChunks(signal);
}

} // namespace auralex
