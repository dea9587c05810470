// The processing of a stopped recording: transcript, then speakers.
#include <algorithm>
#include <set>

#include <QString>
#include <QTextBoundaryFinder>

#include "app/services/speech/DiarizationService.h"
#include "app/services/speech/StreamingTranscriber.h"
#include "app/services/speech/TranscriptionService.h"
#include "app/shell/AppServices.h"
#include "app/shell/MeetingListViewModel.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/log/Log.h"

namespace parlora {

namespace {

using Path = std::optional<std::filesystem::path>;

// An unset path stays unset, so a recording with only one of its two audio files reaches the
// services as one path and one nullopt.
Path pathOf(const std::optional<std::string>& stored) { return stored ? Path(*stored) : std::nullopt; }

// The first `count` user-perceived characters of the text, in lower case.
QString leadingCharacters(const std::string& text, int count) {
    // Lowercasing comes before the boundary search because it can change the length of a text;
    // `end` is an index into `lower`, not into the original.
    const QString lower = QString::fromStdString(text).toLower();
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, lower);
    int end = 0;
    for (int taken = 0; taken < count; ++taken) {
        const qsizetype next = finder.toNextBoundary();
        // The finder returns -1 once the text is used up, so a text shorter than `count` is
        // returned whole and an empty one gives an empty string.
        if (next < 0) break;
        end = int(next);
    }
    return lower.left(end);
}

// The transcript's distinct speaker labels, sorted and joined; "no speaker" when it has none.
std::string speakerList(const Transcript& transcript) {
    std::set<std::string> labels;
    for (const TranscriptSegment& segment : transcript.segments)
        if (segment.speakerLabel) labels.insert(*segment.speakerLabel);
    std::string list;
    for (const std::string& label : labels) list += (list.empty() ? "" : ", ") + label;
    return list.empty() ? "no speaker" : list;
}

} // namespace

// Removes repeats where consecutive live segments overlap. A segment is dropped whole when it has
// the same source as the last kept one, starts less than 0.3 after that one's end, and its first
// ten characters occur anywhere in that one's text, ignoring case. If the last kept segment ends
// at 5.0 with "bis morgen um zehn", one starting at 5.2 with "Morgen um zehn" has the head "morgen
// um " and is dropped; starting at 5.3 or later it stays.
std::vector<TranscriptSegment> MeetingListViewModel::refineLiveSegments(std::vector<TranscriptSegment> segments) {
    // The overlap test looks only at the preceding kept segment, so it needs start order. The
    // stable sort leaves segments with equal start times in the order they came.
    std::stable_sort(segments.begin(), segments.end(),
                     [](const TranscriptSegment& a, const TranscriptSegment& b) { return a.startTime < b.startTime; });
    std::vector<TranscriptSegment> result;
    result.reserve(segments.size());
    for (TranscriptSegment& segment : segments) {
        if (!result.empty()) {
            const TranscriptSegment& last = result.back();
            const QString head = leadingCharacters(segment.text, 10);
            // Every string contains the empty string, so without the `isEmpty` check a segment
            // with no text would count as a repeat.
            const bool repeats = last.source == segment.source && segment.startTime < last.endTime + 0.3
                                 && !head.isEmpty() && QString::fromStdString(last.text).toLower().contains(head);
            if (repeats) continue;
        }
        result.push_back(std::move(segment));
    }
    return result;
}

// Entry point for one meeting, which is marked busy before anything else so that a second call
// returns at once. The steps that follow hand the meeting on to one another, and each way out of
// them must call `resetProcessingState` and `finishOperation`.
void MeetingListViewModel::processRecording(const Uuid& meetingID) {
    if (isBusy(meetingID)) return;
    busyMeetings_.insert(meetingID);
    setProcessing(true, meetingID);
    if (!findMeeting(meetingID)) {
        resetProcessingState();
        finishOperation(meetingID);
        return;
    }
    afterLiveSegments(meetingID, [this, meetingID] {
        std::vector<TranscriptSegment> live;
        // Only the live segments of this meeting's own recording, and only once.
        if (liveTake_ && liveTake_->meetingID == meetingID) live = std::move(liveTake_->segments);
        if (liveTake_ && liveTake_->meetingID == meetingID) liveTake_.reset();
        // Empty when there was no live take, when it belonged to another meeting, or when it held
        // no segments; the audio files are then transcribed instead.
        if (live.empty()) {
            transcribeFiles(meetingID);
            return;
        }
        setProcessingStage("Verfeinere Transkript…");
        Transcript transcript;
        transcript.segments = refineLiveSegments(std::move(live));
        // An unset preference and an empty one both end up as "de".
        const std::string language = services_.defaults().string("whisperLanguage").value_or("");
        transcript.language = language.empty() ? "de" : language;
        storeTranscript(meetingID, std::move(transcript));
    });
}

// Saves what the live transcription has so far as the meeting's transcript, without speaker
// detection and without changing the status. It acts only while the meeting is still transcribing
// and has no transcript, so a stored one is not overwritten.
void MeetingListViewModel::keepLiveTranscript() {
    if (!liveTake_) return;
    const Meeting* meeting = findMeeting(liveTake_->meetingID);
    if (!meeting || meeting->transcript || meeting->status != MeetingStatus::transcribing) return;
    // A copy, not a move: `liveTake_` keeps its segments for `processRecording`.
    std::vector<TranscriptSegment> segments = liveTake_->segments;
    // Until the take is ready, the transcriber's partial segments replace those in the take; with
    // no transcriber the take's own are used.
    if (!liveTake_->ready)
        if (const StreamingTranscriber* live = liveTranscriber()) segments = live->partialSegments();
    if (segments.empty()) return;
    Meeting kept = *meeting;
    Transcript transcript;
    transcript.segments = refineLiveSegments(std::move(segments));
    const std::string language = services_.defaults().string("whisperLanguage").value_or("");
    transcript.language = language.empty() ? "de" : language;
    kept.transcript = std::move(transcript);
    updateMeeting(kept);
}

void MeetingListViewModel::transcribeFiles(const Uuid& meetingID) {
    const Meeting* meeting = findMeeting(meetingID);
    if (!meeting) {
        resetProcessingState();
        finishOperation(meetingID);
        return;
    }
    setProcessingStage("Whisper-Modell lädt + transkribiert…");
    setProcessingProgress(0);
    TranscriptionService& transcription = services_.transcription();
    // The paths are copied out here so that the job on the workers does not depend on the
    // `meeting` pointer.
    const Path mic = pathOf(meeting->micAudioPath), system = pathOf(meeting->systemAudioPath);
    ui_.run<Transcript>(
        services_.workers(),
        [&transcription, mic, system, stop = stop_.get_token(), progress = progressReporter(meetingID)] {
            return transcription.transcribeRecording(mic, system, std::nullopt, stop, progress);
        },
        [this, meetingID](Outcome<Transcript> outcome) {
            if (!outcome.succeeded()) {
                const std::string description = outcome.errorDescription();
                platform::Log::parlora("Transcription error: " + description, platform::LogLevel::error);
                // Looked up again because the meeting may have changed or gone while the job ran.
                // Starting from the current state keeps other changes made meanwhile.
                if (const Meeting* current = findMeeting(meetingID)) {
                    Meeting failed = *current;
                    failed.status = MeetingStatus::failed;
                    failed.errorMessage = "Transkription: " + description;
                    updateMeeting(failed);
                }
                resetProcessingState();
                finishOperation(meetingID);
                return;
            }
            storeTranscript(meetingID, std::move(*outcome.value));
        });
}

// Live and file transcripts both arrive here. The transcript is saved before the speaker detection
// starts, so a failure there costs only the speaker labels.
void MeetingListViewModel::storeTranscript(const Uuid& meetingID, Transcript transcript) {
    const Meeting* current = findMeeting(meetingID);
    if (!current) {
        resetProcessingState();
        finishOperation(meetingID);
        return;
    }
    Meeting transcribed = *current;
    // Copied, since the diarization job below captures `transcript` as its input.
    transcribed.transcript = transcript;
    transcribed.status = MeetingStatus::diarizing;
    // Clears the message that an earlier failed run may have left.
    transcribed.errorMessage.reset();
    updateMeeting(transcribed);

    setProcessingStage("Erkenne Sprecher…");
    setProcessingProgress(0);
    DiarizationService& diarization = services_.diarization();
    const Path mic = pathOf(transcribed.micAudioPath), system = pathOf(transcribed.systemAudioPath);
    ui_.run<Transcript>(
        services_.workers(),
        [&diarization, transcript, mic, system, stop = stop_.get_token(), progress = progressReporter(meetingID)] {
            return diarization.diarizeMeeting(transcript, mic, system, std::nullopt, stop, progress);
        },
        [this, meetingID](Outcome<Transcript> outcome) {
            if (!outcome.succeeded())
                platform::Log::parlora("Diarization error: " + outcome.errorDescription()
                                           + " — keep transcript without speakers",
                                       platform::LogLevel::error);
            else
                // Says that the speakers were looked for, also when none was found.
                platform::Log::parlora("Diarization done: " + speakerList(*outcome.value));
            // The meeting is completed even when diarization failed; it then keeps the transcript
            // it already has. The result is moved out only here, after the log line above has read
            // its speakers.
            if (const Meeting* latest = findMeeting(meetingID)) {
                Meeting done = *latest;
                if (outcome.succeeded()) done.transcript = std::move(*outcome.value);
                done.status = MeetingStatus::completed;
                updateMeeting(done);
            }
            resetProcessingState();
            finishOperation(meetingID);
        });
}

} // namespace parlora
