/*
 * Compares, checks and combines speaker embeddings without changing its inputs; results come back
 * as new values. New embeddings pass validateEmbedding first and are then scaled to unit length,
 * so later blending and averaging weigh direction rather than loudness of the vector.
 * cosineDistance supplies the measure that findClosestSpeaker minimises and that
 * makeAssignmentDecision is built to judge. Unusable input is reported through an infinite
 * distance, an empty optional or a failure record, not an exception. The only shared object is the
 * logger.
 */
#include "toolkit/diarization/SpeakerUtilities.h"

#include <algorithm>
#include <cmath>

#include "platform/dsp/VectorOps.h"

namespace sonexa::SpeakerUtilities {

namespace {
constexpr float infinity = std::numeric_limits<float>::infinity();
// Number of history entries at which updateEmbeddingWithSegment starts to drop the oldest for each
// new one.
constexpr size_t historyCap = 50;
} // namespace

// The local static is built on first use, so the logger also works when called during the static
// initialisation of another file.
const AppLogger& logger() {
    static const AppLogger instance("SpeakerUtilities");
    return instance;
}

// The two presets differ only in their first value, 0.65 here against 0.55 in strict.
const AssignmentConfig AssignmentConfig::defaultConfig{0.65f, 0.45f, 4.0f, 1.0f};
const AssignmentConfig AssignmentConfig::strict{0.55f, 0.45f, 4.0f, 1.0f};

SpeakerCreationParams::SpeakerCreationParams(std::string id, std::optional<std::string> name, float duration,
                                             std::vector<float> embedding, Date createdAt, Date updatedAt)
    : id(std::move(id)), duration(duration), embedding(std::move(embedding)), createdAt(createdAt),
      updatedAt(updatedAt) {
    // The parameter id has already been moved from, so the default name must read the member: a
    // speaker with id "7" and no name becomes "Speaker 7".
    this->name = name ? std::move(*name) : "Speaker " + this->id;
}

// Returns 1 minus the cosine similarity: 0 for the same direction, 1 for perpendicular vectors, 2
// for opposite ones. Input that can't be compared gives infinity, which loses any "smaller than"
// test against a finite limit.
float cosineDistance(const std::vector<float>& a, const std::vector<float>& b) {
    if (a.size() != b.size() || a.empty()) {
        logger().error("Invalid embeddings: a.count=" + std::to_string(a.size()) +
                       ", b.count=" + std::to_string(b.size()));
        return infinity;
    }
    const float dot = platform::dsp::dotpr(a.data(), b.data(), a.size());
    const float sa = SpeakerMath::sumOfSquares(a), sb = SpeakerMath::sumOfSquares(b);
    // Written as a negated comparison so that a NaN sum is rejected as well.
    if (!(sa > 0) || !(sb > 0)) {
        logger().warning("Zero magnitude embedding detected");
        return infinity;
    }
    float similarity;
    // If both squared lengths are within 0.001 of 1, the dot product already serves as the
    // similarity, which saves the roots and the division.
    if (std::fabs(sa - 1) <= 0.001f && std::fabs(sb - 1) <= 0.001f) {
        similarity = dot;
    } else {
        const float na = std::sqrt(sa), nb = std::sqrt(sb);
        if (!(na > 0) || !(nb > 0)) {
            logger().warning("Zero magnitude after normalization guard");
            return infinity;
        }
        similarity = dot / (na * nb);
    }
    // Rounding can push the similarity slightly past its bounds; 1.0004 would otherwise give a
    // negative distance.
    if (similarity <= -1) return 2;
    if (similarity > 1) return 0;
    return 1 - similarity;
}

// The two tests complement each other. A NaN component makes the magnitude NaN and fails the first
// test, while an infinite component gives an infinite magnitude, passes it and is caught by
// allFinite.
bool validateEmbedding(const std::vector<float>& embedding, float minMagnitude) {
    if (embedding.empty()) {
        logger().error("Empty embedding");
        return false;
    }
    const float magnitude = SpeakerMath::norm(embedding);
    if (!(magnitude > minMagnitude)) {
        logger().warning("Low magnitude embedding: " + SpeakerMath::decimal(magnitude));
        return false;
    }
    if (!SpeakerMath::allFinite(embedding)) {
        logger().error("Embedding contains NaN or Inf");
        return false;
    }
    return true;
}

// The branches run from most to least certain. Below 0.2 the match is accepted however short the
// segment is; minSegmentDuration counts only after that. With maxDistanceForAssignment 0.65,
// maxDistanceForUpdate 0.45 and minSpeakerDuration 4, a 5 second segment at distance 0.5 is
// accepted, but its second flag is false because 0.5 exceeds 0.45.
AssignmentDecision makeAssignmentDecision(float distance, float duration, const AssignmentConfig& config) {
    const float confidence = 1 - distance;
    if (distance < 0.2f)
        return {true, duration >= config.minSpeakerDuration, confidence, "Very high confidence match"};
    if (distance < config.maxDistanceForAssignment && duration >= config.minSegmentDuration)
        return {true, duration >= config.minSpeakerDuration && distance <= config.maxDistanceForUpdate, confidence,
                "Sufficient confidence and duration"};
    if (distance >= config.maxDistanceForAssignment) return {false, false, confidence, "Distance too far"};
    return {false, false, confidence, "Duration too short"};
}

std::pair<std::optional<Speaker>, float> findClosestSpeaker(const std::vector<float>& embedding,
                                                            const std::vector<Speaker>& speakers) {
    const Speaker* best = nullptr;
    float bestDistance = infinity;
    for (const Speaker& speaker : speakers) {
        const float distance = cosineDistance(embedding, speaker.currentEmbedding);
        // Starting from infinity with a strict comparison means that speakers without a usable
        // embedding are never chosen, and that the earlier of two equally close speakers wins.
        if (distance < bestDistance) {
            bestDistance = distance;
            best = &speaker;
        }
    }
    if (!best) return {std::nullopt, infinity};
    return {*best, bestDistance};
}

// Here alpha is the share of the current embedding. With alpha 0.9, current (1, 0) and next (0,
// 1), the sum is (0.9, 0.1), and scaling it to unit length gives about (0.994, 0.110).
std::optional<std::vector<float>> blendEmbeddings(const std::vector<float>& current, const std::vector<float>& next,
                                                  float alpha) {
    if (current.empty() || current.size() != next.size() || !validateEmbedding(next, 0.1f)) {
        logger().error("Invalid embeddings for update");
        return std::nullopt;
    }
    const std::vector<float> c = SpeakerMath::normalized(current), n = SpeakerMath::normalized(next);
    std::vector<float> blended(c.size());
    for (size_t i = 0; i < c.size(); ++i) blended[i] = c[i] * alpha + (1 - alpha) * n[i];
    SpeakerMath::normalizeInPlace(blended);
    return blended;
}

// The first embedding fixes the dimension and others of a different size are left out. Because the
// first one always fits, added is at least 1 when it is used as the divisor.
std::optional<std::vector<float>> averageEmbeddings(const std::vector<std::vector<float>>& embeddings) {
    if (embeddings.empty() || embeddings.front().empty()) return std::nullopt;
    const size_t dimension = embeddings.front().size();
    std::vector<float> sum(dimension, 0.0f);
    size_t added = 0;
    for (const auto& embedding : embeddings) {
        if (embedding.size() != dimension) continue;
        platform::dsp::vadd(sum.data(), embedding.data(), sum.data(), dimension);
        ++added;
    }
    platform::dsp::vsdiv(sum.data(), static_cast<float>(added), sum.data(), dimension);
    SpeakerMath::normalizeInPlace(sum);
    return sum;
}

SpeakerCreationResult prepareSpeakerCreation(const std::string& id, const std::optional<std::string>& name,
                                             const std::vector<float>& embedding, float duration,
                                             const AssignmentConfig& config) {
    // The negated comparison also refuses a NaN duration. A duration of 2.5 against a minimum of 4
    // yields the reason "Duration 2.5 < minimum 4.0".
    if (!(duration >= config.minSpeakerDuration))
        return SpeakerCreationFailure{"Duration " + SpeakerMath::decimal(duration) + " < minimum " +
                                      SpeakerMath::decimal(config.minSpeakerDuration)};
    if (!validateEmbedding(embedding, 0.1f)) return SpeakerCreationFailure{"Invalid embedding: failed quality checks"};
    const Date created = std::chrono::system_clock::now();
    const Date updated = std::chrono::system_clock::now();
    return SpeakerCreationParams(id, name, duration, SpeakerMath::normalized(embedding), created, updated);
}

// Wraps prepareSpeakerCreation for callers who don't need the reason for a refusal: it goes to the
// log and they get an empty optional. A new speaker starts out not permanent.
std::optional<Speaker> createSpeaker(const std::string& id, const std::optional<std::string>& name,
                                     const std::vector<float>& embedding, float duration,
                                     const AssignmentConfig& config) {
    SpeakerCreationResult result = prepareSpeakerCreation(id, name, embedding, duration, config);
    if (const auto* failure = std::get_if<SpeakerCreationFailure>(&result)) {
        logger().error("Failed to create speaker: " + failure->reason);
        return std::nullopt;
    }
    auto& params = std::get<SpeakerCreationParams>(result);
    return Speaker(params.id, params.name, std::move(params.embedding), params.duration, params.createdAt,
                   params.updatedAt, false);
}

// Returns an extended copy of the history, plus a flag that is true once the copy holds more than
// two entries. An invalid embedding gives no history and false.
std::pair<std::optional<std::vector<RawEmbedding>>, bool> appendRawEmbedding(const std::vector<RawEmbedding>& history,
                                                                             const UUID& segmentId,
                                                                             const std::vector<float>& embedding,
                                                                             Date timestamp, size_t maxCount) {
    if (!validateEmbedding(embedding, 0.1f)) {
        logger().warning("Invalid embedding for segment " + segmentId.uuidString());
        return {std::nullopt, false};
    }
    std::vector<RawEmbedding> updated = history;
    // At the cap the front entry, the oldest, makes way: 50 entries with a cap of 50 stay at 50. A
    // cap of 0 is treated as 1, so the new entry is kept in any case.
    if (!updated.empty() && updated.size() >= std::max<size_t>(maxCount, 1)) updated.erase(updated.begin());
    updated.emplace_back(segmentId, SpeakerMath::normalized(embedding), timestamp);
    const bool many = updated.size() > 2;
    return {std::move(updated), many};
}

// A segment that is too short or has an invalid embedding yields no result at all. Otherwise
// history and duration are extended even if blending fails, for instance because the main
// embedding has another size; the embedding in the result is then absent and has to be checked
// separately.
std::optional<SpeakerUpdateResult> updateEmbeddingWithSegment(const std::vector<float>& currentMainEmbedding,
                                                              const std::vector<RawEmbedding>& history,
                                                              const std::vector<float>& embedding,
                                                              const UUID& segmentId, float currentDuration,
                                                              float segmentDuration, float alpha,
                                                              float minSegmentDuration) {
    if (!(segmentDuration >= minSegmentDuration)) return std::nullopt;
    if (!validateEmbedding(embedding, 0.1f)) return std::nullopt;
    const std::vector<float> unit = SpeakerMath::normalized(embedding);
    auto [updatedHistory, many] =
        appendRawEmbedding(history, segmentId, unit, std::chrono::system_clock::now(), historyCap);
    if (!updatedHistory) return std::nullopt;
    return SpeakerUpdateResult{blendEmbeddings(currentMainEmbedding, unit, alpha), std::move(*updatedHistory),
                               currentDuration + segmentDuration, many};
}

// Takes out the first entry with this segment id and returns it beside the remaining ones, in
// their old order. Without a match the whole history comes back with no removed entry and a false
// flag.
RemovalResult removeEmbedding(const std::vector<RawEmbedding>& history, const UUID& segmentId) {
    const auto found = std::find_if(history.begin(), history.end(),
                                    [&](const RawEmbedding& entry) { return entry.segmentId == segmentId; });
    if (found == history.end()) return {history, std::nullopt, false};
    RemovalResult result{{}, *found, false};
    result.history.reserve(history.size() - 1);
    result.history.insert(result.history.end(), history.begin(), found);
    result.history.insert(result.history.end(), found + 1, history.end());
    result.hasRemaining = !result.history.empty();
    return result;
}

// Joins two histories, keeps the newest maxCount entries and averages those into a new main
// embedding. The durations are added in full, even when entries are dropped.
MergeResult mergeSpeakerData(const std::vector<RawEmbedding>& first, float firstDuration,
                             const std::vector<RawEmbedding>& second, float secondDuration, size_t maxCount) {
    std::vector<RawEmbedding> merged = first;
    merged.insert(merged.end(), second.begin(), second.end());
    // Oldest first, like a speaker's own history, so a later append at the cap drops the oldest.
    std::stable_sort(merged.begin(), merged.end(),
                     [](const RawEmbedding& a, const RawEmbedding& b) { return a.timestamp < b.timestamp; });
    // Cuts from the front, where the oldest entries are after sorting: 30 and 40 entries with a
    // cap of 50 lose the oldest 20.
    if (merged.size() > maxCount) merged.erase(merged.begin(), merged.end() - static_cast<std::ptrdiff_t>(maxCount));
    // The vectors are copied out first, because merged is moved into the result before the average
    // is computed.
    std::vector<std::vector<float>> embeddings;
    embeddings.reserve(merged.size());
    for (const RawEmbedding& entry : merged) embeddings.push_back(entry.embedding);
    return {std::move(merged), averageEmbeddings(embeddings), firstDuration + secondDuration};
}

} // namespace sonexa::SpeakerUtilities
