// Moving one segment's history entry between speakers, and summary figures of the database.

#include <algorithm>
#include <cstdio>

#include "toolkit/diarization/SpeakerManager.h"

namespace sonexa {

// Moves one history entry and leaves both speakers' main embedding and duration as they were. It
// returns false if a speaker is unknown or the source has no such segment, and in those cases
// nothing changes. If several entries share the segment id, only the first is moved.
bool SpeakerManager::reassignSegment(const UUID& segmentId, const std::string& fromSpeakerId,
                                     const std::string& toSpeakerId) {
    std::lock_guard lock(mutex_);
    const auto source = speakerDatabase_.find(fromSpeakerId);
    const auto destination = speakerDatabase_.find(toSpeakerId);
    if (source == speakerDatabase_.end() || destination == speakerDatabase_.end()) {
        logger_.warning("One or both speakers not found: from=" + fromSpeakerId + ", to=" + toSpeakerId);
        return false;
    }
    auto& history = source->second.rawEmbeddings;
    const auto entry = std::find_if(history.begin(), history.end(),
                                    [&](const RawEmbedding& e) { return e.segmentId == segmentId; });
    if (entry == history.end()) {
        logger_.warning("Segment " + segmentId.uuidString() + " not found in speaker " + fromSpeakerId);
        return false;
    }
    // Moving a segment to the speaker it is already with leaves it where it is; copying it over
    // would put the entry into that history twice.
    if (source == destination) return true;
    // The copy has to be made before the erase, which invalidates the iterator entry.
    RawEmbedding moved = *entry;
    history.erase(entry);
    destination->second.rawEmbeddings.push_back(std::move(moved));
    logger_.info("Reassigned segment " + segmentId.uuidString() + " from " + fromSpeakerId + " to " + toSpeakerId);
    return true;
}

std::vector<std::string> SpeakerManager::sortedSpeakerIds() const {
    std::lock_guard lock(mutex_);
    return sortedIdsLocked(false);
}

// Computes the figures in one pass under the lock, so they describe a single state of the
// database. The early return for an empty database also prevents a division by zero below.
SpeakerManager::GlobalStatistics SpeakerManager::globalStatistics() const {
    std::lock_guard lock(mutex_);
    if (speakerDatabase_.empty()) return {0, 0.0f, 0.0f, 0};
    float totalDuration = 0;
    std::int64_t totalUpdates = 0, withHistory = 0;
    for (const auto& [id, speaker] : speakerDatabase_) {
        totalDuration += speaker.duration;
        totalUpdates += speaker.updateCount;
        if (!speaker.rawEmbeddings.empty()) ++withHistory;
    }
    const auto count = static_cast<std::int64_t>(speakerDatabase_.size());
    // Average updates per speaker, divided by ten. Three speakers with 45 updates in total give 15
    // / 10 = 1.5: the log shows 1.50, while the returned value is capped at 1.0.
    const float confidence = static_cast<float>(totalUpdates) / static_cast<float>(count) / 10.0f;
    char text[256];
    // The casts match the format: %lld needs long long, whichever type std::int64_t stands for on
    // the platform.
    std::snprintf(text, sizeof text, "Global stats - Speakers: %lld, Duration: %.1fs, Avg confidence: %.2f, With history: %lld",
                  static_cast<long long>(count), static_cast<double>(totalDuration), static_cast<double>(confidence),
                  static_cast<long long>(withHistory));
    logger_.info(text);
    return {count, totalDuration, std::min(confidence, 1.0f), withHistory};
}

} // namespace sonexa
