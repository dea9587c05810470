/*
 * Matches embeddings against the stored voice prints and decides whether each one refines a
 * speaker, founds a new one or is dropped. assignSpeaker normalises the input, looks up the
 * nearest speaker and then goes through updateExistingLocked or createNewLocked, all under one
 * hold of the mutex. Methods ending in Locked expect the caller to hold that mutex and do not take
 * it themselves; the public ones lock and then delegate. Results are copies, so they stay valid
 * after the lock is released but do not follow later changes.
 */
#include "toolkit/diarization/SpeakerManager.h"

#include <algorithm>
#include <limits>

#include "toolkit/diarization/SpeakerUtilities.h"

namespace sonexa {

namespace {
// Stands for "no match" in returned distances and is the starting value of the nearest-speaker
// search.
constexpr float infinity = std::numeric_limits<float>::infinity();
// Weight kept by the existing voice print in a blend; the new embedding gets the remaining 0.1.
constexpr float learningAlpha = 0.9f;
} // namespace

SpeakerManager::SpeakerManager(float speakerThreshold, float embeddingThreshold, float minSpeechDuration,
                               float minEmbeddingUpdateDuration)
    : speakerThreshold_(speakerThreshold), embeddingThreshold_(embeddingThreshold),
      minSpeechDuration_(minSpeechDuration), minEmbeddingUpdateDuration_(minEmbeddingUpdateDuration) {}

// Takes no lock of its own: getAllSpeakers does, and std::mutex is not recursive, so locking here
// too would deadlock.
SpeakerManager::Database SpeakerManager::speakerDatabase() const { return getAllSpeakers(); }

// The value can be outdated as soon as the lock is released, so it does not reserve an id for the
// caller.
std::int64_t SpeakerManager::nextSpeakerId() const {
    std::lock_guard lock(mutex_);
    return nextSpeakerId_;
}

std::int64_t SpeakerManager::highestSpeakerId() const {
    std::lock_guard lock(mutex_);
    return highestSpeakerId_;
}

// Even a single float is read under the lock, because a setter may be writing it from another
// thread.
float SpeakerManager::speakerThreshold() const {
    std::lock_guard lock(mutex_);
    return speakerThreshold_;
}

float SpeakerManager::embeddingThreshold() const {
    std::lock_guard lock(mutex_);
    return embeddingThreshold_;
}

float SpeakerManager::minSpeechDuration() const {
    std::lock_guard lock(mutex_);
    return minSpeechDuration_;
}

float SpeakerManager::minEmbeddingUpdateDuration() const {
    std::lock_guard lock(mutex_);
    return minEmbeddingUpdateDuration_;
}

void SpeakerManager::setSpeakerThreshold(float value) {
    std::lock_guard lock(mutex_);
    speakerThreshold_ = value;
}

void SpeakerManager::setEmbeddingThreshold(float value) {
    std::lock_guard lock(mutex_);
    embeddingThreshold_ = value;
}

void SpeakerManager::setMinSpeechDuration(float value) {
    std::lock_guard lock(mutex_);
    minSpeechDuration_ = value;
}

void SpeakerManager::setMinEmbeddingUpdateDuration(float value) {
    std::lock_guard lock(mutex_);
    minEmbeddingUpdateDuration_ = value;
}

// The lock spans search and update, so two threads bringing the same new voice can't both miss it
// and each found a speaker. The result is empty for a wrong embedding size, for an unmatched
// segment that is too short, and when creation is refused.
std::optional<Speaker> SpeakerManager::assignSpeaker(const std::vector<float>& embedding, float speechDuration,
                                                     float /*confidence*/, std::optional<float> speakerThreshold) {
    std::lock_guard lock(mutex_);
    if (embedding.size() != 256) {
        logger_.error("Invalid embedding size: " + std::to_string(embedding.size()));
        return std::nullopt;
    }
    const std::vector<float> unit = SpeakerMath::normalized(embedding);
    const float threshold = speakerThreshold.value_or(speakerThreshold_);
    const auto [closest, distance] = findClosestLocked(unit);
    std::optional<std::string> assigned;
    // The comparison is strict: with a threshold of 0.7, a distance of exactly 0.7 is not a match
    // and goes on to the duration check.
    if (closest && distance < threshold) {
        updateExistingLocked(*closest, unit, speechDuration, distance);
        assigned = closest;
    } else if (speechDuration >= minSpeechDuration_) {
        // The distance is passed along for the log message only; it has no influence on the new
        // speaker.
        assigned = createNewLocked(unit, std::nullopt, false, speechDuration, distance);
    } else {
        logger_.debug("Audio segment too short (" + SpeakerMath::decimal(speechDuration) +
                      "s) to create new speaker");
    }
    if (!assigned) return std::nullopt;
    const auto found = speakerDatabase_.find(*assigned);
    if (found == speakerDatabase_.end()) return std::nullopt;
    return found->second;
}

std::pair<std::optional<std::string>, float> SpeakerManager::findClosestSpeaker(
    const std::vector<float>& embedding) const {
    std::lock_guard lock(mutex_);
    return findClosestLocked(embedding);
}

// An empty database gives no id and +infinity. NaN and +infinity both fail the strict comparison,
// so such speakers are not chosen. On equal distances the first id in the map's text order wins,
// which puts "10" before "2".
std::pair<std::optional<std::string>, float> SpeakerManager::findClosestLocked(
    const std::vector<float>& embedding) const {
    std::optional<std::string> best;
    float bestDistance = infinity;
    for (const auto& [id, speaker] : speakerDatabase_) {
        const float distance = SpeakerUtilities::cosineDistance(embedding, speaker.currentEmbedding);
        if (distance < bestDistance) {
            bestDistance = distance;
            best = id;
        }
    }
    return {best, bestDistance};
}

void SpeakerManager::updateExistingSpeaker(const std::string& id, const std::vector<float>& embedding,
                                           float segmentDuration, float distance) {
    std::lock_guard lock(mutex_);
    updateExistingLocked(id, embedding, segmentDuration, distance);
}

// Being assigned to a speaker and reshaping its voice print are separate decisions. Below
// embeddingThreshold_ the embedding enters the history and the print; at or above it, only
// duration and updatedAt change, and updateCount stays as it is. This keeps a loose match from
// pulling the print away from the voice.
void SpeakerManager::updateExistingLocked(const std::string& id, const std::vector<float>& embedding,
                                          float segmentDuration, float distance) {
    const auto found = speakerDatabase_.find(id);
    if (found == speakerDatabase_.end()) {
        logger_.error("Speaker " + id + " not found in database");
        return;
    }
    Speaker& speaker = found->second;
    if (distance < embeddingThreshold_) {
        // Returns before any field changes, so an embedding this weak adds no duration either.
        if (!(SpeakerMath::sumOfSquares(embedding) > 0.01f)) return;
        // Each update gets a fresh random segment id, under which the entry can later be found in
        // the history.
        speaker.updateMainEmbedding(embedding, segmentDuration, learningAlpha, UUID::random());
    } else {
        speaker.duration += segmentDuration;
        speaker.updatedAt = std::chrono::system_clock::now();
    }
}

std::optional<std::string> SpeakerManager::createNewSpeaker(const std::vector<float>& embedding,
                                                            const std::optional<std::string>& name, bool isPermanent,
                                                            float segmentDuration, float distanceToClosest) {
    std::lock_guard lock(mutex_);
    return createNewLocked(embedding, name, isPermanent, segmentDuration, distanceToClosest);
}

// Both refusals come before the counter moves, so a rejected embedding uses up no number. From the
// initial state the first speaker gets id "1" and, without a given name, "Speaker 1"; afterwards
// nextSpeakerId_ is 2 and highestSpeakerId_ is 1.
std::optional<std::string> SpeakerManager::createNewLocked(const std::vector<float>& embedding,
                                                           const std::optional<std::string>& name, bool isPermanent,
                                                           float segmentDuration, float distanceToClosest) {
    const std::vector<float> unit = SpeakerMath::normalized(embedding);
    // A voice print of no direction is at distance +infinity from everything: a speaker founded
    // on it could never be matched again, so every later segment of that voice would found another.
    if (!SpeakerMath::allFinite(unit) || !(SpeakerMath::sumOfSquares(unit) > 0.01f)) {
        logger_.warning("Refusing to create a speaker from an embedding without direction (" +
                        std::to_string(embedding.size()) + " values)");
        return std::nullopt;
    }
    // Incrementing past the maximum would be signed overflow, which is undefined behaviour.
    if (nextSpeakerId_ == std::numeric_limits<std::int64_t>::max()) {
        logger_.error("Speaker ids are exhausted; no new speaker created");
        return std::nullopt;
    }
    const std::int64_t number = nextSpeakerId_;
    const std::string id = std::to_string(number);
    nextSpeakerId_ += 1;
    highestSpeakerId_ = std::max(highestSpeakerId_, number);
    Speaker speaker(id, name.value_or("Speaker " + id), unit, segmentDuration, std::nullopt, std::nullopt,
                    isPermanent);
    // The founding embedding must also be in the history: later recalculations average the history
    // alone, so without this entry the first update would discard it.
    speaker.addRawEmbedding(RawEmbedding(UUID::random(), unit, std::chrono::system_clock::now()));
    speakerDatabase_.insert_or_assign(id, std::move(speaker));
    logger_.info("Created new speaker " + id + " (distance to closest: " + SpeakerMath::decimal(distanceToClosest) +
                 ")");
    return id;
}

// The limit is inclusive here, unlike in assignSpeaker, so a distance equal to the threshold is
// found. When nothing qualifies, the nearest distance is not reported; the caller gets +infinity
// instead.
std::pair<std::optional<std::string>, float> SpeakerManager::findSpeaker(const std::vector<float>& embedding,
                                                                         std::optional<float> threshold) const {
    std::lock_guard lock(mutex_);
    const auto [id, distance] = findClosestLocked(embedding);
    if (id && distance <= threshold.value_or(speakerThreshold_)) return {id, distance};
    return {std::nullopt, infinity};
}

std::vector<std::pair<std::string, float>> SpeakerManager::findMatchingSpeakers(const std::vector<float>& embedding,
                                                                                std::optional<float> threshold) const {
    std::lock_guard lock(mutex_);
    const float limit = threshold.value_or(speakerThreshold_);
    std::vector<std::pair<std::string, float>> matches;
    for (const auto& [id, speaker] : speakerDatabase_) {
        const float distance = SpeakerUtilities::cosineDistance(embedding, speaker.currentEmbedding);
        // A NaN distance fails this test, which also matters for the sort below: NaN values would
        // break the ordering its comparison has to provide.
        if (distance <= limit) matches.emplace_back(id, distance);
    }
    // Nearest first; the stable sort leaves equal distances in the id order of the map.
    std::stable_sort(matches.begin(), matches.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
    return matches;
}

// The predicate runs while the mutex is held, so calling back into the manager from it would
// deadlock. It sees a full copy of each speaker, history included, which makes the call costly for
// a large database.
std::vector<std::string> SpeakerManager::findSpeakers(const Predicate& predicate) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> ids;
    for (const auto& [id, speaker] : speakerDatabase_) {
        const Speaker copy = speaker;
        if (predicate(copy)) ids.push_back(id);
    }
    return ids;
}

bool SpeakerManager::hasSpeaker(const std::string& id) const {
    std::lock_guard lock(mutex_);
    return speakerDatabase_.count(id) > 0;
}

std::int64_t SpeakerManager::speakerCount() const {
    std::lock_guard lock(mutex_);
    return static_cast<std::int64_t>(speakerDatabase_.size());
}

// Ids compare as text, not as numbers: "1", "10", "2".
std::vector<std::string> SpeakerManager::sortedIdsLocked(bool permanentOnly) const {
    std::vector<std::string> ids;
    for (const auto& [id, speaker] : speakerDatabase_)
        if (!permanentOnly || speaker.isPermanent) ids.push_back(id);
    std::sort(ids.begin(), ids.end());
    return ids;
}

std::vector<std::string> SpeakerManager::speakerIds() const {
    std::lock_guard lock(mutex_);
    return sortedIdsLocked(false);
}

std::vector<std::string> SpeakerManager::permanentSpeakerIds() const {
    std::lock_guard lock(mutex_);
    return sortedIdsLocked(true);
}

// Copies the whole database while holding the lock, so other callers wait meanwhile; for a single
// record getSpeaker is cheaper.
SpeakerManager::Database SpeakerManager::getAllSpeakers() const {
    std::lock_guard lock(mutex_);
    return speakerDatabase_;
}

// The list follows the map's order, so speakers come out by id as text.
std::vector<Speaker> SpeakerManager::getSpeakerList() const {
    std::lock_guard lock(mutex_);
    std::vector<Speaker> speakers;
    speakers.reserve(speakerDatabase_.size());
    for (const auto& entry : speakerDatabase_) speakers.push_back(entry.second);
    return speakers;
}

// Returns a copy, since a reference into the map could be changed or removed by another thread
// once the lock is gone.
std::optional<Speaker> SpeakerManager::getSpeaker(const std::string& id) const {
    std::lock_guard lock(mutex_);
    const auto found = speakerDatabase_.find(id);
    if (found == speakerDatabase_.end()) return std::nullopt;
    return found->second;
}

} // namespace sonexa
