/*
 * Gives speech tests a wait that keeps the Qt event loop turning, a builder that makes an engine
 * result from bare times and texts, and a loader for the test build's diarizer models. The wait
 * suits work that reports back through queued signals, which reach the waiting thread only while
 * it processes events.
 */
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QThread>

#include "engine/core/TranscriptionResult.h"
#include "tests/toolkit/diarization/Voices.h"
#include "toolkit/diarization/DiarizerModels.h"

namespace testsupport {

// Runs the Qt event loop until `done` holds or the time is up; returns whether it holds.
inline bool pollUntil(const std::function<bool()>& done,
                      std::chrono::milliseconds timeout = std::chrono::milliseconds(10000)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The condition is tested before the clock, so one that already holds succeeds even with a
    // timeout of zero.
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
        // Taken before the push, so ids count from 0 in the order of the pieces.
        segment.id = std::int64_t(segments.size());
        segment.start = piece.start;
        segment.end = piece.end;
        segment.text = piece.text;
        // Joined without a separator: "Hallo" and "Welt" give "HalloWelt", so a piece has to bring
        // its own space.
        text += piece.text;
        segments.push_back(segment);
    }
    return auralex::TranscriptionResult(text, segments, language);
}

// The generated diarizer models of the test build.
inline std::filesystem::path diarizerModels() { return std::filesystem::path(PARLORA_TEST_MODELS_DIR) / "diarization"; }

inline sonexa::DiarizerModels loadDiarizerModels() {
    return sonexa::DiarizerModels::load(diarizerModels() / "pyannote_segmentation.mlmodelc",
                                        diarizerModels() / "wespeaker_v2.mlmodelc");
}

} // namespace testsupport
