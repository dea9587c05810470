#include "app/shell/meetings/UnnamedAudio.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <system_error>

#include <nlohmann/json.hpp>

#include "app/model/FileIO.h"
#include "app/model/MeetingStorage.h"
#include "app/shell/AppServices.h"
#include "app/shell/MeetingWriter.h"
#include "app/shell/RecordingRegistry.h"
#include "app/shell/meetings/MeetingStore.h"
#include "app/shell/meetings/ProcessingPipeline.h"
#include "app/shell/meetings/RecordingSession.h"
#include "platform/foundation/BoundedJson.h"
#include "platform/log/Log.h"

namespace parlora {

namespace fs = std::filesystem;

namespace {

Date systemTime(fs::file_time_type time) {
    return std::chrono::time_point_cast<Date::duration>(std::chrono::file_clock::to_sys(time));
}

std::string upper(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::toupper(c)); });
    return text;
}

// The meeting files of the meetings folder, asked which of them name an id: by their file name (a copy
// a file manager made, "<id> Kopie.json"), or by what they hold, readable or not. A file that cannot
// be read now may be mended or read later, and its meeting then finds its audio where it was.
class MeetingFiles {
public:
    explicit MeetingFiles(fs::path folder) : folder_(std::move(folder)) {}

    bool name(const Uuid& id) {
        const std::string text = id.uuidString();
        list();
        for (const std::string& name : names_)
            if (name.find(text) != std::string::npos) return true;
        read();
        if (ids_.contains(id)) return true;
        for (const std::string& content : unreadable_)
            if (content.find(text) != std::string::npos) return true;
        return false;
    }
    // The folder could not be listed: no file can be ruled out.
    bool unknown() {
        list();
        return listFailed_;
    }

private:
    void list() {
        if (listed_) return;
        listed_ = true;
        std::error_code error;
        for (fs::directory_iterator entries(folder_, error), end; !error && entries != end; entries.increment(error))
            if (entries->path().extension() == ".json") {
                paths_.push_back(entries->path());
                names_.push_back(upper(entries->path().filename().string()));
            }
        // No folder is no meeting file; one that cannot be listed may hold them all.
        listFailed_ = error && error != std::errc::no_such_file_or_directory;
    }
    // Only once a folder is left that no file names by its name: most starts have none.
    void read() {
        if (read_) return;
        read_ = true;
        for (const fs::path& path : paths_) {
            std::error_code kind;
            // Opening a FIFO or a device would wait or read without end.
            if (!fs::is_regular_file(path, kind)) continue;
            const std::optional<std::string> content = readWholeFile(path);
            if (!content) continue;
            // One nested past the limit is unreadable as a damaged one is: what it holds still names ids.
            const nlohmann::json document = platform::boundedjson::parseOrDiscarded(*content);
            const nlohmann::json* id = document.is_object() && document.contains("id") ? &document["id"] : nullptr;
            if (id && id->is_string()) {
                if (const std::optional<Uuid> named = Uuid::fromString(id->get<std::string>())) {
                    ids_.insert(*named);
                    continue;
                }
            }
            unreadable_.push_back(upper(*content));
        }
    }

    fs::path folder_;
    bool listed_ = false, listFailed_ = false, read_ = false;
    std::vector<fs::path> paths_;
    std::vector<std::string> names_;
    std::set<Uuid> ids_;
    std::vector<std::string> unreadable_; // upper case, as ids are written
};

// The meeting for one folder, when it is one to adopt; otherwise `whyNot` says why, for the log.
std::optional<Meeting> adopted(const fs::path& folder, const Uuid& id, Date before, const TrackProbe& probe,
                               std::string& whyNot) {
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
    if (!meeting.micAudioPath && !meeting.systemAudioPath) {
        whyNot = "holds no track";
        return std::nullopt;
    }
    // Read after the tracks' times: whatever this run wrote was stamped before it.
    const Date now = Date(std::chrono::system_clock::now());
    if (lastChange && *lastChange >= before && *lastChange <= now) {
        whyNot = "holds tracks a recording of this run wrote";
        return std::nullopt;
    }
    // The recording began the length of its audio before its tracks last grew. A time ahead of the
    // clock was stamped while the clock was ahead (set back since): it says nothing of when the
    // recording was, and no meeting is dated later than the run that finds it.
    const Date ended = lastChange && *lastChange < before ? *lastChange : before;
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
    MeetingFiles meetingFiles(meetingsFolder);
    for (fs::directory_iterator entries(audioRoot, error), end; !error && entries != end; entries.increment(error)) {
        const fs::path folder = entries->path();
        const std::optional<Uuid> id = Uuid::fromString(folder.filename().string());
        // Only the program's own folders: anything else was put there by someone else.
        if (!id || id->uuidString() != folder.filename().string()) continue;
        std::error_code kind;
        if (!entries->is_directory(kind) || entries->is_symlink(kind)) continue;
        if (namedFolders.contains(folder.lexically_normal())) continue;
        if (meetingFiles.unknown() || meetingFiles.name(*id)) continue;
        std::error_code look;
        if (fs::is_empty(folder, look) && !look) {
            // Nothing in it to keep; removed only while still empty.
            std::error_code gone;
            removed = fs::remove(folder, gone) || removed;
            continue;
        }
        std::string whyNot;
        if (std::optional<Meeting> meeting = adopted(folder, *id, before, probe, whyNot)) {
            found.push_back(std::move(*meeting));
        } else {
            platform::Log::parlora("audio folder " + folder.string() + " belongs to no meeting and " + whyNot + ": left as it is",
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
