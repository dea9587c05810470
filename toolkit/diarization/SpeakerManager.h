#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "toolkit/diarization/Speaker.h"
#include "toolkit/shared/text/AppLogger.h"

namespace sonexa {

// The diarizer's speaker database: Speaker records under text ids, created ones numbered
// "1", "2", ... Every embedding is matched by cosine distance against the stored voice prints
// and refines a close speaker, founds a new one or is dropped. Nothing throws; refusals are logged.
// Thread rule: every operation takes the one lock, so any thread may call at any time; the
// predicates of findSpeakers/removeSpeakers run under it and must not call back into the manager.
class SpeakerManager {
public:
    using Database = std::map<std::string, Speaker>;
    using Predicate = std::function<bool(const Speaker&)>;

    struct GlobalStatistics {
        std::int64_t speakerCount;
        float totalDuration;
        float confidence;
        std::int64_t speakersWithHistory;
    };

    SpeakerManager(float speakerThreshold, float embeddingThreshold, float minSpeechDuration,
                   float minEmbeddingUpdateDuration);
    SpeakerManager(const SpeakerManager&) = delete;
    SpeakerManager& operator=(const SpeakerManager&) = delete;

    // Stored state. The counters keep: highestSpeakerId < nextSpeakerId, and no stored id has a
    // numeric value of nextSpeakerId or more.
    Database speakerDatabase() const;
    std::int64_t nextSpeakerId() const;
    std::int64_t highestSpeakerId() const;
    float speakerThreshold() const;
    float embeddingThreshold() const;
    float minSpeechDuration() const;
    float minEmbeddingUpdateDuration() const;
    void setSpeakerThreshold(float value);
    void setEmbeddingThreshold(float value);
    void setMinSpeechDuration(float value);
    void setMinEmbeddingUpdateDuration(float value);

    // Assignment path.
    std::optional<Speaker> assignSpeaker(const std::vector<float>& embedding, float speechDuration, float confidence,
                                         std::optional<float> speakerThreshold = std::nullopt);
    std::pair<std::optional<std::string>, float> findClosestSpeaker(const std::vector<float>& embedding) const;
    void updateExistingSpeaker(const std::string& id, const std::vector<float>& embedding, float segmentDuration,
                               float distance);
    // The new id; none when the embedding can never be matched (empty, zero or not finite) or the
    // id counter is exhausted.
    std::optional<std::string> createNewSpeaker(const std::vector<float>& embedding,
                                                const std::optional<std::string>& name, bool isPermanent,
                                                float segmentDuration, float distanceToClosest);

    // Matching queries (thresholds inclusive).
    std::pair<std::optional<std::string>, float> findSpeaker(const std::vector<float>& embedding,
                                                             std::optional<float> threshold = std::nullopt) const;
    std::vector<std::pair<std::string, float>> findMatchingSpeakers(const std::vector<float>& embedding,
                                                                    std::optional<float> threshold = std::nullopt) const;
    std::vector<std::string> findSpeakers(const Predicate& predicate) const;

    // Read-only queries; id lists sorted by plain text order.
    bool hasSpeaker(const std::string& id) const;
    std::int64_t speakerCount() const;
    std::vector<std::string> speakerIds() const;
    std::vector<std::string> permanentSpeakerIds() const;
    Database getAllSpeakers() const;
    std::vector<Speaker> getSpeakerList() const;
    std::optional<Speaker> getSpeaker(const std::string& id) const;

    // Administration.
    void initializeKnownSpeakers(const std::vector<Speaker>& speakers, SpeakerInitializationMode mode,
                                 bool protectPermanent);
    void makeSpeakerPermanent(const std::string& id);
    void revokePermanence(const std::string& id);
    void mergeSpeaker(const std::string& sourceId, const std::string& destinationId,
                      const std::optional<std::string>& newName, bool protectPermanent);
    // Pairs (merge away, keep); a permanent speaker is always kept.
    std::vector<std::pair<std::string, std::string>> findMergeablePairs(std::optional<float> threshold,
                                                                        bool skipPermanentPairs) const;
    void removeSpeaker(const std::string& id, bool protectPermanent);
    void removeInactiveSpeakers(Date cutoff, bool protectPermanent);
    void removeSpeakersInactiveFor(double seconds, bool protectPermanent);
    void removeSpeakers(const Predicate& predicate, bool protectPermanent);
    void removeSpeakersMatching(const Predicate& predicate);
    void upsertSpeaker(const Speaker& speaker);
    void upsertSpeakerValues(const std::string& id, const std::optional<std::string>& name,
                             const std::vector<float>& currentEmbedding, const std::vector<RawEmbedding>& rawEmbeddings,
                             std::int64_t updateCount, std::optional<Date> createdAt, std::optional<Date> updatedAt,
                             float duration, bool isPermanent);
    void reset(bool keepPermanent);
    void resetPermanentFlags();

    // Reassignment and statistics.
    bool reassignSegment(const UUID& segmentId, const std::string& fromSpeakerId, const std::string& toSpeakerId);
    std::vector<std::string> sortedSpeakerIds() const;
    GlobalStatistics globalStatistics() const;

private:
    std::pair<std::optional<std::string>, float> findClosestLocked(const std::vector<float>& embedding) const;
    void updateExistingLocked(const std::string& id, const std::vector<float>& embedding, float segmentDuration,
                              float distance);
    std::optional<std::string> createNewLocked(const std::vector<float>& embedding,
                                               const std::optional<std::string>& name, bool isPermanent,
                                               float segmentDuration, float distanceToClosest);
    void resetLocked(bool keepPermanent);
    void removeWhereLocked(const Predicate& predicate, bool protectPermanent, const std::string& reason);
    // Raises the counters past a taken-in id; false when the id leaves no room for a next id.
    void raiseCountersLocked(const std::string& id);
    std::vector<std::string> sortedIdsLocked(bool permanentOnly) const;

    const AppLogger logger_{"SpeakerManager"};
    mutable std::mutex mutex_;
    Database speakerDatabase_;
    std::int64_t nextSpeakerId_ = 1;
    std::int64_t highestSpeakerId_ = 0;
    float speakerThreshold_;
    float embeddingThreshold_;
    float minSpeechDuration_;
    float minEmbeddingUpdateDuration_;
};

} // namespace sonexa
