#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QThread>
#include <QThreadPool>

#include "app/model/SpeakerDirectory.h"
#include "app/model/Transcript.h"
#include "app/services/speech/DiarizationService.h"
#include "app/services/speech/LoadStatus.h"
#include "app/services/speech/StreamingTranscriber.h"
#include "app/services/speech/TranscriptionService.h"
#include "engine/core/TranscriptionResult.h"
#include "platform/defaults/UserDefaults.h"
#include "testing/ModelFolders.h"
#include "testing/QtPolling.h"
#include "testing/TestPaths.h"
#include "testing/Voices.h"
#include "toolkit/diarization/DiarizerModels.h"

namespace testsupport {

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

// The generated diarizer models of the test build.
inline std::filesystem::path diarizerModels() { return testsupport::testModelsDir() / "diarization"; }

inline sonexa::DiarizerModels loadDiarizerModels() {
    return sonexa::DiarizerModels::load(diarizerModels() / "pyannote_segmentation.mlmodelc",
                                        diarizerModels() / "wespeaker_v2.mlmodelc");
}

// The transcription and diarization services over the scripted engine model (bundled in `folder`)
// and the generated diarizer models, with their settings, status and speaker directory in `folder`.
struct ScriptedSpeechServices {
    explicit ScriptedSpeechServices(const std::filesystem::path& folder)
        : defaults(folder / "defaults.json"), directory(folder),
          transcription([&] {
              assembleScriptedModelFolder(folder / "bundle" / "openai_whisper-base");
              parlora::TranscriptionService::Options o;
              o.bundledModelsFolder = folder / "bundle";
              o.modelCacheFolder = folder / "cache";
              o.defaults = &defaults;
              o.status = &status;
              return o;
          }()),
          diarization([&] {
              parlora::DiarizationService::Options o;
              o.directory = &directory;
              o.modelLoader = loadDiarizerModels;
              return o;
          }()) {}

    // A live transcriber's work on these services, on `workers`.
    parlora::StreamingTranscriber::Backend backend() {
        parlora::StreamingTranscriber::Backend b;
        b.transcribe = [this](const std::vector<float>& samples, const auralex::DecodingOptions& options)
            -> std::optional<std::vector<auralex::TranscriptionResult>> {
            transcription.ensureLoaded();
            const auto engine = transcription.pipeline();
            if (!engine) return std::nullopt;
            return engine->transcribeSamples(samples, options);
        };
        b.embed = [this](const std::vector<float>& samples) { return diarization.extractEmbedding(samples); };
        b.workers = &workers;
        return b;
    }

    platform::UserDefaults defaults;
    parlora::LoadStatus status;
    parlora::SpeakerDirectory directory;
    parlora::TranscriptionService transcription;
    parlora::DiarizationService diarization;
    // Last, so that it is destroyed first: chunks still in flight finish while the services live.
    QThreadPool workers;
};

// The first segment of `source` with exactly this text; null when there is none.
inline const parlora::TranscriptSegment* findSegment(const std::vector<parlora::TranscriptSegment>& segments,
                                                     const std::string& text, parlora::AudioSource source) {
    for (const parlora::TranscriptSegment& s : segments)
        if (s.text == text && s.source == source) return &s;
    return nullptr;
}

} // namespace testsupport
