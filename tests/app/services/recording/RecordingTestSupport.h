#pragma once

#include "testing/QtPolling.h"
#include "testing/TempDir.h"
#include "tests/support/ToneAmplitude.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <numbers>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <QCoreApplication>
#include <gtest/gtest.h>

namespace recordingtest {

// A WAV file read byte by byte, so the header's fields are checked as they stand on disk.
struct WavContents {
    std::string riff, wave, fmt, dataTag;
    std::uint32_t riffSize = 0, formatTag = 0, channels = 0, sampleRate = 0, byteRate = 0, blockAlign = 0,
                  bitsPerSample = 0, dataSize = 0;
    std::uint64_t fileSize = 0;
    std::vector<float> samples; // the 16-bit samples over 32768
};

inline std::uint32_t le(const std::string& bytes, std::size_t at, int width)
{
    std::uint32_t v = 0;
    for (int i = width - 1; i >= 0; --i) v = (v << 8) | std::uint8_t(bytes[at + i]);
    return v;
}

inline WavContents readWav(const std::filesystem::path& path)
{
    const std::string bytes = testsupport::readFile(path);
    WavContents w;
    w.fileSize = bytes.size();
    if (bytes.size() < 44) return w;
    w.riff = bytes.substr(0, 4);
    w.riffSize = le(bytes, 4, 4);
    w.wave = bytes.substr(8, 4);
    w.fmt = bytes.substr(12, 4);
    w.formatTag = le(bytes, 20, 2);
    w.channels = le(bytes, 22, 2);
    w.sampleRate = le(bytes, 24, 4);
    w.byteRate = le(bytes, 28, 4);
    w.blockAlign = le(bytes, 32, 2);
    w.bitsPerSample = le(bytes, 34, 2);
    w.dataTag = bytes.substr(36, 4);
    w.dataSize = le(bytes, 40, 4);
    for (std::size_t at = 44; at + 1 < 44 + std::size_t(w.dataSize) && at + 1 < bytes.size(); at += 2)
        w.samples.push_back(float(std::int16_t(le(bytes, at, 2))) / 32768.0f);
    return w;
}

// Seconds of a track, fed a sound without pauses all along, whose 10-ms blocks are quiet (their RMS
// under `below`): where it holds silence in place of what was heard.
inline double quietSeconds(const std::vector<float>& samples, double below = 0.05)
{
    constexpr std::size_t block = 160;
    double quiet = 0;
    for (std::size_t at = 0; at + block <= samples.size(); at += block) {
        double sum = 0;
        for (std::size_t i = at; i < at + block; ++i) sum += double(samples[i]) * samples[i];
        if (std::sqrt(sum / double(block)) < below) quiet += 0.01;
    }
    return quiet;
}

// The recording format: RIFF WAVE, PCM, 16000 Hz, one channel, 16-bit, sizes matching the data.
inline void expectRecordingFormat(const WavContents& w)
{
    EXPECT_EQ(w.riff, "RIFF");
    EXPECT_EQ(w.wave, "WAVE");
    EXPECT_EQ(w.dataTag, "data");
    EXPECT_EQ(w.formatTag, 1u);
    EXPECT_EQ(w.sampleRate, 16000u);
    EXPECT_EQ(w.channels, 1u);
    EXPECT_EQ(w.bitsPerSample, 16u);
    EXPECT_EQ(w.byteRate, 32000u);
    EXPECT_EQ(w.blockAlign, 2u);
    EXPECT_EQ(w.riffSize, w.dataSize + 36);
    EXPECT_EQ(w.fileSize, 44u + w.dataSize);
    EXPECT_EQ(w.dataSize, 2 * w.samples.size());
}

// Amplitude of the sine of `hz` in the samples (16 kHz), from their projection onto it.
inline double toneAmplitude(const std::vector<float>& samples, double hz, std::size_t from = 0)
{
    return testsupport::toneAmplitudeIn(std::span<const float>(samples).subspan(std::min(from, samples.size())), hz);
}

// The same, as the median over tenths of a second: a tone fed through a sound server by another
// process on a loaded machine may stall for a moment, and the silence (and the jump in phase after
// it) must not count against what the recording holds the rest of the time.
inline double heldToneAmplitude(const std::vector<float>& samples, double hz, std::size_t from = 0)
{
    constexpr std::size_t block = 1600;
    std::vector<double> amplitudes;
    for (std::size_t start = from; start + block <= samples.size(); start += block)
        amplitudes.push_back(toneAmplitude(std::vector<float>(samples.begin() + long(start),
                                                              samples.begin() + long(start + block)), hz));
    if (amplitudes.empty()) return 0.0;
    std::nth_element(amplitudes.begin(), amplitudes.begin() + long(amplitudes.size() / 2), amplitudes.end());
    return amplitudes[amplitudes.size() / 2];
}

// The loudest the sine of `hz` is in any tenth of a second of the samples (16 kHz): a stretch of a
// tone that should not be there shows, however short.
inline double loudestToneAmplitude(const std::vector<float>& samples, double hz)
{
    constexpr std::size_t block = 1600;
    double most = 0;
    for (std::size_t at = 0; at + block <= samples.size(); at += block)
        most = std::max(most, toneAmplitude({samples.begin() + long(at), samples.begin() + long(at + block)}, hz));
    return most;
}

inline std::function<float(long)> tone(double hz, float amplitude)
{
    return [=](long n) { return amplitude * float(std::sin(2 * std::numbers::pi * hz * double(n) / 16000.0)); };
}

// A null sink renders in long blocks while nothing plays into it, so a stream opened on its
// monitor then waits seconds for its first data. Recording starts once the feeder plays.
template <class Feeder>
bool waitUntilPlaying(const Feeder& feeder)
{
    return testsupport::waitForEvents([&] { return feeder.framesWritten() >= 8000; });
}

} // namespace recordingtest
