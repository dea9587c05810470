#include "app/shell/meetings/ProcessingPipeline.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>

#include <QString>
#include <QTextBoundaryFinder>

#include "app/services/speech/DiarizationService.h"
#include "app/services/speech/TranscriptionService.h"
#include "app/shell/AppServices.h"
#include "app/shell/RecordingRegistry.h"
#include "app/shell/meetings/MeetingConversation.h"
#include "app/shell/meetings/MeetingStore.h"
#include "app/shell/meetings/ProcessingState.h"
#include "app/shell/meetings/RecordingSession.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/log/Log.h"

namespace parlora {

namespace {

using Path = std::optional<std::filesystem::path>;

Path pathOf(const std::optional<std::string>& stored) { return stored ? Path(*stored) : std::nullopt; }

// The first `count` user-perceived characters of the text, in lower case.
QString leadingCharacters(const std::string& text, int count) {
    const QString lower = QString::fromStdString(text).toLower();
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, lower);
    int end = 0;
    for (int taken = 0; taken < count; ++taken) {
        const qsizetype next = finder.toNextBoundary();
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

ProcessingPipeline::ProcessingPipeline(AppServices& services, MeetingStore& store, RecordingSession& recording,
                                       ProcessingState& work, MeetingConversation& conversation)
    : services_(services), store_(store), recording_(recording), work_(work), conversation_(conversation), ui_(this) {}

ProcessingPipeline::~ProcessingPipeline() {
    ui_.invalidate();
    stop_.request_stop();
}

std::vector<TranscriptSegment> ProcessingPipeline::refineLiveSegments(std::vector<TranscriptSegment> segments) {
    std::stable_sort(segments.begin(), segments.end(),
                     [](const TranscriptSegment& a, const TranscriptSegment& b) { return a.startTime < b.startTime; });
    std::vector<TranscriptSegment> result;
    result.reserve(segments.size());
    for (TranscriptSegment& segment : segments) {
        if (!result.empty()) {
            const TranscriptSegment& last = result.back();
            const QString head = leadingCharacters(segment.text, 10);
            const bool repeats = last.source == segment.source && segment.startTime < last.endTime + 0.3
                                 && !head.isEmpty() && QString::fromStdString(last.text).toLower().contains(head);
            if (repeats) continue;
        }
        result.push_back(std::move(segment));
    }
    return result;
}

Transcript ProcessingPipeline::keepingEditsMadeMeanwhile(const Transcript& analysed, Transcript result,
                                                         const std::optional<Transcript>& current) {
    if (!current || *current == analysed) return result;
    const Transcript& now = *current;
    using Label = std::optional<std::string>;
    std::map<Uuid, Label> before, found;
    for (const TranscriptSegment& segment : analysed.segments) before.emplace(segment.id, segment.speakerLabel);
    for (const TranscriptSegment& segment : result.segments) found.emplace(segment.id, segment.speakerLabel);

    // A label all of whose segments now carry one other label was renamed or merged as a whole.
    std::map<std::string, std::optional<std::string>> renamed; // empty: not renamed as a whole
    for (const TranscriptSegment& segment : now.segments) {
        const auto was = before.find(segment.id);
        if (was == before.end() || !was->second || was->second == segment.speakerLabel) continue;
        auto [entry, first] = renamed.try_emplace(*was->second, segment.speakerLabel);
        if (!first && entry->second != segment.speakerLabel) entry->second.reset();
    }
    for (const TranscriptSegment& segment : now.segments) {
        const auto was = before.find(segment.id);
        if (was == before.end() || !was->second || was->second != segment.speakerLabel) continue;
        // Some segment of the label kept it: only those that changed were renamed.
        if (const auto entry = renamed.find(*was->second); entry != renamed.end()) entry->second.reset();
    }

    Transcript merged = now;
    for (TranscriptSegment& segment : merged.segments) {
        const auto was = before.find(segment.id);
        const auto labelled = found.find(segment.id);
        if (was == before.end() || labelled == found.end()) continue;
        if (was->second != segment.speakerLabel) continue; // the user's choice stands
        Label label = labelled->second;
        if (label) {
            const auto entry = renamed.find(*label);
            if (entry != renamed.end() && entry->second) label = entry->second;
        }
        segment.speakerLabel = std::move(label);
    }
    return merged;
}

Transcript ProcessingPipeline::liveTranscript(std::vector<TranscriptSegment> segments) const {
    Transcript transcript;
    transcript.segments = refineLiveSegments(std::move(segments));
    const std::string language = services_.defaults().string("whisperLanguage").value_or("");
    transcript.language = language.empty() ? "de" : language;
    return transcript;
}

void ProcessingPipeline::finishWork(const Uuid& meetingID) {
    work_.reset();
    work_.finish(meetingID);
}

void ProcessingPipeline::processRecording(const Uuid& meetingID) {
    if (!work_.claim(meetingID)) return;
    work_.setProcessing(true, meetingID);
    if (!store_.find(meetingID)) {
        finishWork(meetingID);
        return;
    }
    recording_.afterLiveSegments(meetingID, [this, meetingID] {
        std::vector<TranscriptSegment> live = recording_.takeLiveSegments(meetingID);
        if (live.empty()) {
            transcribeFiles(meetingID);
            return;
        }
        work_.setStage("Verfeinere Transkript…");
        storeTranscript(meetingID, liveTranscript(std::move(live)));
    });
}

void ProcessingPipeline::keepLiveTranscript() {
    for (auto& [meetingID, segments] : recording_.pendingLiveSegments()) {
        const Meeting* meeting = store_.find(meetingID);
        if (!meeting || meeting->transcript || meeting->status != MeetingStatus::transcribing) continue;
        if (segments.empty()) continue;
        Meeting kept = *meeting;
        kept.transcript = liveTranscript(std::move(segments));
        store_.update(kept);
    }
}

void ProcessingPipeline::transcribeFiles(const Uuid& meetingID) {
    const Meeting* meeting = store_.find(meetingID);
    if (!meeting) {
        finishWork(meetingID);
        return;
    }
    work_.setStage("Whisper-Modell lädt + transkribiert…");
    work_.setProgress(0);
    TranscriptionService& transcription = services_.transcription();
    const Path mic = pathOf(meeting->micAudioPath), system = pathOf(meeting->systemAudioPath);
    ui_.run<Transcript>(
        services_.workers(),
        [&transcription, mic, system, stop = stop_.get_token(), progress = work_.progressReporter(meetingID)] {
            return transcription.transcribeRecording(mic, system, std::nullopt, stop, progress);
        },
        [this, meetingID](Outcome<Transcript> outcome) {
            if (!outcome.succeeded()) {
                const std::string description = outcome.errorDescription();
                platform::Log::parlora("Transcription error: " + description, platform::LogLevel::error);
                if (const Meeting* current = store_.find(meetingID)) {
                    Meeting failed = *current;
                    failed.status = MeetingStatus::failed;
                    failed.errorMessage = "Transkription: " + description;
                    store_.update(failed);
                }
                finishWork(meetingID);
                return;
            }
            storeTranscript(meetingID, std::move(*outcome.value));
        });
}

void ProcessingPipeline::storeTranscript(const Uuid& meetingID, Transcript transcript) {
    const Meeting* current = store_.find(meetingID);
    if (!current) {
        finishWork(meetingID);
        return;
    }
    Meeting transcribed = *current;
    transcribed.transcript = transcript;
    transcribed.status = MeetingStatus::diarizing;
    transcribed.errorMessage.reset();
    store_.update(transcribed);

    work_.setStage("Erkenne Sprecher…");
    work_.setProgress(0);
    DiarizationService& diarization = services_.diarization();
    const Path mic = pathOf(transcribed.micAudioPath), system = pathOf(transcribed.systemAudioPath);
    ui_.run<Transcript>(
        services_.workers(),
        [&diarization, transcript, mic, system, stop = stop_.get_token(), progress = work_.progressReporter(meetingID)] {
            return diarization.diarizeMeeting(transcript, mic, system, std::nullopt, stop, progress);
        },
        [this, meetingID, transcript](Outcome<Transcript> outcome) {
            if (!outcome.succeeded())
                platform::Log::parlora("Diarization error: " + outcome.errorDescription()
                                           + " — keep transcript without speakers",
                                       platform::LogLevel::error);
            else
                // Says that the speakers were looked for, also when none was found.
                platform::Log::parlora("Diarization done: " + speakerList(*outcome.value));
            if (const Meeting* latest = store_.find(meetingID)) {
                Meeting done = *latest;
                if (outcome.succeeded())
                    done.transcript = keepingEditsMadeMeanwhile(transcript, std::move(*outcome.value), latest->transcript);
                done.status = MeetingStatus::completed;
                store_.update(done);
            }
            finishWork(meetingID);
        });
}

void ProcessingPipeline::retry(const Uuid& meetingID) {
    const Meeting* meeting = store_.find(meetingID);
    if (!meeting) return;
    // Nothing to retry while the meeting is recorded (here or by the tray's view model) or worked on.
    if (work_.isBusy(meetingID) || recording_.isRecordingMeeting(meetingID)
        || services_.recordings().meetingID() == meetingID)
        return;
    Meeting retried = *meeting;
    retried.errorMessage.reset();
    if (meeting->transcript && meeting->errorMessage
        && meeting->errorMessage->find("Zusammenfassung") != std::string::npos) {
        store_.update(retried);
        conversation_.summarize(meetingID);
        return;
    }
    retried.status = MeetingStatus::transcribing;
    store_.update(retried);
    processRecording(meetingID);
}

void ProcessingPipeline::reanalyseSpeakers(const Uuid& meetingID) {
    const Meeting* meeting = store_.find(meetingID);
    if (!meeting || !meeting->transcript) return;
    if (!work_.claim(meetingID)) return;
    const Transcript transcript = *meeting->transcript;
    const Path mic = pathOf(meeting->micAudioPath), system = pathOf(meeting->systemAudioPath);
    const auto expected = meeting->expectedSpeakerCount;
    work_.setProcessing(true, meetingID);
    work_.setStage("Erkenne Sprecher neu…");

    DiarizationService& diarization = services_.diarization();
    ui_.run<Transcript>(
        services_.workers(),
        [&diarization, transcript, mic, system, expected, stop = stop_.get_token(),
         progress = work_.progressReporter(meetingID)] {
            return diarization.diarizeMeeting(transcript, mic, system, expected, stop, progress);
        },
        [this, meetingID, transcript](Outcome<Transcript> outcome) {
            if (!outcome.succeeded()) {
                platform::Log::parlora("Re-analysis failed: " + outcome.errorDescription(), platform::LogLevel::error);
            } else if (const Meeting* latest = store_.find(meetingID)) {
                Meeting changed = *latest;
                // A speaker renamed or merged here or in the other window while the analysis ran stays so.
                changed.transcript = keepingEditsMadeMeanwhile(transcript, std::move(*outcome.value), latest->transcript);
                store_.update(changed);
            }
            finishWork(meetingID);
        });
}

} // namespace parlora
