/*
 * Applies the user's edits to stored meetings. An edit finds its meeting in the store, changes a
 * copy and passes the whole copy to MeetingStore::update, which replaces the listed meeting and
 * has it written; the listed one is never changed in place. If the meeting is gone, nothing is
 * written. Naming a segment's speaker is the one edit that leaves the UI thread: a worker compares
 * voices in copied segments, and its result is applied to the meeting as it stands by then.
 */
#include "app/shell/meetings/MeetingEditor.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <set>

#include <QString>

#include "app/model/SpeakerDirectory.h"
#include "app/services/recording/AudioCaptureService.h"
#include "app/services/recording/AudioPlaybackService.h"
#include "app/shell/AppServices.h"
#include "app/shell/meetings/MeetingStore.h"
#include "app/shell/meetings/ProcessingState.h"
#include "app/shell/meetings/RecordingSession.h"
#include "platform/dispatch/Cancellation.h"
#include "platform/log/Log.h"

namespace parlora {

namespace {

std::string trimmedText(const std::string& text) { return QString::fromStdString(text).trimmed().toStdString(); }

// The embedding of one segment's audio; absent when the slice cannot be read or gives nothing.
std::optional<std::vector<float>> segmentEmbedding(AppServices& services, const std::string& path,
                                                   const TranscriptSegment& segment) {
    std::vector<float> samples;
    // Only the reading is guarded, so one unreadable slice costs its own segment the match and the
    // comparison of the others goes on.
    try {
        samples = AudioPlaybackService::readAudioSlice(path, segment.startTime, segment.endTime);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (samples.empty()) return std::nullopt;
    return services.extractEmbedding(samples);
}

// What the speaker assignment found off the UI thread.
struct Assignment {
    bool fallback = false;          // no audio or no embedding: rename the label instead
    std::set<Uuid> segmentsToName; // the chosen segment and the similar ones of its source
};

} // namespace

MeetingEditor::MeetingEditor(AppServices& services, MeetingStore& store, RecordingSession& recording,
                             ProcessingState& work)
    : services_(services), store_(store), recording_(recording), work_(work), ui_(this) {}

// The result step of assignSegmentToSpeaker uses this, so ui_ is invalidated before the members
// go. A comparison under way sees the stop request at its next segment, not in the middle of one.
MeetingEditor::~MeetingEditor() {
    ui_.invalidate();
    stop_.request_stop();
}

// Cosine of the angle between two embeddings, so their length does not count. For (3, 4) and (4,
// 3) the dot product is 24 and the norms are 5 and 5, which gives 24 / 25 = 0.96, a match at
// voiceMatchThreshold. The sums run in double to keep rounding small over long vectors.
float MeetingEditor::cosineSimilarity(std::span<const float> a, std::span<const float> b) {
    // Both special results, -1 here and 0 for tiny norms, lie below voiceMatchThreshold, so
    // neither can name a segment.
    if (a.empty() || b.empty() || a.size() != b.size()) return -1.0f;
    double dot = 0, normA = 0, normB = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        dot += double(a[i]) * b[i];
        normA += double(a[i]) * a[i];
        normB += double(b[i]) * b[i];
    }
    const double norms = std::sqrt(normA) * std::sqrt(normB);
    if (norms <= 1e-6) return 0.0f;
    return float(dot / norms);
}

void MeetingEditor::rename(const Uuid& meetingID, const std::string& title) {
    const Meeting* meeting = store_.find(meetingID);
    if (!meeting) return;
    const std::string newTitle = trimmedText(title);
    // Compared after trimming, so a blank title or one that differs only in outer spaces causes no
    // write.
    if (newTitle.empty() || newTitle == meeting->title) return;
    Meeting renamed = *meeting;
    renamed.title = newTitle;
    store_.update(renamed);
}

void MeetingEditor::toggleActionItem(const Uuid& meetingID, const Uuid& itemID) {
    const Meeting* meeting = store_.find(meetingID);
    if (!meeting || !meeting->summary) return;
    Meeting changed = *meeting;
    auto& items = changed.summary->actionItems;
    const auto item = std::find_if(items.begin(), items.end(), [&](const ActionItem& a) { return a.id == itemID; });
    if (item == items.end()) return;
    item->isCompleted = !item->isCompleted;
    store_.update(changed);
}

void MeetingEditor::deleteActionItem(const Uuid& meetingID, const Uuid& itemID) {
    const Meeting* meeting = store_.find(meetingID);
    if (!meeting || !meeting->summary) return;
    Meeting changed = *meeting;
    std::erase_if(changed.summary->actionItems, [&](const ActionItem& a) { return a.id == itemID; });
    store_.update(changed);
}

// Decisions are plain texts without an id, so every entry with this text goes; deleteDecisionAt
// removes just one of several equal ones.
void MeetingEditor::deleteDecision(const Uuid& meetingID, const std::string& decision) {
    const Meeting* meeting = store_.find(meetingID);
    if (!meeting || !meeting->summary) return;
    Meeting changed = *meeting;
    // Canonically equivalent spellings (composed or decomposed umlauts) are the same decision.
    const QString wanted = QString::fromStdString(decision).normalized(QString::NormalizationForm_C);
    std::erase_if(changed.summary->decisions, [&](const std::string& d) {
        return QString::fromStdString(d).normalized(QString::NormalizationForm_C) == wanted;
    });
    store_.update(changed);
}

void MeetingEditor::deleteDecisionAt(const Uuid& meetingID, std::size_t index, const std::string& decision) {
    const Meeting* meeting = store_.find(meetingID);
    if (!meeting || !meeting->summary || index >= meeting->summary->decisions.size()) return;
    // The index may come from an older state of the list. If "B" was picked at 1 in A, B, C and A
    // has since been deleted, index 1 now holds C and nothing is removed. The texts must match
    // exactly here, without normalization.
    if (meeting->summary->decisions[index] != decision) return;
    Meeting changed = *meeting;
    changed.summary->decisions.erase(changed.summary->decisions.begin() + std::ptrdiff_t(index));
    store_.update(changed);
}

void MeetingEditor::toggleQuestionAnswered(const Uuid& meetingID, const Uuid& questionID) {
    const Meeting* meeting = store_.find(meetingID);
    if (!meeting) return;
    Meeting changed = *meeting;
    auto& questions = changed.agentQuestions;
    const auto q = std::find_if(questions.begin(), questions.end(), [&](const AgentQuestion& a) { return a.id == questionID; });
    if (q == questions.end()) return;
    q->answered = !q->answered;
    store_.update(changed);
}

void MeetingEditor::addUserQuestion(const Uuid& meetingID, const std::string& text) {
    const Meeting* meeting = store_.find(meetingID);
    if (!meeting) return;
    Meeting changed = *meeting;
    // The question goes in untrimmed, stamped with the current time and the capture's elapsed
    // time.
    changed.agentQuestions.push_back(AgentQuestion::asked(text, AgentQuestion::Source::user, services_.now(),
                                                          recording_.captureService()->elapsed()));
    store_.update(changed);
}

void MeetingEditor::setExpectedSpeakerCount(const Uuid& meetingID, std::optional<std::int64_t> count) {
    const Meeting* meeting = store_.find(meetingID);
    if (!meeting) return;
    Meeting changed = *meeting;
    changed.expectedSpeakerCount = count;
    store_.update(changed);
}

void MeetingEditor::relabelSpeaker(const Uuid& meetingID, const std::string& oldLabel, const std::string& newLabel) {
    const Meeting* meeting = store_.find(meetingID);
    if (!meeting || !meeting->transcript) return;
    Meeting changed = *meeting;
    // The source is not looked at: a label used on both the microphone and the system track is
    // renamed on both.
    for (TranscriptSegment& segment : changed.transcript->segments)
        if (segment.speakerLabel && *segment.speakerLabel == oldLabel) segment.speakerLabel = newLabel;
    store_.update(changed);
}

// Works by voice, not by label: a similar segment gets the name whatever it was called, and one
// that shares the old label but sounds different keeps it. Renaming by label is only the fallback.
void MeetingEditor::assignSegmentToSpeaker(const Uuid& meetingID, const Uuid& segmentID, const std::string& rawName) {
    const Meeting* meeting = store_.find(meetingID);
    if (!meeting || !meeting->transcript) return;
    const auto& segments = meeting->transcript->segments;
    const auto chosen =
        std::find_if(segments.begin(), segments.end(), [&](const TranscriptSegment& s) { return s.id == segmentID; });
    if (chosen == segments.end()) return;
    const std::string name = trimmedText(rawName);
    if (name.empty()) return;

    const std::optional<std::string> path =
        chosen->source == AudioSource::microphone ? meeting->micAudioPath : meeting->systemAudioPath;
    const std::string oldLabel = chosen->speakerLabel.value_or("?");
    // Whether its file is there is learnt on the worker (a folder may hang): one that is gone or
    // cannot be read renames the label there as well.
    if (!path) {
        relabelSpeaker(meetingID, oldLabel, name);
        return;
    }
    // Using services_ inside the worker's lambda would capture this, and the editor may be gone
    // while the worker runs. The segments are captured as a copy because the store's meeting can
    // change meanwhile.
    AppServices& services = services_;
    ui_.run<Assignment>(
        services_.workers(),
        [&services, path = *path, segment = *chosen, segments, name, stop = stop_.get_token()] {
            Assignment assignment;
            const auto voice = segmentEmbedding(services, path, segment);
            if (!voice) {
                assignment.fallback = true;
                return assignment;
            }
            // Learnt from the chosen segment alone and before the loop, so a comparison stopped
            // later does not undo it. A failure here is only logged; the naming goes on.
            if (!services.speakerDirectory().learnVoice(name, *voice, VoicePrint::Origin::userAssigned))
                platform::Log::parlora("voice of " + name + " not remembered for later meetings", platform::LogLevel::warning);
            for (const TranscriptSegment& other : segments) {
                platform::throwIfCancelled(stop);
                // The user named this segment, so it is included without a comparison.
                if (other.id == segment.id) {
                    assignment.segmentsToName.insert(other.id);
                    continue;
                }
                // Each track has its own audio file, and path is the chosen segment's; the other
                // track's times do not belong to it.
                if (other.source != segment.source) continue;
                const auto embedding = segmentEmbedding(services, path, other);
                // Compared with the chosen voice only, never with a segment matched before, so
                // matches cannot drift from one voice to the next. A segment without an embedding
                // keeps its label.
                if (embedding && cosineSimilarity(*embedding, *voice) >= voiceMatchThreshold)
                    assignment.segmentsToName.insert(other.id);
            }
            return assignment;
        },
        [this, meetingID, oldLabel, name](Outcome<Assignment> outcome) {
            // The value is read only after success. A comparison that failed as a whole is treated
            // like missing audio.
            if (!outcome.succeeded() || outcome.value->fallback) {
                relabelSpeaker(meetingID, oldLabel, name);
            } else if (const Meeting* latest = store_.find(meetingID); latest && latest->transcript) {
                // Starts from the meeting as it is now, so edits made during the comparison
                // survive. Segments are matched by id, so one that no longer exists is simply
                // passed over.
                Meeting changed = *latest;
                for (TranscriptSegment& segment : changed.transcript->segments)
                    if (outcome.value->segmentsToName.contains(segment.id)) segment.speakerLabel = name;
                store_.update(changed);
            }
            // Reached after a fallback too, and when the meeting was deleted meanwhile.
            work_.announceFinished(meetingID);
        });
}

} // namespace parlora
