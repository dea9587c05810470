#pragma once

#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QThread>

#include "engine/core/TranscriptionResult.h"

namespace testsupport {

// Runs the Qt event loop until `done` holds or the time is up; returns whether it holds.
inline bool pollUntil(const std::function<bool()>& done,
                      std::chrono::milliseconds timeout = std::chrono::milliseconds(10000)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::msleep(1);
    }
    return true;
}

struct Piece {
    float start, end;
    std::string text;
};

// One engine result holding the given segments.
inline auralex::TranscriptionResult result(const std::vector<Piece>& pieces, const std::string& language = "de") {
    std::vector<auralex::TranscriptionSegment> segments;
    std::string text;
    for (const Piece& piece : pieces) {
        auralex::TranscriptionSegment segment;
        segment.id = std::int64_t(segments.size());
        segment.start = piece.start;
        segment.end = piece.end;
        segment.text = piece.text;
        text += piece.text;
        segments.push_back(segment);
    }
    return auralex::TranscriptionResult(text, segments, language);
}

// A synthetic voice at 16 kHz: a tone with slow vibrato, a syllable-rate envelope and a weak second
// harmonic, so the generated diarizer models hear its pitch, added over [start, end) seconds.
inline void addVoice(std::vector<float>& samples, double pitchHz, double startSeconds, double endSeconds,
                     float amplitude = 0.3f) {
    const auto first = static_cast<std::size_t>(startSeconds * 16000);
    const auto last = static_cast<std::size_t>(endSeconds * 16000);
    if (samples.size() < last) samples.resize(last, 0.0f);
    double phase = 0;
    for (std::size_t i = first; i < last; ++i) {
        const double t = double(i - first) / 16000;
        phase += 2 * M_PI * pitchHz * (1 + 0.03 * std::sin(2 * M_PI * 5 * t)) / 16000;
        const double envelope = 0.7 + 0.3 * std::sin(2 * M_PI * 4 * t);
        samples[i] += float(amplitude * envelope * (std::sin(phase) + 0.15 * std::sin(2 * phase)));
    }
}

inline std::vector<float> voice(double pitchHz, double seconds) {
    std::vector<float> samples;
    addVoice(samples, pitchHz, 0, seconds);
    return samples;
}

// The generated diarizer models of the test build.
inline std::filesystem::path diarizerModels() { return std::filesystem::path(PARLORA_TEST_MODELS_DIR) / "diarization"; }

} // namespace testsupport
