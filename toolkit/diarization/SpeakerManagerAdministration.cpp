// The speaker database's administration: known speakers, permanence, merging, removal, upsert, reset.

#include <algorithm>
#include <limits>

#include "toolkit/diarization/SpeakerManager.h"
#include "toolkit/diarization/SpeakerUtilities.h"

namespace sonexa {

namespace {
// raiseCountersLocked stores a numeric id plus one, and for this value the sum would overflow a
// signed 64-bit integer. An id that isn't a number yields an empty optional, which compares
// unequal to this constant, so text ids pass the check below.
constexpr std::int64_t largestId = std::numeric_limits<std::int64_t>::max();

// A numeric id at the top of the range would leave no id for the next created speaker.
bool leavesNoRoom(const std::string& id) { return SpeakerMath::numericId(id) == largestId; }
} // namespace

// Expects the caller to hold mutex_ and to have refused the largest id, since the + 1 below has no
// overflow check of its own. The counters only move up here: with highest 9 and next 10, the id
// "12" gives 12 and 13, while "4" or a text id such as "guest" changes nothing.
void SpeakerManager::raiseCountersLocked(const std::string& id) {
    if (const auto value = SpeakerMath::numericId(id)) {
        highestSpeakerId_ = std::max(highestSpeakerId_, *value);
        nextSpeakerId_ = std::max(nextSpeakerId_, *value + 1);
    }
}

// Loads the list under one lock, so other calls that take mutex_ see either none or all of it. An
// entry with an embedding size other than 256 or with the largest numeric id is skipped with a
// warning, and the rest still load. The mode matters only for ids already stored, which includes
// an id that appears twice in the list: the second entry then meets the first one.
void SpeakerManager::initializeKnownSpeakers(const std::vector<Speaker>& speakers, SpeakerInitializationMode mode,
                                             bool protectPermanent) {
    std::lock_guard lock(mutex_);
    // Must run before the loop, or it would wipe the speakers just loaded. With protectPermanent
    // the permanent speakers survive it, which is why the loop can still meet stored ids in reset
    // mode.
    if (mode == SpeakerInitializationMode::reset) resetLocked(protectPermanent);
    for (const Speaker& known : speakers) {
        const std::string& id = known.id;
        if (known.currentEmbedding.size() != 256) {
            logger_.warning("Skipping speaker " + id +
                            " - invalid embedding size: " + std::to_string(known.currentEmbedding.size()));
            continue;
        }
        if (leavesNoRoom(id)) {
            logger_.warning("Skipping speaker " + id + " - id leaves no room for new speaker ids");
            continue;
        }
        const auto stored = speakerDatabase_.find(id);
        if (stored != speakerDatabase_.end()) {
            Speaker& existing = stored->second;
            switch (mode) {
            case SpeakerInitializationMode::merge:
                // The continue statements in this switch go on to the next list entry and so
                // bypass the counter update and the closing log line. A break only leaves the
                // switch and reaches both.
                if (protectPermanent && existing.isPermanent) {
                    logger_.warning("Failed to merge Speaker " + id + " into Speaker " + existing.id +
                                    " because the existing speaker is permanent. Skipping");
                    continue;
                }
                logger_.warning("Speaker " + id + " is already initialized. Merging with old speaker.");
                existing.merge(known, known.name);
                break;
            case SpeakerInitializationMode::overwrite:
            case SpeakerInitializationMode::reset:
                // In reset mode this protects the permanent speakers that resetLocked kept. It
                // also protects a permanent entry loaded earlier from the same list against a
                // later duplicate.
                if (protectPermanent && existing.isPermanent) {
                    logger_.warning("Failed to overwrite Speaker " + id + " because it is permanent. Skipping");
                    continue;
                }
                logger_.warning("Speaker " + id + " is already initialized. Overwriting old speaker.");
                // Replaces the whole record, permanence flag included, so an unprotected permanent
                // speaker becomes ordinary if the incoming one is.
                existing = known;
                break;
            case SpeakerInitializationMode::skip:
                logger_.warning("Speaker " + id + " is already initialized. Skipping new speaker.");
                continue;
            }
        } else {
            speakerDatabase_.insert_or_assign(id, known);
        }
        // Keeps nextSpeakerId_ above the loaded numeric ids, so that a speaker created later
        // doesn't receive an id already in use.
        raiseCountersLocked(id);
        logger_.info("Initialized known speaker: " + id + " with " + std::to_string(known.rawEmbeddings.size()) +
                     " raw embeddings");
    }
    logger_.info("Initialized with " + std::to_string(speakerDatabase_.size()) +
                 " known speakers, next ID will be: " + std::to_string(nextSpeakerId_));
}

// The flag has an effect only where a method checks it, such as removal, merging or reset with
// protection turned on. An unknown id is logged and otherwise ignored.
void SpeakerManager::makeSpeakerPermanent(const std::string& id) {
    std::lock_guard lock(mutex_);
    const auto found = speakerDatabase_.find(id);
    if (found == speakerDatabase_.end()) {
        logger_.warning("Failed to mark speaker " + id + " as permanent (speaker not found).");
        return;
    }
    logger_.info("Marking speaker " + id + " as permanent.");
    found->second.isPermanent = true;
}

void SpeakerManager::revokePermanence(const std::string& id) {
    std::lock_guard lock(mutex_);
    const auto found = speakerDatabase_.find(id);
    if (found == speakerDatabase_.end()) {
        logger_.warning("Failed to revoke permanence from speaker " + id + " (speaker not found).");
        return;
    }
    logger_.info("Revoking permanence from speaker " + id + ".");
    found->second.isPermanent = false;
}

// Folds the source into the destination and then deletes the source. An unknown id, two equal ids
// or a protected source end the call without a change or a log line. Only the source's permanence
// is checked, because the source is the record that disappears; a permanent destination may still
// take in others.
void SpeakerManager::mergeSpeaker(const std::string& sourceId, const std::string& destinationId,
                                  const std::optional<std::string>& newName, bool protectPermanent) {
    std::lock_guard lock(mutex_);
    // Without this test a speaker would be merged with itself and then erased.
    if (sourceId == destinationId) return;
    const auto source = speakerDatabase_.find(sourceId);
    const auto destination = speakerDatabase_.find(destinationId);
    if (source == speakerDatabase_.end() || destination == speakerDatabase_.end()) return;
    if (protectPermanent && source->second.isPermanent) return;
    const Speaker copy = source->second;
    destination->second.merge(copy, newName);
    speakerDatabase_.erase(source);
}

// Compares each unordered pair once and returns (source, destination) ids in the argument order of
// mergeSpeaker. A speaker can occur in several pairs, so after one merge a later pair may name an
// id that is gone; mergeSpeaker then does nothing.
std::vector<std::pair<std::string, std::string>> SpeakerManager::findMergeablePairs(std::optional<float> threshold,
                                                                                    bool skipPermanentPairs) const {
    std::lock_guard lock(mutex_);
    const float limit = threshold.value_or(speakerThreshold_);
    std::vector<std::pair<std::string, std::string>> pairs;
    std::vector<const Speaker*> speakers;
    // The pointers refer to records inside the database and stay valid because the lock is held
    // and nothing is inserted or erased before the return.
    for (const auto& entry : speakerDatabase_) speakers.push_back(&entry.second);
    for (size_t i = 0; i < speakers.size(); ++i) {
        for (size_t j = i + 1; j < speakers.size(); ++j) {
            const Speaker& a = *speakers[i];
            const Speaker& b = *speakers[j];
            if (skipPermanentPairs && a.isPermanent && b.isPermanent) {
                logger_.info("findMergeablePairs: Skipping " + a.id + " and " + b.id + " as both are permanent");
                continue;
            }
            const float distance = SpeakerUtilities::cosineDistance(a.currentEmbedding, b.currentEmbedding);
            // The comparison is strict, so a distance equal to the limit doesn't count. Embeddings
            // of unequal size or zero magnitude have an infinite distance and therefore never form
            // a pair.
            if (distance < limit) {
                // Puts a permanent speaker second, as the one to keep. If only a is permanent, or
                // neither is, the pair is (b, a), and a is kept.
                if (b.isPermanent)
                    pairs.emplace_back(a.id, b.id);
                else
                    pairs.emplace_back(b.id, a.id);
            }
        }
    }
    return pairs;
}

void SpeakerManager::removeSpeaker(const std::string& id, bool protectPermanent) {
    std::lock_guard lock(mutex_);
    const auto found = speakerDatabase_.find(id);
    // The end test has to come before the flag is read, since an end iterator must not be
    // dereferenced.
    if (protectPermanent && found != speakerDatabase_.end() && found->second.isPermanent) {
        logger_.warning("Failed to remove speaker: " + id + " (Speaker is permanent)");
        return;
    }
    if (found == speakerDatabase_.end()) {
        logger_.warning("Failed to remove speaker: " + id + " (Speaker not found)");
        return;
    }
    speakerDatabase_.erase(found);
    logger_.info("Removing speaker: " + id);
}

// Expects the caller to hold mutex_. It loops over a copy, so erasing from the live database can't
// invalidate the iteration, and id is still readable for the log line after its record is gone.
// The predicate runs while the lock is held and before the permanence test, so it sees protected
// speakers too.
void SpeakerManager::removeWhereLocked(const Predicate& predicate, bool protectPermanent, const std::string& reason) {
    const Database snapshot = speakerDatabase_;
    for (const auto& [id, speaker] : snapshot) {
        if (!predicate(speaker)) continue;
        if (protectPermanent && speaker.isPermanent) continue;
        speakerDatabase_.erase(id);
        logger_.info("Removing speaker " + id + " " + reason);
    }
}

// The comparison is strict: a speaker last updated exactly at the cutoff stays.
void SpeakerManager::removeInactiveSpeakers(Date cutoff, bool protectPermanent) {
    std::lock_guard lock(mutex_);
    removeWhereLocked([cutoff](const Speaker& speaker) { return speaker.updatedAt < cutoff; }, protectPermanent,
                      "due to inactivity");
}

// Turns an age into a point in time; 90.5 seconds gives a cutoff 90.5 seconds before now. The lock
// is left to removeInactiveSpeakers, which takes it itself.
void SpeakerManager::removeSpeakersInactiveFor(double seconds, bool protectPermanent) {
    const Date cutoff = std::chrono::system_clock::now() -
                        std::chrono::duration_cast<Date::duration>(std::chrono::duration<double>(seconds));
    removeInactiveSpeakers(cutoff, protectPermanent);
}

void SpeakerManager::removeSpeakers(const Predicate& predicate, bool protectPermanent) {
    std::lock_guard lock(mutex_);
    removeWhereLocked(predicate, protectPermanent, "based on predicate");
}

void SpeakerManager::removeSpeakersMatching(const Predicate& predicate) { removeSpeakers(predicate, true); }

void SpeakerManager::upsertSpeaker(const Speaker& speaker) {
    upsertSpeakerValues(speaker.id, speaker.name, speaker.currentEmbedding, speaker.rawEmbeddings,
                        speaker.updateCount, speaker.createdAt, speaker.updatedAt, speaker.duration,
                        speaker.isPermanent);
}

// Updates a stored speaker or inserts a new one, and the two paths treat missing values
// differently. An update keeps the stored name if none is given, leaves createdAt alone and can
// set the permanence flag but not clear it; revokePermanence does that. An insert uses the id as
// the missing name. In both, a missing update time becomes the current time.
void SpeakerManager::upsertSpeakerValues(const std::string& id, const std::optional<std::string>& name,
                                         const std::vector<float>& currentEmbedding,
                                         const std::vector<RawEmbedding>& rawEmbeddings, std::int64_t updateCount,
                                         std::optional<Date> createdAt, std::optional<Date> updatedAt, float duration,
                                         bool isPermanent) {
    const Date now = std::chrono::system_clock::now();
    std::lock_guard lock(mutex_);
    if (const auto found = speakerDatabase_.find(id); found != speakerDatabase_.end()) {
        Speaker& speaker = found->second;
        speaker.currentEmbedding = currentEmbedding;
        speaker.duration = duration;
        speaker.rawEmbeddings = rawEmbeddings;
        speaker.updateCount = updateCount;
        speaker.updatedAt = updatedAt.value_or(now);
        if (name) speaker.name = *name;
        if (isPermanent) speaker.isPermanent = true;
        logger_.info("Updated existing speaker: " + id);
        return;
    }
    // Checked only on insertion, because the update path stores no new id and doesn't touch the
    // counters.
    if (leavesNoRoom(id)) {
        logger_.warning("Skipping speaker " + id + " - id leaves no room for new speaker ids");
        return;
    }
    Speaker speaker(id, name.value_or(id), currentEmbedding, duration, createdAt.value_or(now), updatedAt.value_or(now),
                    isPermanent);
    speaker.rawEmbeddings = rawEmbeddings;
    speaker.updateCount = updateCount;
    speakerDatabase_.insert_or_assign(id, std::move(speaker));
    raiseCountersLocked(id);
    logger_.info("Inserted new speaker: " + id);
}

void SpeakerManager::reset(bool keepPermanent) {
    std::lock_guard lock(mutex_);
    resetLocked(keepPermanent);
}

// Expects the caller to hold mutex_. Unlike raiseCountersLocked it can lower the counters, since
// it rebuilds them from what is left: if permanent speakers "3" and "7" stay, the next id is 8. If
// none stay, or only ones with text ids, numbering starts at 1 again.
void SpeakerManager::resetLocked(bool keepPermanent) {
    if (keepPermanent) {
        std::erase_if(speakerDatabase_, [](const auto& entry) { return !entry.second.isPermanent; });
        highestSpeakerId_ = 0;
        for (const auto& entry : speakerDatabase_)
            if (const auto value = SpeakerMath::numericId(entry.first))
                highestSpeakerId_ = std::max(highestSpeakerId_, *value);
        nextSpeakerId_ = highestSpeakerId_ + 1;
    } else {
        speakerDatabase_.clear();
        nextSpeakerId_ = 1;
        highestSpeakerId_ = 0;
    }
    logger_.info("Speaker database reset");
}

// Afterwards protectPermanent shields none of the speakers stored so far, until they are marked
// again.
void SpeakerManager::resetPermanentFlags() {
    std::lock_guard lock(mutex_);
    for (auto& entry : speakerDatabase_) entry.second.isPermanent = false;
}

} // namespace sonexa
