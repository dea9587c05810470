#include "app/model/MeetingStorage.h"

#include <algorithm>
#include <system_error>

#include "app/model/FileIO.h"
#include "app/model/MeetingJson.h"
#include "platform/foundation/TemporaryFiles.h"
#include "platform/log/Log.h"

namespace parlora {

namespace fs = std::filesystem;

namespace {

// One readable meeting document and where it lies.
struct LoadedDocument {
    fs::path path;
    Meeting meeting;
};

} // namespace

MeetingStorage::MeetingStorage(fs::path applicationSupport, Clock clock)
    : applicationSupport_(std::move(applicationSupport)), clock_(std::move(clock))
{
    if (!clock_)
        clock_ = [] { return std::chrono::system_clock::now(); };
    // Meetings are private conversations: a folder from an earlier version or made under a
    // permissive umask is closed to others before anything more is written into it.
    const fs::path base = applicationSupport_ / "Parlora";
    tightenFolder(base);
    if (const int removed = platform::tempfiles::removeStaleTemporaries(base / "Meetings", platform::tempfiles::Patterns::withEarlierWriters);
        removed > 0)
        platform::Log::parlora("removed " + std::to_string(removed) + " unfinished meeting writes of ended processes",
                               platform::LogLevel::info);
}

fs::path MeetingStorage::createdFolder(fs::path path) const
{
    createPrivateFolders(path, applicationSupport_ / "Parlora");
    return path;
}

fs::path MeetingStorage::baseDirectory() const
{
    return createdFolder(applicationSupport_ / "Parlora");
}

fs::path MeetingStorage::subdirectory(const std::string& name) const
{
    return createdFolder(baseDirectory() / name);
}

fs::path MeetingStorage::audioDirectory(const Uuid& meetingId) const
{
    return createdFolder(subdirectory("Audio") / meetingId.uuidString());
}

fs::path MeetingStorage::audioDirectoryPath(const Uuid& meetingId) const
{
    return applicationSupport_ / "Parlora" / "Audio" / meetingId.uuidString();
}

fs::path MeetingStorage::audioDirectory(const Uuid& meetingId, std::error_code& error) const
{
    const fs::path folder = audioDirectoryPath(meetingId);
    error = createPrivateFolders(folder, applicationSupport_ / "Parlora");
    return folder;
}

fs::path MeetingStorage::defaultMeetingFile(const Uuid& meetingId) const
{
    return subdirectory("Meetings") / (meetingId.uuidString() + ".json");
}

fs::path MeetingStorage::meetingFile(const Uuid& meetingId) const
{
    {
        std::lock_guard lock(sourcesMutex_);
        if (const auto it = sources_.find(meetingId); it != sources_.end())
            return it->second;
    }
    return defaultMeetingFile(meetingId);
}

std::vector<Meeting> MeetingStorage::loadAll(std::vector<fs::path>* duplicates) const
{
    const fs::path folder = subdirectory("Meetings");
    std::vector<Meeting> meetings;
    std::vector<LoadedDocument> documents;
    std::error_code error;
    fs::directory_iterator entries(folder, error);
    if (error) {
        platform::Log::parlora("cannot list " + folder.string() + ": " + error.message(), platform::LogLevel::error);
        return meetings;
    }
    for (const fs::directory_entry& entry : entries) {
        const fs::path& path = entry.path();
        if (path.extension() != ".json")
            continue;
        // Opening a FIFO or a device would wait or read without end; only regular files are meetings.
        std::error_code kind;
        if (!entry.is_regular_file(kind)) {
            platform::Log::parlora("skipped meeting file " + path.string() + ": not a regular file", platform::LogLevel::warning);
            continue;
        }
        std::string reason;
        const std::optional<std::string> content = readWholeFile(path, &reason);
        if (!content) {
            platform::Log::parlora("skipped meeting file " + path.string() + ": " + reason, platform::LogLevel::warning);
            continue;
        }
        try {
            documents.push_back({path, MeetingJson::decode(*content)});
        } catch (const MeetingJsonError& failure) {
            platform::Log::parlora("skipped meeting file " + path.string() + ": " + failure.what(), platform::LogLevel::warning);
        }
    }

    // Which file speaks for an id: its own name first, then the first by name, so the choice does
    // not depend on the order the folder happens to list its entries in.
    std::map<Uuid, const LoadedDocument*> chosen;
    for (const LoadedDocument& document : documents) {
        const LoadedDocument*& current = chosen[document.meeting.id];
        const auto ownName = [](const LoadedDocument& d) { return d.path.filename() == d.meeting.id.uuidString() + ".json"; };
        if (!current || (ownName(document) && !ownName(*current))
            || (ownName(document) == ownName(*current) && document.path.filename() < current->path.filename()))
            current = &document;
    }
    std::map<Uuid, fs::path> sources;
    for (const LoadedDocument& document : documents) {
        const LoadedDocument* winner = chosen[document.meeting.id];
        if (winner != &document) {
            // Deleting or saving the copy must never reach the other file, so the copy stays out.
            platform::Log::parlora("meeting file " + document.path.string() + " repeats the id "
                                       + document.meeting.id.uuidString() + " of " + winner->path.string()
                                       + ": left out of the list, the file stays as it is",
                                   platform::LogLevel::warning);
            if (duplicates)
                duplicates->push_back(document.path);
            continue;
        }
        if (document.path != defaultMeetingFile(document.meeting.id))
            sources[document.meeting.id] = document.path;
        meetings.push_back(document.meeting);
    }
    {
        std::lock_guard lock(sourcesMutex_);
        sources_ = std::move(sources);
    }
    return meetings;
}

bool MeetingStorage::save(const Meeting& meeting, std::error_code* cause) const
{
    return save(meeting, cause, ReplaceOptions{});
}

bool MeetingStorage::save(const Meeting& meeting, std::error_code* cause, const ReplaceOptions& options) const
{
    const fs::path file = meetingFile(meeting.id);
    if (cause)
        cause->clear();
    try {
        writeFileAtomically(file, MeetingJson::encode(meeting), options);
        return true;
    } catch (const std::exception& failure) {
        platform::Log::parlora("meeting " + meeting.id.uuidString() + " was not saved: " + failure.what(), platform::LogLevel::error);
        if (const auto* system = dynamic_cast<const std::system_error*>(&failure); system && cause)
            *cause = system->code();
        return false;
    }
}

void MeetingStorage::reached(DeleteStep step) const
{
    if (deleteStep_)
        deleteStep_(step);
}

fs::path MeetingStorage::meetingsFolderPath() const
{
    return applicationSupport_ / "Parlora" / "Meetings";
}

std::error_code MeetingStorage::removeAudioFolder(const Uuid& meetingId) const
{
    const fs::path folder = audioDirectoryPath(meetingId);
    std::error_code error;
    const fs::file_status status = fs::symlink_status(folder, error);
    if (status.type() == fs::file_type::not_found)
        return {};
    if (error)
        return error;
    if (status.type() != fs::file_type::directory) {
        // Not a folder of ours (a link to one elsewhere, a stray file): only the entry goes.
        fs::remove(folder, error);
        return error;
    }
    // The tracks go first, and are gone on the disk before the folder and the document go: a cut
    // in between leaves a meeting that names its missing audio and can be deleted again.
    for (fs::directory_iterator entries(folder, error), end; !error && entries != end; entries.increment(error)) {
        std::error_code removal;
        fs::remove_all(entries->path(), removal);
        if (removal)
            return removal;
    }
    if (error)
        return error;
    reached(DeleteStep::tracksRemoved);
    if (const std::error_code unsynced = syncFolder(folder))
        return unsynced;
    reached(DeleteStep::tracksSynced);
    fs::remove(folder, error);
    if (error)
        return error;
    reached(DeleteStep::audioFolderRemoved);
    return {};
}

std::error_code MeetingStorage::removeMeetingFiles(const Uuid& meetingId) const
{
    const fs::path own = meetingsFolderPath() / (meetingId.uuidString() + ".json");
    for (const fs::path& file : {meetingFile(meetingId), own}) {
        std::error_code error;
        fs::remove(file, error);
        if (error)
            return error;
    }
    std::lock_guard lock(sourcesMutex_);
    sources_.erase(meetingId);
    return {};
}

namespace {

// A folder one may write into but not read (mode 0300) cannot be opened to sync it: the removals are
// made all the same, and there is nothing else to sync them through. A folder that is not there holds
// nothing to sync.
std::error_code syncedAfterRemovals(const fs::path& folder)
{
    const std::error_code unsynced = syncFolder(folder);
    if (unsynced == std::errc::permission_denied || unsynced == std::errc::no_such_file_or_directory)
        return {};
    return unsynced;
}

} // namespace

std::error_code MeetingStorage::deleteMeeting(const Uuid& meetingId) const
{
    const auto failed = [&](const char* what, std::error_code error) {
        platform::Log::parlora("meeting " + meetingId.uuidString() + " is not deleted on the disk: " + what + ": " + error.message(),
                               platform::LogLevel::error);
        return error;
    };
    if (const std::error_code error = removeAudioFolder(meetingId))
        return failed("its audio stays", error);
    // Also where the folder was gone already: an earlier delete may have been cut before this sync.
    if (const std::error_code error = syncedAfterRemovals(audioDirectoryPath(meetingId).parent_path()))
        return failed("its audio's removal is not synced", error);
    reached(DeleteStep::audioFolderSynced);
    if (const std::error_code error = removeMeetingFiles(meetingId))
        return failed("its file stays", error);
    reached(DeleteStep::meetingFileRemoved);
    if (const std::error_code error = syncedAfterRemovals(meetingsFolderPath()))
        return failed("its file's removal is not synced", error);
    return {};
}

std::optional<Date> MeetingStorage::expiryCutoff(std::int64_t days, Date now)
{
    // Beyond the clock's range every meeting is younger than the limit.
    constexpr std::int64_t maximumDays = 100'000;
    if (days < 1 || days > maximumDays)
        return std::nullopt;
    return now - std::chrono::seconds(days * 86400);
}

int MeetingStorage::purgeMeetings(std::int64_t days, std::error_code* unsynced) const
{
    if (unsynced)
        unsynced->clear();
    const std::optional<Date> cutoff = expiryCutoff(days, clock_());
    if (!cutoff)
        return 0;
    std::error_code first;
    const auto note = [&](const Uuid& id, const char* what, std::error_code error) {
        platform::Log::parlora("expired meeting " + id.uuidString() + " is not deleted on the disk: " + what + ": " + error.message(),
                               platform::LogLevel::error);
        if (!first)
            first = error;
    };
    // The delete's road for all of them at once: every audio folder first, "Audio" synced once, then
    // the documents, "Meetings" synced once.
    std::vector<Uuid> withoutAudio;
    for (const Meeting& meeting : loadAll()) {
        if (!(meeting.date < *cutoff))
            continue;
        if (const std::error_code error = removeAudioFolder(meeting.id))
            note(meeting.id, "its audio stays", error);
        else
            withoutAudio.push_back(meeting.id);
    }
    int removed = 0;
    if (!withoutAudio.empty()) {
        if (const std::error_code error = syncedAfterRemovals(audioDirectoryPath(withoutAudio.front()).parent_path())) {
            note(withoutAudio.front(), "the audio's removal is not synced", error);
            withoutAudio.clear();
        } else {
            reached(DeleteStep::audioFolderSynced);
        }
    }
    for (const Uuid& id : withoutAudio) {
        if (const std::error_code error = removeMeetingFiles(id))
            note(id, "its file stays", error);
        else
            ++removed;
    }
    if (removed > 0) {
        reached(DeleteStep::meetingFileRemoved);
        if (const std::error_code error = syncedAfterRemovals(meetingsFolderPath()))
            note(withoutAudio.front(), "the files' removal is not synced", error);
    }
    if (unsynced)
        *unsynced = first;
    return removed;
}

} // namespace parlora
