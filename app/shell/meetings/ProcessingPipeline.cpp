#include "app/shell/meetings/ProcessingPipeline.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>

#include "app/model/FileIO.h"
#include "app/model/MeetingStorage.h"
#include "app/services/recording/AudioCaptureService.h"
#include "app/services/speech/DiarizationService.h"
#include "app/services/speech/FileLineSpeakers.h"
#include "app/services/speech/StitchedTranscript.h"
#include "app/services/speech/TranscriptionService.h"
#include "app/shell/AppServices.h"
#include "app/shell/MeetingWriter.h"
#include "app/shell/RecordingRegistry.h"
#include "app/shell/meetings/MeetingConversation.h"
#include "app/shell/meetings/MeetingMessage.h"
#include "app/shell/meetings/MeetingStore.h"
#include "app/shell/meetings/ProcessingState.h"
#include "app/shell/meetings/RecordedTracks.h"
#include "app/shell/meetings/RecordingSession.h"
#include "app/shell/meetings/TrackEnds.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/foundation/ExceptionText.h"
#include "platform/log/Log.h"

namespace parlora {

namespace {

// A gap in the live transcript shorter than this is the few samples a track's file outran the
// audio handed to the live transcriber: nothing to transcribe.
constexpr double shortestMissingSeconds = 0.25;


// The transcript's distinct speaker labels, sorted and joined; "no speaker" when it has none.
std::string speakerList(const Transcript& transcript) {
    std::set<std::string> labels;
    for (const TranscriptSegment& segment : transcript.segments)
        if (segment.speakerLabel) labels.insert(*segment.speakerLabel);
    std::string list;
    for (const std::string& label : labels) list += (list.empty() ? "" : ", ") + label;
    return list.empty() ? "no speaker" : list;
}

// "microphone 0.0–9.0 s, system 26.0–40.0 s"
std::string stretchList(const std::vector<TranscriptionService::TrackStretches>& tracks) {
    std::string list;
    for (const auto& track : tracks)
        for (const TranscriptCoverage::Stretch& stretch : track.stretches)
            list += (list.empty() ? "" : ", ") + std::string(toString(track.source)) + " " + stretch.text();
    return list;
}

} // namespace

ProcessingPipeline::ProcessingPipeline(AppServices& services, MeetingStore& store, RecordingSession& recording,
                                       ProcessingState& work, MeetingConversation& conversation)
    : services_(services), store_(store), recording_(recording), work_(work), conversation_(conversation), ui_(this) {}

ProcessingPipeline::~ProcessingPipeline() {
    ui_.invalidate();
    stop_.request_stop();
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
    transcript.segments = std::move(segments);
    const std::string language = services_.defaults().string("whisperLanguage").value_or("");
    transcript.language = language.empty() ? "de" : language;
    return transcript;
}

std::vector<TranscriptionService::TrackStretches>
ProcessingPipeline::missingStretches(const Meeting& meeting, const TranscriptCoverage& covered, const TrackProbe& probe) {
    std::vector<TranscriptionService::TrackStretches> tracks;
    const auto add = [&](const std::optional<std::string>& stored, AudioSource source) {
        if (!stored) return;
        const AudioCaptureService::RecordedTrack track = inspect(probe, *stored);
        if (track.state != AudioCaptureService::RecordedTrack::State::audio) return;
        std::vector<TranscriptCoverage::Stretch> missing = covered.missing(source, track.seconds, shortestMissingSeconds);
        if (!missing.empty()) tracks.push_back({*stored, source, std::move(missing)});
    };
    add(meeting.micAudioPath, AudioSource::microphone);
    add(meeting.systemAudioPath, AudioSource::system);
    return tracks;
}

std::vector<TranscriptSegment> ProcessingPipeline::withStretches(std::vector<TranscriptSegment> live,
                                                                 const TranscriptCoverage& covered,
                                                                 std::vector<HeardChunk> stretches) {
    std::stable_sort(live.begin(), live.end(),
                     [](const TranscriptSegment& a, const TranscriptSegment& b) { return a.startTime < b.startTime; });
    StitchedTranscript stitched;
    for (const AudioSource source : {AudioSource::microphone, AudioSource::system}) {
        // One chunk for each covered stretch: no two of them share a moment, so their lines are not
        // stitched again; only a stretch from the files shares its context with them.
        std::vector<HeardChunk> chunks;
        for (const TranscriptCoverage::Stretch& stretch : covered.of(source)) chunks.push_back({source, stretch.start, stretch.end, {}});
        for (TranscriptSegment& line : live) {
            if (line.source != source) continue;
            // A line belongs to the covered stretch its middle lies in; one outside every stretch
            // (none was kept for it) to the one before it.
            const double middle = (line.startTime + line.endTime) / 2;
            auto owner = std::upper_bound(chunks.begin(), chunks.end(), middle,
                                          [](double at, const HeardChunk& chunk) { return at < chunk.start; });
            if (owner == chunks.begin()) {
                if (chunks.empty()) chunks.push_back({source, line.startTime, line.endTime, {}});
                owner = chunks.begin();
            } else {
                --owner;
            }
            owner->start = std::min(owner->start, line.startTime);
            owner->end = std::max(owner->end, line.endTime);
            owner->lines.push_back({std::move(line), {}});
        }
        for (HeardChunk& stretch : stretches)
            if (stretch.source == source) chunks.push_back(std::move(stretch));
        std::stable_sort(chunks.begin(), chunks.end(), [](const HeardChunk& a, const HeardChunk& b) { return a.start < b.start; });
        for (HeardChunk& chunk : chunks) stitched.add(std::move(chunk));
    }
    return stitched.segments();
}

std::filesystem::path ProcessingPipeline::coverageFile(const MeetingStorage& storage, const Uuid& meetingID) {
    return storage.audioDirectoryPath(meetingID) / "live-coverage.json";
}

std::optional<TranscriptCoverage> ProcessingPipeline::readCoverage(const std::filesystem::path& file,
                                                                   const std::optional<std::string>& notYetOnDisk) {
    const std::optional<std::string> text = notYetOnDisk ? notYetOnDisk : readWholeFile(file);
    if (!text) return std::nullopt;
    return TranscriptCoverage::fromJson(*text);
}

void ProcessingPipeline::keepCoverage(const Uuid& meetingID, const TranscriptCoverage& coverage) const {
    // Handed to the writer before the meeting that keeps the lines, so it is on the disk first.
    // Without it the next run takes the kept lines as the whole transcript: a failure is logged, not fatal.
    services_.meetingWriter().writeFile(meetingID, coverageFile(services_.storage(), meetingID), coverage.toJson());
}

void ProcessingPipeline::goOnFromKeptLiveLines(const Uuid& meetingID) {
    const Meeting* meeting = store_.find(meetingID);
    if (!meeting || !meeting->transcript) {
        transcribeFiles(meetingID);
        return;
    }
    // The coverage lies beside the audio, on a disk that may hang: it is read off the UI thread.
    const std::filesystem::path file = coverageFile(services_.storage(), meetingID);
    ui_.run<std::optional<TranscriptCoverage>>(
        services_.fileLooks(), [file, later = services_.notYetOnDisk(file)] { return readCoverage(file, later); },
        [this, meetingID](Outcome<std::optional<TranscriptCoverage>> outcome) {
            goOnFromCoverage(meetingID, outcome.succeeded() ? std::move(*outcome.value) : std::nullopt);
        });
}

void ProcessingPipeline::goOnFromCoverage(const Uuid& meetingID, std::optional<TranscriptCoverage> coverage) {
    const Meeting* meeting = store_.find(meetingID);
    if (meeting && meeting->transcript && coverage)
        goOnFromLiveLines(meetingID, LiveTranscript{meeting->transcript->segments, std::move(*coverage)});
    else
        transcribeFiles(meetingID);
}

void ProcessingPipeline::goOnFromLiveLines(const Uuid& meetingID, LiveTranscript live) {
    if (live.segments.empty()) {
        transcribeFiles(meetingID);
        return;
    }
    work_.setStage("Verfeinere Transkript…");
    completeLiveTranscript(meetingID, std::move(live));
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
        if (std::optional<LiveTranscript> live = recording_.takeLiveTranscript(meetingID)) {
            goOnFromLiveLines(meetingID, std::move(*live));
            return;
        }
        // Else live lines kept at a quit or after a stretch could not be transcribed: only the rest is missing.
        goOnFromKeptLiveLines(meetingID);
    });
}

void ProcessingPipeline::completeLiveTranscript(const Uuid& meetingID, LiveTranscript lines) {
    const Meeting* meeting = store_.find(meetingID);
    if (!meeting) {
        finishWork(meetingID);
        return;
    }
    Transcript live = liveTranscript(std::move(lines.segments));
    TranscriptionService& transcription = services_.transcription();
    // What the files hold beyond the live lines is looked at on the worker, with the transcription of
    // it: a folder that hangs holds up the processing, never the window. The stitch reads the live
    // lines beside each stretch there too.
    struct Completed {
        std::vector<TranscriptSegment> segments;
        // Set when no track can be read now but one may be later: the live lines are not the
        // transcript yet, the meeting waits for a retry.
        std::optional<RecordedTracks> unreadable;
    };
    const TranscriptCoverage covered = lines.coverage;
    auto post = ui_.poster();
    ui_.run<Completed>(
        services_.workers(),
        [&transcription, meetingID, tracks = *meeting, segments = live.segments, coverage = covered,
         probe = services_.trackProbe(), post, this,
         stop = stop_.get_token(), progress = work_.progressReporter(meetingID)] {
            // Files the system refuses now (no access, a disk's error), or gone, hold what the live
            // lines missed as much as readable ones do: completed without them, the meeting would
            // stand as done with nothing left to retry once they read again.
            RecordedTracks found = RecordedTracks::of(tracks, probe);
            if (found.readableOnlyLater()) return Completed{segments, std::move(found)};
            std::vector<TranscriptionService::TrackStretches> missing = missingStretches(tracks, coverage, probe);
            if (missing.empty()) return Completed{segments, std::nullopt};
            platform::Log::parlora("Live transcript of meeting " + meetingID.uuidString() + " misses "
                                       + stretchList(missing) + ": transcribing that from the files",
                                   platform::LogLevel::notice);
            post([this] {
                work_.setStage("Whisper-Modell lädt + transkribiert…");
                work_.setProgress(0);
            });
            TranscriptionService::HeardStretches heard = transcription.transcribeStretches(missing, std::nullopt, stop, progress);
            return Completed{withStretches(segments, coverage, std::move(heard.chunks)), std::nullopt};
        },
        [this, meetingID, live, coverage = std::move(lines.coverage)](Outcome<Completed> outcome) mutable {
            if (!outcome.succeeded()) {
                const std::string description = outcome.errorDescription();
                platform::Log::parlora("Transcription error: " + description, platform::LogLevel::error);
                if (const Meeting* current = store_.find(meetingID)) {
                    // The live lines stay, and what they cover with them: a retry transcribes only the rest.
                    Meeting failed = *current;
                    failed.transcript = live;
                    failed.status = MeetingStatus::failed;
                    failed.errorMessage = MeetingMessage::withFailure(current->errorMessage, "Transkription: " + description);
                    keepCoverage(meetingID, coverage);
                    store_.update(failed);
                }
                finishWork(meetingID);
                return;
            }
            if (const std::optional<RecordedTracks>& unreadable = outcome.value->unreadable) {
                platform::Log::parlora("Meeting " + meetingID.uuidString() + " keeps its live lines until its tracks read: "
                                           + unreadable->logLine(),
                                       platform::LogLevel::warning);
                if (const Meeting* current = store_.find(meetingID)) {
                    // As the road through the files ends for such tracks: failed, saying which track
                    // cannot be read and why, with the retry. The live lines stay meanwhile, and what
                    // they cover: the retry transcribes only the rest.
                    Meeting failed = *current;
                    failed.transcript = live;
                    failed.status = MeetingStatus::failed;
                    failed.errorMessage = TrackEnds::withNote(unreadable->note(), *current);
                    keepCoverage(meetingID, coverage);
                    store_.update(failed);
                }
                finishWork(meetingID);
                return;
            }
            live.segments = std::move(outcome.value->segments);
            storeTranscript(meetingID, std::move(live));
        });
}

void ProcessingPipeline::keepLiveTranscript() {
    for (auto& [meetingID, live] : recording_.pendingLiveTranscripts()) {
        const Meeting* meeting = store_.find(meetingID);
        if (!meeting || meeting->transcript || meeting->status != MeetingStatus::transcribing) continue;
        if (live.segments.empty()) continue;
        Meeting kept = *meeting;
        kept.transcript = liveTranscript(std::move(live.segments));
        keepCoverage(meetingID, live.coverage);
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
    // What the files hold is looked at with the transcription, off the UI thread. A track that cannot
    // be read is left out, so the other one is still transcribed; the meeting names it once its
    // transcript is stored.
    struct FromFiles {
        RecordedTracks tracks;
        std::optional<Transcript> transcript; // none: no track could be read, or the transcription failed
        std::optional<std::string> failure;   // why the transcription failed
    };
    ui_.run<FromFiles>(
        services_.workers(),
        [&transcription, mic = meeting->micAudioPath, system = meeting->systemAudioPath, probe = services_.trackProbe(),
         stop = stop_.get_token(), progress = work_.progressReporter(meetingID)] {
            FromFiles result{RecordedTracks::of(mic, system, probe), std::nullopt, std::nullopt};
            if (result.tracks.anyReadable() || result.tracks.unreadable.empty()) {
                try {
                    result.transcript = transcription.transcribeRecording(result.tracks.mic, result.tracks.system,
                                                                          std::nullopt, stop, progress);
                } catch (...) {
                    result.failure = platform::exceptionText(std::current_exception(), "Unbekannter Fehler");
                }
            }
            return result;
        },
        [this, meetingID](Outcome<FromFiles> outcome) {
            if (outcome.succeeded()) takeRecordedLength(meetingID, outcome.value->tracks);
            if (!outcome.succeeded() || !outcome.value->transcript) {
                const bool unreadable = outcome.succeeded() && !outcome.value->failure;
                const std::string description = !outcome.succeeded() ? outcome.errorDescription()
                                                : unreadable         ? outcome.value->tracks.logLine()
                                                                     : *outcome.value->failure;
                platform::Log::parlora("Transcription error: " + description, platform::LogLevel::error);
                if (const Meeting* current = store_.find(meetingID)) {
                    Meeting failed = *current;
                    failed.status = MeetingStatus::failed;
                    // A track left out as unreadable is still said when the other one's transcription fails.
                    const std::optional<std::string> tracksNote =
                        outcome.succeeded() ? TrackEnds::withNote(outcome.value->tracks.note(), *current)
                                            : MeetingMessage::notes(current->errorMessage);
                    failed.errorMessage =
                        unreadable ? tracksNote : MeetingMessage::withFailure(tracksNote, "Transkription: " + description);
                    store_.update(failed);
                }
                finishWork(meetingID);
                return;
            }
            storeTranscript(meetingID, std::move(*outcome.value->transcript));
        });
}

void ProcessingPipeline::takeRecordedLength(const Uuid& meetingID, const RecordedTracks& tracks) {
    const Meeting* meeting = store_.find(meetingID);
    if (!meeting || meeting->status == MeetingStatus::recording || !(tracks.seconds > 0)
        || tracks.seconds == meeting->duration)
        return;
    Meeting measured = *meeting;
    measured.duration = tracks.seconds;
    store_.update(measured);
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
    store_.update(transcribed);

    work_.setStage("Erkenne Sprecher…");
    work_.setProgress(0);
    DiarizationService& diarization = services_.diarization();
    // Which tracks can be read is looked at on the worker: a track the analysis cannot read would
    // cost the other one its speakers, and the meeting completes saying which track it could not use.
    struct Diarized {
        RecordedTracks tracks;
        std::optional<Transcript> transcript; // none: the analysis failed
        std::string failure;
        Transcript named; // the analysis's or the given one, each line with a speaker
    };
    ui_.run<Diarized>(
        services_.workers(),
        [&diarization, transcript, mic = transcribed.micAudioPath, system = transcribed.systemAudioPath,
         coverage = coverageFile(services_.storage(), meetingID), probe = services_.trackProbe(),
         stop = stop_.get_token(), progress = work_.progressReporter(meetingID)] {
            // The transcript covers the whole recording now. Removed here, beside the audio it is
            // about, on a disk that may hang.
            std::error_code ignored;
            std::filesystem::remove(coverage, ignored);
            Diarized result{RecordedTracks::of(mic, system, probe), std::nullopt, {}, {}};
            try {
                result.transcript =
                    diarization.diarizeMeeting(transcript, result.tracks.mic, result.tracks.system, std::nullopt, stop, progress);
            } catch (...) {
                result.failure = platform::exceptionText(std::current_exception(), "Unbekannter Fehler");
            }
            // Lines heard from the files (a recording taken up at a start, transcribed again, or
            // completed where its live lines end) come without the speaker a live line has: where the
            // analysis named no one for them, or could not run, they are named as live lines are.
            result.named = FileLineSpeakers::name(result.transcript.value_or(transcript), result.tracks.mic,
                                                  result.tracks.system, diarization, stop);
            return result;
        },
        [this, meetingID, transcript](Outcome<Diarized> outcome) {
            const bool analysed = outcome.succeeded() && outcome.value->transcript;
            if (outcome.succeeded() && !outcome.value->tracks.unreadable.empty())
                platform::Log::parlora("Meeting " + meetingID.uuidString() + " goes on without: " + outcome.value->tracks.logLine(),
                                       platform::LogLevel::warning);
            if (!analysed)
                platform::Log::parlora("Diarization error: "
                                           + (outcome.succeeded() ? outcome.value->failure : outcome.errorDescription())
                                           + " — keep transcript without speakers",
                                       platform::LogLevel::error);
            else
                // Says that the speakers were looked for, also when none was found.
                platform::Log::parlora("Diarization done: " + speakerList(*outcome.value->transcript));
            if (const Meeting* latest = store_.find(meetingID)) {
                Meeting done = *latest;
                if (outcome.succeeded())
                    done.transcript = keepingEditsMadeMeanwhile(transcript, std::move(outcome.value->named), latest->transcript);
                // The meeting completes with what could be read, and says which track could not.
                if (outcome.succeeded()) done.errorMessage = TrackEnds::withNote(outcome.value->tracks.note(), done);
                done.status = MeetingStatus::completed;
                store_.update(done);
            }
            finishWork(meetingID);
        });
}

bool ProcessingPipeline::mayRetryNow(const Meeting& meeting) const {
    // Nothing to retry while the meeting is recorded (here or by the tray's view model), its
    // recorders still end, or it is worked on.
    return !work_.isBusy(meeting.id) && !recording_.isRecordingMeeting(meeting.id) && !recording_.isEnding(meeting.id)
           && services_.recordings().meetingID() != meeting.id;
}

void ProcessingPipeline::retry(const Uuid& meetingID) {
    const Meeting* meeting = store_.find(meetingID);
    if (!meeting || !mayRetryNow(*meeting)) return;
    if (meeting->transcript) {
        startRetry(meetingID);
        return;
    }
    // Nothing was recorded, or no track the meeting names can be read: a new run could only fail the
    // same way, and would put its failure where the meeting says why. The files are looked at off the
    // UI thread.
    if (!meeting->micAudioPath && !meeting->systemAudioPath) return;
    // Held meanwhile, so that a second retry or another step does not start beside it.
    work_.claim(meetingID);
    ui_.run<RecordedTracks>(
        services_.fileLooks(),
        [probe = services_.trackProbe(), mic = meeting->micAudioPath, system = meeting->systemAudioPath,
         folder = services_.storage().audioDirectoryPath(meetingID)] {
            // As the recovery of a cut-off recording does: a meeting only retried is read whole by
            // other programs too.
            for (const std::optional<std::string>& track : {mic, system})
                if (track) mendTrackHeader(*track, folder);
            return RecordedTracks::of(mic, system, probe);
        },
        [this, meetingID](Outcome<RecordedTracks> outcome) {
            work_.release(meetingID);
            if (!outcome.succeeded() || outcome.value->allDamaged()) return;
            takeRecordedLength(meetingID, *outcome.value);
            startRetry(meetingID);
        });
}

void ProcessingPipeline::startRetry(const Uuid& meetingID) {
    const Meeting* meeting = store_.find(meetingID);
    // The meeting may have gone, or started to be worked on, while its files were looked at.
    if (!meeting || !mayRetryNow(*meeting)) return;
    Meeting retried = *meeting;
    // The step's failure goes; what the meeting says of its recording stays.
    retried.errorMessage = MeetingMessage::notes(meeting->errorMessage);
    if (meeting->transcript && MeetingMessage::isSummaryFailure(meeting->errorMessage)) {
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
    const auto expected = meeting->expectedSpeakerCount;
    work_.setProcessing(true, meetingID);
    work_.setStage("Erkenne Sprecher neu…");

    DiarizationService& diarization = services_.diarization();
    ui_.run<Transcript>(
        services_.workers(),
        [&diarization, transcript, mic = meeting->micAudioPath, system = meeting->systemAudioPath,
         probe = services_.trackProbe(), expected, stop = stop_.get_token(), progress = work_.progressReporter(meetingID)] {
            // Only the tracks that can be read: looked at here, off the UI thread.
            const RecordedTracks tracks = RecordedTracks::of(mic, system, probe);
            return diarization.diarizeMeeting(transcript, tracks.mic, tracks.system, expected, stop, progress);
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
