/*
 * Generates test tones, packs them as 16-bit samples and WAV bytes, and measures level and pitch
 * of what comes back. The usual path is sineFrames, toInt16, then wavBytes, whose result a test
 * writes to disk; rms and estimateFrequency then judge the samples read. The functions share no
 * state.
 */
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <numbers>
#include <string>
#include <vector>

// Signals and file bytes for the audio tests, built without the code under test.
namespace testsupport {

// Interleaved frames: channel c holds a sine of frequencies[c] Hz at amplitudes[c].
inline std::vector<float> sineFrames(double rate, std::size_t frames, const std::vector<double>& frequencies,
                                     const std::vector<double>& amplitudes)
{
    // The frequency list sets the channel count, so amplitudes needs at least as many entries.
    const std::size_t channels = frequencies.size();
    std::vector<float> out(frames * channels);
    for (std::size_t i = 0; i < frames; ++i)
        for (std::size_t c = 0; c < channels; ++c)
            out[i * channels + c] = float(amplitudes[c] * std::sin(2 * std::numbers::pi * frequencies[c] * double(i) / rate));
    return out;
}

// Scales by 32768 and clamps before the cast: 0.5 becomes 16384, while 1.0 would be 32768 and is
// held at 32767.
inline std::vector<std::int16_t> toInt16(const std::vector<float>& samples)
{
    std::vector<std::int16_t> out(samples.size());
    for (std::size_t i = 0; i < samples.size(); ++i)
        out[i] = std::int16_t(std::lround(std::clamp(samples[i] * 32768.0, -32768.0, 32767.0)));
    return out;
}

inline void appendLE(std::string& bytes, std::uint32_t value, int size)
{
    for (int i = 0; i < size; ++i)
        bytes.push_back(char((value >> (8 * i)) & 0xFF));
}

// A canonical WAV file: format 1 (16-bit PCM) or 3 (32-bit float).
inline std::string wavBytes(std::uint32_t rate, std::uint16_t channels, const void* samples, std::size_t sampleCount,
                            bool isFloat = false)
{
    const std::uint16_t bytesPerSample = isFloat ? 4 : 2;
    // sampleCount counts values over all channels, not frames: 4410 stereo frames are 8820 samples
    // and 17640 bytes.
    const std::uint32_t dataBytes = std::uint32_t(sampleCount * bytesPerSample);
    std::string b = "RIFF";
    // The RIFF size leaves out its own first 8 bytes, hence 36 of the 44 header bytes.
    appendLE(b, 36 + dataBytes, 4);
    b += "WAVEfmt ";
    appendLE(b, 16, 4);
    appendLE(b, isFloat ? 3 : 1, 2);
    appendLE(b, channels, 2);
    appendLE(b, rate, 4);
    appendLE(b, rate * channels * bytesPerSample, 4);
    appendLE(b, channels * bytesPerSample, 2);
    appendLE(b, bytesPerSample * 8, 2);
    b += "data";
    appendLE(b, dataBytes, 4);
    b.append(static_cast<const char*>(samples), dataBytes); // little-endian host
    return b;
}

inline double rms(const float* x, std::size_t n)
{
    double sum = 0;
    for (std::size_t i = 0; i < n; ++i)
        sum += double(x[i]) * x[i];
    return n ? std::sqrt(sum / double(n)) : 0;
}

// Frequency from the rising zero crossings, interpolated between samples.
inline double estimateFrequency(const float* x, std::size_t n, double rate)
{
    double first = -1, last = -1;
    int crossings = 0;
    for (std::size_t i = 1; i < n; ++i) {
        // A sample of exactly zero counts as risen, so a crossing that lands on it is counted
        // once.
        if (x[i - 1] < 0 && x[i] >= 0) {
            // Values -0.1 and 0.3 put the crossing a quarter of the way between the two samples.
            const double at = double(i - 1) + x[i - 1] / (x[i - 1] - x[i]);
            if (first < 0)
                first = at;
            else
                ++crossings;
            last = at;
        }
    }
    // The first crossing only starts the measure, so crossings counts whole periods: 10 periods
    // over 160 samples at 16 kHz give 1000 Hz. Fewer than two crossings give 0.
    return crossings > 0 ? crossings * rate / (last - first) : 0;
}

} // namespace testsupport
