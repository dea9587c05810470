// Meetings that an ended run of the program left in a running step: a recording cut off by a kill,
// a processing or summary that the quit interrupted.
#include <algorithm>
#include <filesystem>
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
    const fs::path folder = storage.audioDirectory(meeting.id);
    double longest = 0;
    bool any = false;
    const auto attach = [&](std::optional<std::string>& stored, const char* fileName) {
        // A path the stop already wrote is kept while its file still holds audio.
        const fs::path file = stored ? fs::path(*stored) : folder / fileName;
        const AudioCaptureService::RecordedTrack track = inspect(probe, file);
        using State = AudioCaptureService::RecordedTrack::State;
        switch (track.state) {
        case State::audio:
            stored = file.string();
            longest = std::max(longest, track.seconds);
            any = true;
            return;
        case State::missing:
            // A path the stop wrote names a track that was recorded: it stays, since its file may come
            // back (a disk plugged in again), and the meeting says that it is gone. Without one,
            // nothing was recorded on this track.
            return;
        case State::noAudio:
            // Nothing was recorded on this track.
            stored.reset();
            return;
        case State::empty:
        case State::unreadable:
            // Something was recorded and is damaged now: the meeting keeps the file and the
            // processing says that it cannot be read.
            stored = file.string();
            return;
        }
    };
    attach(meeting.micAudioPath, "mic.wav");
    attach(meeting.systemAudioPath, "system.wav");
    if (any && !(meeting.duration > 0)) meeting.duration = longest;
    return any;
}

int ProcessingPipeline::resumeInterruptedMeetings() {
    std::vector<Uuid> interrupted;
    for (const Meeting& meeting : store_.meetings()) {
        if (!isRunningStep(meeting.status) || work_.isBusy(meeting.id) || attaching_.contains(meeting.id)) continue;
        if (recording_.isRecordingMeeting(meeting.id)) continue;
        interrupted.push_back(meeting.id);
    }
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
        // Live lines kept at a quit that did not reach the end of the files: the rest is transcribed
        // from the files and joined to them.
        if (was == MeetingStatus::transcribing && meeting.transcript
            && std::filesystem::exists(coverageFile(services_.storage(), id))) {
            ui_.post([this, id] { processRecording(id); });
            continue;
        }
        // A transcript already stored (the one diarization worked on, or live lines kept by an
        // earlier version) is not made again from the files: the processing goes on with the speakers.
        if ((was == MeetingStatus::diarizing || was == MeetingStatus::transcribing) && meeting.transcript) {
            const Transcript transcript = *meeting.transcript;
            ui_.post([this, id, transcript] {
                if (!store_.find(id) || !work_.claim(id)) return;
                work_.setProcessing(true, id);
                storeTranscript(id, transcript);
            });
            continue;
        }
        // What the files hold is looked at off the UI thread: a folder that hangs must not hold up the start.
        struct Attached {
            Meeting meeting;
            bool any = false;
            std::optional<std::string> note; // what the meeting says of tracks it cannot read
        };
        attaching_.insert(id);
        ui_.run<Attached>(
            services_.fileLooks(),
            [meeting, &storage = services_.storage(), probe = services_.trackProbe()]() mutable {
                Attached attached{std::move(meeting), false, std::nullopt};
                attached.any = attachRecordedAudio(attached.meeting, storage, probe);
                // Only a meeting without a track to go on says what is wrong with its files.
                if (!attached.any) attached.note = RecordedTracks::of(attached.meeting, probe).note();
                return attached;
            },
            [this, id, was](Outcome<Attached> outcome) {
                attaching_.erase(id);
                const Meeting* current = store_.find(id);
                // Deleted meanwhile, or taken up by something else.
                if (!current || current->status != was || work_.isBusy(id)) return;
                Meeting meeting = *current;
                if (outcome.succeeded()) {
                    meeting.micAudioPath = outcome.value->meeting.micAudioPath;
                    meeting.systemAudioPath = outcome.value->meeting.systemAudioPath;
                    meeting.duration = outcome.value->meeting.duration;
                }
                if (!outcome.succeeded() || !outcome.value->any) {
                    meeting.status = MeetingStatus::failed;
                    // Tracks that were recorded but cannot be read are no recording cut off before its audio.
                    meeting.errorMessage = (outcome.succeeded() ? outcome.value->note : std::nullopt)
                                               .value_or("Aufnahme: Sie wurde unterbrochen, bevor Audio gespeichert war.");
                    store_.update(meeting);
                    return;
                }
                meeting.status = MeetingStatus::transcribing;
                meeting.errorMessage.reset();
                store_.update(meeting);
                processRecording(id);
            });
    }
    return int(interrupted.size());
}

} // namespace parlora
