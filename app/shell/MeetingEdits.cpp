// The user's edits of one stored meeting.
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <set>

#include <QString>

#include "app/model/MeetingStorage.h"
#include "app/model/SpeakerDirectory.h"
#include "app/services/recording/AudioCaptureService.h"
#include "app/services/recording/AudioPlaybackService.h"
#include "app/services/speech/DiarizationService.h"
#include "app/shell/AppServices.h"
#include "app/shell/MeetingListModel.h"
#include "app/shell/MeetingListViewModel.h"
#include "platform/dispatch/Cancellation.h"
#include "platform/log/Log.h"

namespace parlora {

namespace {

// QString::trimmed() also takes line breaks and Unicode spaces off both ends, so input of nothing
// but blanks comes back empty; the callers treat that as no input.
std::string trimmedText(const std::string& text) { return QString::fromStdString(text).trimmed().toStdString(); }

// None for a text that names no kind; the entry points below then drop the request instead of
// falling back to a default kind.
std::optional<HighlightMarker::Kind> kindFrom(const QString& text) {
    return enumFromString<HighlightMarker::Kind>(text.toStdString());
}

bool fileExists(const std::optional<std::string>& path) {
    // The overload with an error code doesn't throw: a path that can't be examined counts as a
    // file that doesn't exist, the same as an absent path.
    std::error_code error;
    return path && std::filesystem::exists(*path, error);
}

// The embedding of one segment's audio; absent when the slice cannot be read or gives nothing.
std::optional<std::vector<float>> segmentEmbedding(AppServices& services, const std::string& path,
                                                   const TranscriptSegment& segment) {
    std::vector<float> samples;
    try {
        // Only the stretch between the segment's start and end is read. A read that throws ends as
        // "no embedding", so one unreadable slice doesn't stop the pass over the other segments.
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

// Dot product divided by the product of the lengths: {1, 0} against {1, 1} gives 1 / (1 * 1.414),
// about 0.71. Vectors that can't be compared, being empty or of different lengths, give -1, the
// lowest value a cosine can take.
float MeetingListViewModel::cosineSimilarity(std::span<const float> a, std::span<const float> b) {
    if (a.empty() || b.empty() || a.size() != b.size()) return -1.0f;
    // Summed in double, since float sums over a long vector would lose small terms.
    double dot = 0, normA = 0, normB = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        dot += double(a[i]) * b[i];
        normA += double(a[i]) * a[i];
        normB += double(b[i]) * b[i];
    }
    const double norms = std::sqrt(normA) * std::sqrt(normB);
    // A vector of (nearly) no length has no direction; the division would blow up or give NaN, so
    // the pair counts as unrelated with 0.
    if (norms <= 1e-6) return 0.0f;
    return float(dot / norms);
}

void MeetingListViewModel::renameMeeting(const Uuid& meetingID, const std::string& title) {
    const Meeting* meeting = findMeeting(meetingID);
    if (!meeting) return;
    const std::string newTitle = trimmedText(title);
    // A title that is empty or the same after trimming ends here, so no update is made for it: "
    // Plan " over "Plan" changes nothing.
    if (newTitle.empty() || newTitle == meeting->title) return;
    // The listed meeting is reached through a const pointer: an edit is made on a copy and handed
    // to updateMeeting() as a whole. The other edits here follow the same pattern.
    Meeting renamed = *meeting;
    renamed.title = newTitle;
    updateMeeting(renamed);
}

void MeetingListViewModel::toggleActionItem(const Uuid& meetingID, const Uuid& itemID) {
    const Meeting* meeting = findMeeting(meetingID);
    if (!meeting || !meeting->summary) return;
    Meeting changed = *meeting;
    auto& items = changed.summary->actionItems;
    const auto item = std::find_if(items.begin(), items.end(), [&](const ActionItem& a) { return a.id == itemID; });
    // The item may be gone by the time the click arrives; then the copy is dropped and nothing is
    // updated.
    if (item == items.end()) return;
    item->isCompleted = !item->isCompleted;
    updateMeeting(changed);
}

void MeetingListViewModel::deleteActionItem(const Uuid& meetingID, const Uuid& itemID) {
    const Meeting* meeting = findMeeting(meetingID);
    if (!meeting || !meeting->summary) return;
    Meeting changed = *meeting;
    std::erase_if(changed.summary->actionItems, [&](const ActionItem& a) { return a.id == itemID; });
    updateMeeting(changed);
}

// Works by text, not by position, so every decision with this text goes: from "A", "B", "A",
// deleting "A" leaves "B". deleteDecisionAt() removes a single one.
void MeetingListViewModel::deleteDecision(const Uuid& meetingID, const std::string& decision) {
    const Meeting* meeting = findMeeting(meetingID);
    if (!meeting || !meeting->summary) return;
    Meeting changed = *meeting;
    // Canonically equivalent spellings (composed or decomposed umlauts) are the same decision.
    const QString wanted = QString::fromStdString(decision).normalized(QString::NormalizationForm_C);
    std::erase_if(changed.summary->decisions, [&](const std::string& d) {
        return QString::fromStdString(d).normalized(QString::NormalizationForm_C) == wanted;
    });
    updateMeeting(changed);
}

void MeetingListViewModel::deleteDecisionAt(const Uuid& meetingID, std::size_t index, const std::string& decision) {
    const Meeting* meeting = findMeeting(meetingID);
    if (!meeting || !meeting->summary || index >= meeting->summary->decisions.size()) return;
    // The index comes from a list the caller saw earlier. If the decisions have shifted since, the
    // text at that place differs and nothing is deleted, rather than the wrong entry. The
    // comparison is exact, without the normalization deleteDecision() does.
    if (meeting->summary->decisions[index] != decision) return;
    Meeting changed = *meeting;
    changed.summary->decisions.erase(changed.summary->decisions.begin() + std::ptrdiff_t(index));
    updateMeeting(changed);
}

void MeetingListViewModel::toggleQuestionAnswered(const Uuid& meetingID, const Uuid& questionID) {
    const Meeting* meeting = findMeeting(meetingID);
    if (!meeting) return;
    Meeting changed = *meeting;
    auto& questions = changed.agentQuestions;
    const auto q = std::find_if(questions.begin(), questions.end(), [&](const AgentQuestion& a) { return a.id == questionID; });
    if (q == questions.end()) return;
    q->answered = !q->answered;
    updateMeeting(changed);
}

void MeetingListViewModel::addUserQuestion(const Uuid& meetingID, const std::string& text) {
    const Meeting* meeting = findMeeting(meetingID);
    if (!meeting) return;
    Meeting changed = *meeting;
    AgentQuestion question;
    question.id = Uuid::random();
    question.text = text;
    question.source = AgentQuestion::Source::user;
    question.timestamp = now();
    question.answered = false;
    question.contextWindowStart = capture_->elapsed();
    changed.agentQuestions.push_back(std::move(question));
    updateMeeting(changed);
}

// None clears the expectation. The count is only stored here; reanalyseSpeakers() reads it when it
// is next asked for.
void MeetingListViewModel::setExpectedSpeakerCount(const Uuid& meetingID, std::optional<std::int64_t> count) {
    const Meeting* meeting = findMeeting(meetingID);
    if (!meeting) return;
    Meeting changed = *meeting;
    changed.expectedSpeakerCount = count;
    updateMeeting(changed);
}

// Renames the label in the whole transcript, on exact equality. If newLabel is already in use, the
// two speakers become one and can't be told apart by label afterwards.
void MeetingListViewModel::relabelSpeaker(const Uuid& meetingID, const std::string& oldLabel,
                                          const std::string& newLabel) {
    const Meeting* meeting = findMeeting(meetingID);
    if (!meeting || !meeting->transcript) return;
    Meeting changed = *meeting;
    for (TranscriptSegment& segment : changed.transcript->segments)
        if (segment.speakerLabel && *segment.speakerLabel == oldLabel) segment.speakerLabel = newLabel;
    updateMeeting(changed);
}

// Names one segment and the ones that sound like it. The checks run on the UI thread, the
// embeddings are computed on a worker, and the labels are set back on the UI thread. Where there
// is no voice to compare, the chosen segment's old label is renamed throughout instead.
void MeetingListViewModel::assignSegmentToSpeaker(const Uuid& meetingID, const Uuid& segmentID,
                                                  const std::string& rawName) {
    const Meeting* meeting = findMeeting(meetingID);
    if (!meeting || !meeting->transcript) return;
    const auto& segments = meeting->transcript->segments;
    const auto chosen =
        std::find_if(segments.begin(), segments.end(), [&](const TranscriptSegment& s) { return s.id == segmentID; });
    if (chosen == segments.end()) return;
    const std::string name = trimmedText(rawName);
    if (name.empty()) return;

    // Microphone and system sound are separate tracks, and a segment's times refer to the track of
    // its source.
    const std::optional<std::string> path =
        chosen->source == AudioSource::microphone ? meeting->micAudioPath : meeting->systemAudioPath;
    const std::string oldLabel = chosen->speakerLabel.value_or("?");
    // Without the track there is no voice to compare, so the rename is done at once and no worker
    // is started.
    if (!fileExists(path)) {
        relabelSpeaker(meetingID, oldLabel, name);
        return;
    }
    // The worker gets the services by reference but path, segments and name as copies: the pointer
    // from findMeeting() and the references into it may not outlive a change of the list.
    // `segments` is a reference here, yet its capture copies the whole vector.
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
            // A voice that can't be remembered costs only later recognition; this meeting's
            // segments are named all the same.
            if (!services.speakerDirectory().learnVoice(name, *voice, VoicePrint::Origin::userAssigned))
                platform::Log::parlora("voice of " + name + " not remembered for later meetings", platform::LogLevel::warning);
            for (const TranscriptSegment& other : segments) {
                // Asked before each segment, since each one may mean reading and embedding audio;
                // a cancelled run leaves by the exception and returns no assignment.
                platform::throwIfCancelled(stop);
                // The chosen segment is named because the user said so, without being measured
                // against itself.
                if (other.id == segment.id) {
                    assignment.segmentsToName.insert(other.id);
                    continue;
                }
                // `path` is the track of the chosen segment's source; the times of a segment from
                // the other source would cut unrelated sound out of it.
                if (other.source != segment.source) continue;
                const auto embedding = segmentEmbedding(services, path, other);
                // A segment without an embedding keeps its label: it is named only on a measured
                // match.
                if (embedding && cosineSimilarity(*embedding, *voice) >= voiceMatchThreshold)
                    assignment.segmentsToName.insert(other.id);
            }
            return assignment;
        },
        [this, meetingID, oldLabel, name](Outcome<Assignment> outcome) {
            // The order matters: the value is read only once the outcome is known to have
            // succeeded. A failed run ends in the same plain rename as one without a voice.
            if (!outcome.succeeded() || outcome.value->fallback) {
                relabelSpeaker(meetingID, oldLabel, name);
            } else if (const Meeting* latest = findMeeting(meetingID); latest && latest->transcript) {
                // Looked up again because the meeting may have been edited or deleted while the
                // worker ran. Only labels are set, matched by segment id, so other edits made
                // meanwhile stay.
                Meeting changed = *latest;
                for (TranscriptSegment& segment : changed.transcript->segments)
                    if (outcome.value->segmentsToName.contains(segment.id)) segment.speakerLabel = name;
                updateMeeting(changed);
            }
            // Sent on each way out of the worker's run, even when the meeting is gone, so a
            // waiting view isn't left hanging.
            emit operationFinished(QString::fromStdString(meetingID.uuidString()));
        });
}

void MeetingListViewModel::reanalyseSpeakers(const Uuid& meetingID) {
    const Meeting* meeting = findMeeting(meetingID);
    if (!meeting || !meeting->transcript) return;
    if (isBusy(meetingID)) return;
    // Marked before the work is queued, on the same thread as the check above, so no second call
    // can slip in between.
    busyMeetings_.insert(meetingID);
    const Transcript transcript = *meeting->transcript;
    const auto mic = meeting->micAudioPath ? std::optional<std::filesystem::path>(*meeting->micAudioPath) : std::nullopt;
    const auto system =
        meeting->systemAudioPath ? std::optional<std::filesystem::path>(*meeting->systemAudioPath) : std::nullopt;
    const auto expected = meeting->expectedSpeakerCount;
    setProcessing(true, meetingID);
    setProcessingStage("Erkenne Sprecher neu…");

    DiarizationService& diarization = services_.diarization();
    // progressReporter() is called here on the UI thread, and only its result travels to the
    // worker, which is given no `this`.
    ui_.run<Transcript>(
        services_.workers(),
        [&diarization, transcript, mic, system, expected, stop = stop_.get_token(),
         progress = progressReporter(meetingID)] {
            return diarization.diarizeMeeting(transcript, mic, system, expected, stop, progress);
        },
        [this, meetingID](Outcome<Transcript> outcome) {
            // A failed run leaves the stored transcript as it was.
            if (!outcome.succeeded()) {
                platform::Log::parlora("Re-analysis failed: " + outcome.errorDescription(), platform::LogLevel::error);
            } else if (const Meeting* latest = findMeeting(meetingID)) {
                // Only the transcript is replaced, on the latest copy: a title or highlight
                // changed during the run is kept.
                Meeting changed = *latest;
                changed.transcript = std::move(*outcome.value);
                updateMeeting(changed);
            }
            // Both calls also follow a failure or a meeting deleted meanwhile; otherwise the
            // processing state set above would stay.
            resetProcessingState();
            finishOperation(meetingID);
        });
}

void MeetingListViewModel::deleteMeeting(const Uuid& meetingID) {
    // Storage comes first, then this list, then the word to the other view models, which so hear
    // of the deletion only after it was asked of the storage. `this` tells them who made it.
    services_.storage().deleteMeeting(meetingID);
    forgetMeeting(meetingID);
    services_.meetingChanges().announceDeleted(meetingID, this);
}

// Works as a switch: a call at 12.0 s opens a marker, the next at 30.5 s sets its end to 30.5 and
// adds none. The note and kind of the closing call are not used.
void MeetingListViewModel::addHighlight(const std::optional<std::string>& note, HighlightMarker::Kind kind) {
    if (!isRecording_ || !currentMeetingID_) return;
    const Meeting* meeting = findMeeting(*currentMeetingID_);
    if (!meeting) return;
    const double at = capture_->elapsed();
    Meeting changed = *meeting;
    auto open = std::find_if(changed.highlights.begin(), changed.highlights.end(),
                             [](const HighlightMarker& h) { return !h.endTimestamp; });
    if (open != changed.highlights.end()) {
        open->endTimestamp = at;
    } else {
        HighlightMarker marker;
        marker.id = Uuid::random();
        marker.timestamp = at;
        marker.note = note;
        marker.kind = kind;
        changed.highlights.push_back(std::move(marker));
    }
    updateMeeting(changed);
}

// Adds a new marker on each call, without looking for an open one, and gives it neither note nor
// end.
void MeetingListViewModel::addQuickHighlight(HighlightMarker::Kind kind) {
    if (!isRecording_ || !currentMeetingID_) return;
    const Meeting* meeting = findMeeting(*currentMeetingID_);
    if (!meeting) return;
    Meeting changed = *meeting;
    HighlightMarker marker;
    marker.id = Uuid::random();
    marker.timestamp = capture_->elapsed();
    marker.kind = kind;
    changed.highlights.push_back(std::move(marker));
    updateMeeting(changed);
}

// --- Text entry points ---------------------------------------------------------------------------------

void MeetingListViewModel::renameMeeting(const QString& meetingID, const QString& title) {
    // These overloads take ids as text; one that doesn't parse makes the call do nothing.
    if (const auto id = parseID(meetingID)) renameMeeting(*id, title.toStdString());
}

void MeetingListViewModel::toggleActionItem(const QString& meetingID, const QString& itemID) {
    const auto id = parseID(meetingID), item = parseID(itemID);
    if (id && item) toggleActionItem(*id, *item);
}

void MeetingListViewModel::deleteActionItem(const QString& meetingID, const QString& itemID) {
    const auto id = parseID(meetingID), item = parseID(itemID);
    if (id && item) deleteActionItem(*id, *item);
}

void MeetingListViewModel::deleteDecision(const QString& meetingID, const QString& decision) {
    if (const auto id = parseID(meetingID)) deleteDecision(*id, decision.toStdString());
}

void MeetingListViewModel::deleteDecisionAt(const QString& meetingID, int index, const QString& decision) {
    const auto id = parseID(meetingID);
    // The sign is checked before the cast, which would turn -1 into a huge index; the upper bound
    // is checked by the typed overload.
    if (id && index >= 0) deleteDecisionAt(*id, std::size_t(index), decision.toStdString());
}

void MeetingListViewModel::toggleQuestionAnswered(const QString& meetingID, const QString& questionID) {
    const auto id = parseID(meetingID), question = parseID(questionID);
    if (id && question) toggleQuestionAnswered(*id, *question);
}

void MeetingListViewModel::addUserQuestion(const QString& meetingID, const QString& text) {
    if (const auto id = parseID(meetingID)) addUserQuestion(*id, text.toStdString());
}

void MeetingListViewModel::setExpectedSpeakerCount(const QString& meetingID, int count) {
    // Zero or less stands for "no expectation": 3 is stored as 3, 0 clears the count.
    if (const auto id = parseID(meetingID))
        setExpectedSpeakerCount(*id, count > 0 ? std::optional<std::int64_t>(count) : std::nullopt);
}

void MeetingListViewModel::relabelSpeaker(const QString& meetingID, const QString& oldLabel, const QString& newLabel) {
    if (const auto id = parseID(meetingID)) relabelSpeaker(*id, oldLabel.toStdString(), newLabel.toStdString());
}

void MeetingListViewModel::assignSegmentToSpeaker(const QString& meetingID, const QString& segmentID,
                                                  const QString& name) {
    const auto id = parseID(meetingID), segment = parseID(segmentID);
    if (id && segment) assignSegmentToSpeaker(*id, *segment, name.toStdString());
}

void MeetingListViewModel::reanalyseSpeakers(const QString& meetingID) {
    if (const auto id = parseID(meetingID)) reanalyseSpeakers(*id);
}

void MeetingListViewModel::deleteMeeting(const QString& meetingID) {
    if (const auto id = parseID(meetingID)) deleteMeeting(*id);
}

void MeetingListViewModel::addHighlight(const QString& note, const QString& kind) {
    const auto parsed = kindFrom(kind);
    if (!parsed) return;
    // An empty text becomes an absent note, so a marker never stores an empty string from here.
    addHighlight(note.isEmpty() ? std::nullopt : std::optional(note.toStdString()), *parsed);
}

void MeetingListViewModel::addQuickHighlight(const QString& kind) {
    if (const auto parsed = kindFrom(kind)) addQuickHighlight(*parsed);
}

} // namespace parlora
