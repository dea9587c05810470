#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <numbers>
#include <span>
#include <vector>

#include "tests/support/ToneAmplitude.h"

namespace testsupport {

// A signal planned around a press (a stop, a quit): a low tone until `markerSeconds` before it, the
// marker tone from then until the press, a high tone after it. Played by a TimedSignalFeeder, each
// sample is heard at its planned moment, so a track shows where it ends against the press.
struct PressTone {
    using Clock = std::chrono::steady_clock;
    static constexpr double before = 400, marker = 1000, after = 2500;
    Clock::time_point press;
    double markerSeconds = 2.0;
    float amplitude = 0.4f;

    float operator()(Clock::time_point at) const {
        const double fromPress = std::chrono::duration<double>(at - press).count();
        const double hz = fromPress >= 0 ? after : fromPress >= -markerSeconds ? marker : before;
        const double seconds = std::chrono::duration<double>(at.time_since_epoch()).count();
        return amplitude * float(std::sin(2 * std::numbers::pi * hz * std::fmod(seconds, 1.0)));
    }
};

// A track's (16 kHz) 10-ms blocks, in which its tones are told apart.
inline constexpr std::size_t toneBlock = 160;

// The amplitude of the `hz` tone in the block of `samples` that begins at `from`.
inline double toneAmplitude(const std::vector<float>& samples, std::size_t from, double hz) {
    return toneAmplitudeIn(std::span<const float>(samples).subspan(from, toneBlock), hz);
}

// How a track (16 kHz) ends around the press: each 10-ms block counts for
// the strongest of the three tones, or for none when it is quiet.
struct PressToneEnd {
    double markerSeconds = 0;      // the last run of the marker tone, from its first block to its last
    double afterMarkerSeconds = 0; // from the run's end to the track's end
    double afterToneSeconds = 0;   // of those, what holds the tone played after the press
};

inline PressToneEnd readPressToneEnd(const std::vector<float>& samples) {
    constexpr std::size_t block = toneBlock;
    const auto amplitude = [&](std::size_t from, double hz) { return toneAmplitude(samples, from, hz); };
    enum class Heard { quiet, before, marker, after };
    std::vector<Heard> heard;
    for (std::size_t at = 0; at + block <= samples.size(); at += block) {
        const double b = amplitude(at, PressTone::before), m = amplitude(at, PressTone::marker),
                     a = amplitude(at, PressTone::after);
        const double most = std::max({b, m, a});
        heard.push_back(most < 0.1 ? Heard::quiet : most == m ? Heard::marker : most == a ? Heard::after : Heard::before);
    }
    PressToneEnd end;
    std::size_t last = heard.size();
    while (last > 0 && heard[last - 1] != Heard::marker) {
        if (heard[last - 1] == Heard::after) end.afterToneSeconds += 0.01;
        --last;
    }
    // The tail past the whole blocks counts as after the marker.
    end.afterMarkerSeconds = double(samples.size() - last * block) / 16000.0;
    // A feeder that a loaded machine holds up leaves quiet moments in what it plays: they do not break
    // the marker, a tone that is not the marker does.
    std::size_t first = last;
    while (first > 0 && (heard[first - 1] == Heard::marker || heard[first - 1] == Heard::quiet)) --first;
    while (first < last && heard[first] == Heard::quiet) ++first;
    end.markerSeconds = double(last - first) * 0.01;
    return end;
}

} // namespace testsupport
