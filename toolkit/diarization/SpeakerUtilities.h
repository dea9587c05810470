#pragma once

#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "toolkit/diarization/Speaker.h"
#include "toolkit/shared/text/AppLogger.h"

namespace sonexa {

// Stateless operations over speaker embeddings and records. Refusals are results (infinity, false,
// none, failure) with a log line; nothing throws. Thread rule: safe from any thread at once.
namespace SpeakerUtilities {

const AppLogger& logger();

struct AssignmentConfig {
    float maxDistanceForAssignment;
    float maxDistanceForUpdate;
    float minSpeakerDuration;
    float minSegmentDuration;

    static const AssignmentConfig defaultConfig; // 0.65, 0.45, 4.0, 1.0
    static const AssignmentConfig strict;        // 0.55, 0.45, 4.0, 1.0
};

struct AssignmentDecision {
    bool shouldAssign;
    bool shouldUpdate;
    float confidence;
    std::string reason;
};

struct SpeakerCreationParams {
    std::string id;
    std::string name;
    float duration;
    std::vector<float> embedding;
    Date createdAt;
    Date updatedAt;

    // Without a name: "Speaker " + id.
    SpeakerCreationParams(std::string id, std::optional<std::string> name, float duration, std::vector<float> embedding,
                          Date createdAt, Date updatedAt);
};

struct SpeakerCreationFailure {
    std::string reason;
};
using SpeakerCreationResult = std::variant<SpeakerCreationParams, SpeakerCreationFailure>;

struct SpeakerUpdateResult {
    std::optional<std::vector<float>> updatedMainEmbedding;
    std::vector<RawEmbedding> updatedRawEmbeddings;
    float updatedDuration;
    bool shouldRecalculate;
};

struct RemovalResult {
    std::vector<RawEmbedding> history;
    std::optional<RawEmbedding> removed;
    bool hasRemaining;
};

struct MergeResult {
    std::vector<RawEmbedding> history;
    std::optional<std::vector<float>> mainEmbedding;
    float duration;
};

// 1 - cosine similarity in [0, 2]; +infinity for unequal or empty lengths or a zero vector.
float cosineDistance(const std::vector<float>& a, const std::vector<float>& b);
bool validateEmbedding(const std::vector<float>& embedding, float minMagnitude);
AssignmentDecision makeAssignmentDecision(float distance, float duration, const AssignmentConfig& config);
// The first speaker of strictly smallest finite distance, or none and +infinity.
std::pair<std::optional<Speaker>, float> findClosestSpeaker(const std::vector<float>& embedding,
                                                            const std::vector<Speaker>& speakers);
std::optional<std::vector<float>> blendEmbeddings(const std::vector<float>& current, const std::vector<float>& next,
                                                  float alpha);
std::optional<std::vector<float>> averageEmbeddings(const std::vector<std::vector<float>>& embeddings);
SpeakerCreationResult prepareSpeakerCreation(const std::string& id, const std::optional<std::string>& name,
                                             const std::vector<float>& embedding, float duration,
                                             const AssignmentConfig& config);
std::optional<Speaker> createSpeaker(const std::string& id, const std::optional<std::string>& name,
                                     const std::vector<float>& embedding, float duration,
                                     const AssignmentConfig& config);
// The history with the entry appended (oldest dropped at maxCount), and whether it holds more than 2.
std::pair<std::optional<std::vector<RawEmbedding>>, bool> appendRawEmbedding(const std::vector<RawEmbedding>& history,
                                                                             const UUID& segmentId,
                                                                             const std::vector<float>& embedding,
                                                                             Date timestamp, size_t maxCount);
std::optional<SpeakerUpdateResult> updateEmbeddingWithSegment(const std::vector<float>& currentMainEmbedding,
                                                              const std::vector<RawEmbedding>& history,
                                                              const std::vector<float>& embedding,
                                                              const UUID& segmentId, float currentDuration,
                                                              float segmentDuration, float alpha,
                                                              float minSegmentDuration);
RemovalResult removeEmbedding(const std::vector<RawEmbedding>& history, const UUID& segmentId);
// Both histories, oldest first, keeping the maxCount newest; their mean voice print and the summed duration.
MergeResult mergeSpeakerData(const std::vector<RawEmbedding>& first, float firstDuration,
                             const std::vector<RawEmbedding>& second, float secondDuration, size_t maxCount);

} // namespace SpeakerUtilities
} // namespace sonexa
