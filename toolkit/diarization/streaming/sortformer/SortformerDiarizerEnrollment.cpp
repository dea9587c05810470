// Naming a speaker from a clip of that speaker alone.

#include <algorithm>
#include <cstdio>

#include "toolkit/diarization/streaming/sortformer/SortformerDiarizer.h"
#include "toolkit/diarization/streaming/sortformer/SortformerError.h"

namespace sonexa {

namespace {

// The format must take exactly one double. Text beyond 31 characters is cut, as snprintf stays
// within the buffer.
std::string formatted(const char* format, double value) {
    char text[32];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

std::string namePart(const std::optional<std::string>& name) { return name ? "named '" + *name + "'" : "(no name)"; }

} // namespace

// Drops the clip's frames and the speakers outside the known slots, but leaves state_ alone, so
// the voice the model has just heard stays in the cache and FIFO. The zeroed chunk index gives the
// next stream an empty left context, and lets processWhole keep the speakers by default. Needs
// lock_ held.
void SortformerDiarizer::restoreAfterEnrollment(const std::vector<std::int64_t>& known) {
    timeline_->resetKeepingSpeakersWhere([&](const DiarizerSpeaker& speaker) {
        return std::find(known.begin(), known.end(), speaker.index()) != known.end();
    });
    numFramesProcessed_ = 0;
    diarizerChunkIndex_ = 0;
    features_.clear();
    realSamplesReceived_ = 0;
}

// Streams the clip through the model like live audio, then names the slot that spoke most. Returns
// null when the clip is empty or too short, when no speech is found, or when the slot already has
// a name that may not be replaced.
std::shared_ptr<DiarizerSpeaker> SortformerDiarizer::enrollSpeaker(std::span<const float> samples,
                                                                   std::optional<double> sourceSampleRate,
                                                                   std::optional<std::string> name,
                                                                   bool overwritingAssignedSpeakerName) {
    if (samples.empty()) {
        logger_.warning("Failed to enroll speaker " + namePart(name) + " because no speech detected");
        return nullptr;
    }
    const auto clip = resampled(samples, sourceSampleRate);

    std::lock_guard lock(lock_);
    if (!models_) throw SortformerError::notInitialized();
    if (timeline_->hasSegments())
        logger_.warning("Trying to enroll a speaker while timeline has segments; timeline will be reset");
    timeline_->reset(true);
    std::vector<std::int64_t> known;
    // Taken before the clip runs, so that slots which only the clip brings up can be told apart
    // and removed afterwards.
    for (const auto& [slot, speaker] : timeline_->speakers()) known.push_back(slot);

    // Audio left over from an earlier stream would otherwise be heard as part of the clip.
    features_.clear();
    diarizerChunkIndex_ = 0;
    realSamplesReceived_ = 0;
    features_.appendAudio(clip);
    features_.extractFeatures(features_.nextChunkTarget());
    auto chunk = runReadyChunks();
    if (!chunk) {
        // One chunk plus its look-ahead is the least that gives a result. With a factor of 8, a
        // stride of 160, a rate of 16000 and 6 + 7 frames, that is 0.08 * 13 = 1.04 seconds.
        const float seconds = float(config_.subsamplingFactor) * float(config_.melStride) / float(config_.sampleRate) *
                              float(config_.chunkLen + config_.chunkRightContext);
        logger_.warning("Failed to enroll speaker " + namePart(name) + ": not enough audio was provided. " +
                        "Please provide at least " + formatted("%.2f", seconds) + " seconds of speech.");
        // The short clip must not open the next stream from its buffers.
        restoreAfterEnrollment(known);
        return nullptr;
    }
    while (chunk) {
        numFramesProcessed_ += chunk->finalizedFrameCount;
        timeline_->addChunk(*chunk);
        chunk = runReadyChunks();
    }

    // Slots in ascending order: a tie keeps the lowest slot.
    std::shared_ptr<DiarizerSpeaker> chosen;
    std::int64_t most = 0;
    for (const auto& [slot, speaker] : timeline_->speakers()) {
        const std::int64_t frames = speaker->speechFrameCount();
        // The first slot is taken even with 0 frames, so hasSegments is checked below. Counts of
        // 12, 40 and 40 choose the second slot.
        if (!chosen || frames > most) {
            chosen = speaker;
            most = frames;
        }
    }
    std::shared_ptr<DiarizerSpeaker> result;
    if (!chosen || !chosen->hasSegments()) {
        logger_.warning("Failed to enroll speaker " + namePart(name) + " because no speech detected");
    } else {
        const auto oldName = chosen->name();
        if (oldName && !overwritingAssignedSpeakerName) {
            logger_.warning("Failed to enroll speaker " + namePart(name) + ": diarizer matched existing speaker '" +
                            *oldName + "' " + "at index " + std::to_string(chosen->index()) +
                            " and overwritingAssignedSpeakerName=false");
            restoreAfterEnrollment(known);
            return nullptr;
        }
        if (oldName)
            logger_.warning("Newly-enrolled speaker " + namePart(name) + " will overwrite the old one named " +
                            *oldName + " at index " + std::to_string(chosen->index()));
        chosen->setName(name);
        // The slot may already be in the list; a duplicate does no harm, since the list is only
        // searched for membership.
        known.push_back(chosen->index());
        result = chosen;
    }
    restoreAfterEnrollment(known);
    logger_.info("Enrolled speaker " + namePart(name) + " with " + std::to_string(clip.size()) + " samples " + "(" +
                 formatted("%.1f", double(float(clip.size()) / float(config_.sampleRate))) + "s), " +
                 "spkcache=" + std::to_string(state_.spkcacheLength) + ", fifo=" + std::to_string(state_.fifoLength));
    return result;
}

} // namespace sonexa
