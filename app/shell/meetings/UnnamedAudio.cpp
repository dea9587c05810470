#include "app/shell/meetings/UnnamedAudio.h"

#include <algorithm>
#include <optional>
#include <system_error>

#include "app/model/FileIO.h"
#include "app/model/MeetingStorage.h"
#include "app/shell/AppServices.h"
#include "app/shell/MeetingWriter.h"
#include "app/shell/RecordingRegistry.h"
#include "app/shell/meetings/MeetingStore.h"
#include "app/shell/meetings/ProcessingPipeline.h"
#include "app/shell/meetings/RecordingSession.h"
#include "platform/log/Log.h"

namespace parlora {

namespace fs = std::filesystem;

namespace {

Date systemTime(fs::file_time_type time) {
    return std::chrono::time_point_cast<Date::duration>(std::chrono::file_clock::to_sys(time));
}

// The meeting for one folder, when it is one to adopt.
std::optional<Meeting> adopted(const fs::path& folder, const Uuid& id, Date before, const TrackProbe& probe) {
    Meeting meeting;
    meeting.id = id;
    meeting.title = UnnamedAudio::title;
    meeting.status = MeetingStatus::recording;
    std::optional<Date> lastChange;
    double longest = 0;
    const auto take = [&](std::optional<std::string>& stored, const char* name) {
        const fs::path file = folder / name;
        std::error_code error;
        const fs::file_status status = fs::symlink_status(file, error);
        if (!fs::exists(status)) return;
        stored = file.string();
        if (const fs::file_time_type changed = fs::last_write_time(file, error); !error)
            lastChange = std::max(lastChange.value_or(systemTime(changed)), systemTime(changed));
        const AudioCaptureService::RecordedTrack track = inspect(probe, file);
        if (track.state == AudioCaptureService::RecordedTrack::State::audio) longest = std::max(longest, track.seconds);
    };
    take(meeting.micAudioPath, "mic.wav");
    take(meeting.systemAudioPath, "system.wav");
    if (!meeting.micAudioPath && !meeting.systemAudioPath) return std::nullopt;
    if (lastChange && *lastChange >= before) return std::nullopt;
    // The recording began the length of its audio before its tracks last grew.
    const Date ended = lastChange.value_or(before);
    meeting.date = std::chrono::floor<std::chrono::seconds>(
        ended - std::chrono::duration_cast<Date::duration>(std::chrono::duration<double>(longest)));
    meeting.duration = longest;
    return meeting;
}

} // namespace

std::vector<Meeting> UnnamedAudio::find(const fs::path& audioRoot, const fs::path& meetingsFolder,
                                        const std::set<fs::path>& namedFolders, Date before, const TrackProbe& probe) {
    std::vector<Meeting> found;
    std::error_code error;
    bool removed = false;
    for (fs::directory_iterator entries(audioRoot, error), end; !error && entries != end; entries.increment(error)) {
        const fs::path folder = entries->path();
        const std::optional<Uuid> id = Uuid::fromString(folder.filename().string());
        // Only the program's own folders: anything else was put there by someone else.
        if (!id || id->uuidString() != folder.filename().string()) continue;
        std::error_code kind;
        if (!entries->is_directory(kind) || entries->is_symlink(kind)) continue;
        if (namedFolders.contains(folder.lexically_normal())) continue;
        std::error_code look;
        if (fs::exists(meetingsFolder / (id->uuidString() + ".json"), look) || look) continue;
        if (fs::is_empty(folder, look) && !look) {
            // Nothing in it to keep; removed only while still empty.
            std::error_code gone;
            removed = fs::remove(folder, gone) || removed;
            continue;
        }
        if (std::optional<Meeting> meeting = adopted(folder, *id, before, probe)) {
            found.push_back(std::move(*meeting));
        } else {
            platform::Log::parlora("audio folder " + folder.string() + " belongs to no meeting and holds no track: left as it is",
                                   platform::LogLevel::warning);
        }
    }
    if (removed) {
        if (const std::error_code unsynced = syncFolder(audioRoot))
            platform::Log::parlora("removed empty audio folders of " + audioRoot.string() + " are not synced: " + unsynced.message(),
                                   platform::LogLevel::warning);
    }
    return found;
}

void ProcessingPipeline::adoptUnnamedAudio() {
    const MeetingStorage& storage = services_.storage();
    std::set<fs::path> named;
    for (const Meeting& meeting : store_.meetings()) {
        named.insert(storage.audioDirectoryPath(meeting.id).lexically_normal());
        for (const auto& track : {meeting.micAudioPath, meeting.systemAudioPath})
            if (track) named.insert(fs::path(*track).parent_path().lexically_normal());
    }
    const fs::path audioRoot = storage.audioDirectoryPath(Uuid::random()).parent_path();
    const fs::path meetingsFolder = audioRoot.parent_path() / "Meetings";
    ui_.run<std::vector<Meeting>>(
        services_.fileLooks(),
        [audioRoot, meetingsFolder, named = std::move(named), before = Date(std::chrono::system_clock::now()),
         probe = services_.trackProbe()] { return UnnamedAudio::find(audioRoot, meetingsFolder, named, before, probe); },
        [this](Outcome<std::vector<Meeting>> outcome) {
            if (!outcome.succeeded()) return;
            std::vector<Uuid> adopted;
            for (const Meeting& meeting : *outcome.value) {
                // Listed or recorded by now, or on its way out (a delete or the purge of this run): not
                // a folder without a meeting.
                if (store_.find(meeting.id) || recording_.isRecordingMeeting(meeting.id)
                    || services_.recordings().meetingID() == meeting.id || services_.meetingWriter().wasRemoved(meeting.id))
                    continue;
                platform::Log::parlora("audio folder of " + meeting.id.uuidString()
                                           + " belongs to no meeting: recovered as a meeting of its own",
                                       platform::LogLevel::warning);
                store_.insertNewest(meeting);
                store_.save(meeting);
                adopted.push_back(meeting.id);
            }
            // Recovered as any recording cut off: its tracks are looked at and processed.
            resume(adopted);
        });
}

} // namespace parlora
