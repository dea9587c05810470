#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "toolkit/diarization/PipelineTimings.h"
#include "toolkit/diarization/UUID.h"

namespace sonexa {

// One stretch of speech assigned to a speaker of the speaker database.
struct TimedSpeakerSegment {
    UUID id;                      // fresh for every segment made
    std::string speakerId;        // never empty in a diarization result
    std::vector<float> embedding; // the chunk's local speaker embedding, as the model returned it
    float startTimeSeconds = 0;
    float endTimeSeconds = 0;
    float qualityScore = 0;

    TimedSpeakerSegment(std::string speakerId, std::vector<float> embedding, float startTimeSeconds,
                        float endTimeSeconds, float qualityScore)
        : id(UUID::random()), speakerId(std::move(speakerId)), embedding(std::move(embedding)),
          startTimeSeconds(startTimeSeconds), endTimeSeconds(endTimeSeconds), qualityScore(qualityScore) {}

    float durationSeconds() const { return endTimeSeconds - startTimeSeconds; }
};

// The result of a diarization run; the database and timings only in debug mode.
struct DiarizationResult {
    std::vector<TimedSpeakerSegment> segments;
    std::optional<std::map<std::string, std::vector<float>>> speakerDatabase;
    std::optional<PipelineTimings> timings;
};

// Where a caller keeps the two compiled diarizer models.
struct ModelPaths {
    std::filesystem::path segmentationPath;
    std::filesystem::path embeddingPath;
};

} // namespace sonexa
