// Meetings that an ended run of the program left in a running step: a recording cut off by a kill,
// a processing or summary that the quit interrupted.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <set>
#include <system_error>

#include "app/model/MeetingStorage.h"
#include "app/services/recording/AudioCaptureService.h"
#include "app/shell/AppServices.h"
#include "app/shell/meetings/MeetingMessage.h"
#include "app/shell/meetings/MeetingStore.h"
#include "app/shell/meetings/ProcessingPipeline.h"
#include "app/shell/meetings/ProcessingState.h"
#include "app/shell/meetings/RecordedTracks.h"
#include "app/shell/meetings/RecordingSession.h"
#include "app/shell/meetings/TrackEnds.h"
#include "platform/log/Log.h"

namespace parlora {

namespace {

namespace fs = std::filesystem;

bool isRunningStep(MeetingStatus status) {
    return status == MeetingStatus::recording || status == MeetingStatus::transcribing
           || status == MeetingStatus::diarizing || status == MeetingStatus::summarizing;
}

} // namespace

bool ProcessingPipeline::attachRecordedAudio(Meeting& meeting, const MeetingStorage& storage, const TrackProbe& probe) {
    return attachRecordedAudio(meeting, storage.audioDirectoryPath(meeting.id), probe);
}

bool ProcessingPipeline::attachRecordedAudio(Meeting& meeting, const fs::path& folder, const TrackProbe& probe) {
    double longest = 0;
    bool any = false;
    const auto attach = [&](std::optional<std::string>& stored, const char* fileName) {
        // A path the start or the stop wrote is kept while its file still holds audio; a meeting file
        // of an earlier version names no track while it records, and its files are found by name.
        const fs::path file = stored ? fs::path(*stored) : folder / fileName;
        // A track cut off between its samples and its header's update holds more frames than its
        // header states: every reader here reads them all anyway, and the mended sizes let other
        // programs (the player the person opens the file in, a ZIP export's reader) do so too.
        mendTrackHeader(file, folder);
        const AudioCaptureService::RecordedTrack track = inspect(probe, file);
        using State = AudioCaptureService::RecordedTrack::State;
        switch (track.state) {
        case State::audio:
            stored = file.string();
            longest = std::max(longest, track.seconds);
            any = true;
            return;
        case State::missing:
            // A stored path names a track that was recorded: it stays, since its file may come back
            // (a disk plugged in again), and the meeting says that it is gone. Without one, nothing
            // was recorded on this track.
            return;
        case State::noAudio:
            // Nothing was recorded on this track.
            stored.reset();
            return;
        case State::empty:
        case State::unreadable:
        case State::inaccessible:
            // Something was recorded and is damaged now, or cannot be read now: the meeting keeps
            // the file and the processing says that it cannot be read.
            stored = file.string();
            return;
        }
    };
    attach(meeting.micAudioPath, "mic.wav");
    attach(meeting.systemAudioPath, "system.wav");
    // What the tracks hold now, also where that is less than the meeting said (the disk lost audio):
    // the clock's time at the cut, or a length kept from before, is no audio that plays.
    if (any) meeting.duration = longest;
    return any;
}

int ProcessingPipeline::resumeInterruptedMeetings() {
    std::vector<Uuid> interrupted;
    for (const Meeting& meeting : store_.meetings()) {
        if (!isRunningStep(meeting.status) || work_.isBusy(meeting.id) || attaching_.contains(meeting.id)) continue;
        if (recording_.isRecordingMeeting(meeting.id)) continue;
        interrupted.push_back(meeting.id);
    }
    // Records of meetings that are gone (deleted before a quit whose disk hung, or never written) are of
    // use to nobody: the runtime folder is memory.
    std::set<Uuid> meetings;
    for (const Meeting& meeting : store_.meetings()) meetings.insert(meeting.id);
    services_.fileLooks().start([ends = services_.trackEndsFolder(), meetings = std::move(meetings)] {
        TrackEnds::removeOthers(ends, meetings);
    });
    resume(interrupted);
    adoptUnnamedAudio();
    return int(interrupted.size());
}

void ProcessingPipeline::resume(const std::vector<Uuid>& interrupted) {
    for (const Uuid& id : interrupted) {
        const Meeting* found = store_.find(id);
        if (!found) continue;
        Meeting meeting = *found;
        const MeetingStatus was = meeting.status;
        platform::Log::parlora("meeting " + id.uuidString() + " was left " + std::string(toString(was))
                                   + " by an ended run: finishing it",
                               platform::LogLevel::warning);
        if (was == MeetingStatus::summarizing) {
            // A summary is asked for by the user and talks to a server that may not be up yet:
            // the retry offers it again instead of starting it unasked.
            meeting.status = MeetingStatus::failed;
            meeting.errorMessage = MeetingMessage::withFailure(
                meeting.errorMessage, "Zusammenfassung: Sie wurde unterbrochen, als Parlora beendet wurde.");
            store_.update(meeting);
            continue;
        }
        // The transcript that diarization worked on is not made again from the files: the processing
        // goes on with the speakers.
        if (was == MeetingStatus::diarizing && meeting.transcript) {
            goOnWithStoredTranscript(id);
            continue;
        }
        // Everything the recovery needs of the meeting's files is learnt in one look off the UI thread:
        // a folder that hangs (a share that stopped answering) must not hold up the start.
        struct Left {
            Meeting meeting;
            bool any = false;                       // a track holds audio
            std::optional<std::string> note;        // what the meeting says of tracks it cannot read
            bool coverageKept = false;              // a record of what kept live lines cover is there, or may be
            std::optional<TranscriptCoverage> coverage;
            std::optional<TrackEnds::Seconds> missing; // the tracks' ends compared with what the quit recorded
        };
        // Live lines kept at a quit: what they cover is what need not come from the files.
        const bool keptLines = was == MeetingStatus::transcribing && meeting.transcript;
        attaching_.insert(id);
        const std::filesystem::path coverage = coverageFile(services_.storage(), id);
        ui_.run<Left>(
            services_.fileLooks(),
            [meeting, keptLines, folder = services_.storage().audioDirectoryPath(id), coverage,
             later = keptLines ? services_.notYetOnDisk(coverage) : std::nullopt, probe = services_.trackProbe(),
             ends = services_.trackEndsFolder(),
             longest = std::chrono::duration<double>(services_.now() - meeting.date).count() + 60]() mutable {
                Left left{std::move(meeting), false, std::nullopt, false, std::nullopt, std::nullopt};
                // A track's end the last quit handed to the disk helper may still be on its way into the
                // file: until it is there, the track lacks what is not missing.
                TrackEnds::awaitWrites(ends, left.meeting.id);
                // What the last quit recorded of tracks it left unfinished: kept in the runtime folder
                // where its meeting's file may not have reached the disk, else in the meeting. No track
                // is longer than the time since its meeting began (a minute more for clocks that differ).
                std::optional<TrackEnds::Seconds> recorded = TrackEnds::take(ends, left.meeting.id, longest);
                if (const TrackEnds::Seconds own{left.meeting.micRecordedSeconds, left.meeting.systemRecordedSeconds};
                    !recorded && own.any())
                    recorded = own;
                // Looked at after the attach's mend of a header, where it mends: every frame a file holds
                // is read either way.
                const auto compareEnds = [&] {
                    if (recorded) left.missing = TrackEnds::missing(*recorded, left.meeting, folder, probe);
                };
                // The record the last run left for a disk that has not taken it yet is the one there is.
                if (keptLines && later) {
                    left.coverageKept = true;
                    left.coverage = readCoverage(coverage, later);
                    compareEnds();
                    return left;
                }
                if (keptLines) {
                    std::error_code error;
                    const bool there = fs::exists(coverage, error);
                    // Only a record known to be absent makes the lines the whole transcript: one whose
                    // attributes the system refuses may be there, and says nothing of what they cover.
                    left.coverageKept = there || error;
                    if (there) left.coverage = readCoverage(coverage);
                    compareEnds();
                    return left;
                }
                left.any = attachRecordedAudio(left.meeting, folder, probe);
                compareEnds();
                // Only a meeting without a track to go on says what is wrong with its files.
                if (!left.any) left.note = RecordedTracks::of(left.meeting, probe).note();
                return left;
            },
            [this, id, was, keptLines](Outcome<Left> outcome) {
                attaching_.erase(id);
                const Meeting* current = store_.find(id);
                // Deleted meanwhile, or taken up by something else.
                if (!current || current->status != was || work_.isBusy(id)) return;
                Meeting meeting = *current;
                // What the tracks lack at their end is the meeting's from now on, and said with its notes.
                // Compared once: the recorded lengths are done with, so a later start does not say it twice.
                if (outcome.succeeded() && outcome.value->missing) {
                    TrackEnds::settle(meeting, *outcome.value->missing);
                    meeting.errorMessage = TrackEnds::withNote(MeetingMessage::notes(meeting.errorMessage), meeting);
                }
                if (keptLines) {
                    if (meeting != *current) store_.update(meeting);
                    // A look that failed as a whole is one that could not read the record.
                    const bool kept = !outcome.succeeded() || outcome.value->coverageKept;
                    // Without a record of what they cover, the stored lines are the transcript (an
                    // earlier version kept them so): the processing goes on with the speakers.
                    if (meeting.transcript && !kept) {
                        goOnWithStoredTranscript(id);
                        return;
                    }
                    if (!work_.claim(id)) return;
                    work_.setProcessing(true, id);
                    // The rest is transcribed from the files and joined to them; a record that cannot
                    // be read leaves the whole to the files.
                    std::optional<TranscriptCoverage> coverage = outcome.succeeded() ? std::move(outcome.value->coverage) : std::nullopt;
                    if (!coverage)
                        platform::Log::parlora("what the kept live lines of meeting " + id.uuidString()
                                                   + " cover cannot be read: transcribing its whole recording",
                                               platform::LogLevel::warning);
                    goOnFromCoverage(id, std::move(coverage));
                    return;
                }
                if (outcome.succeeded()) {
                    meeting.micAudioPath = outcome.value->meeting.micAudioPath;
                    meeting.systemAudioPath = outcome.value->meeting.systemAudioPath;
                    meeting.duration = outcome.value->meeting.duration;
                }
                if (!outcome.succeeded() || !outcome.value->any) {
                    meeting.status = MeetingStatus::failed;
                    // Tracks that were recorded but cannot be read are no recording cut off before its audio.
                    meeting.errorMessage = TrackEnds::withNote(
                        (outcome.succeeded() ? outcome.value->note : std::nullopt)
                            .value_or("Aufnahme: Sie wurde unterbrochen, bevor Audio gespeichert war."),
                        meeting);
                    store_.update(meeting);
                    return;
                }
                meeting.status = MeetingStatus::transcribing;
                // Only what the recording says of itself stays while it is processed.
                meeting.errorMessage = TrackEnds::note(meeting);
                store_.update(meeting);
                processRecording(id);
            });
    }
}

void ProcessingPipeline::goOnWithStoredTranscript(const Uuid& meetingID) {
    ui_.post([this, meetingID] {
        const Meeting* meeting = store_.find(meetingID);
        if (!meeting || !meeting->transcript || !work_.claim(meetingID)) return;
        work_.setProcessing(true, meetingID);
        storeTranscript(meetingID, *meeting->transcript);
    });
}

} // namespace parlora
