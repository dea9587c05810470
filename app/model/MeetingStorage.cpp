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

void MeetingStorage::deleteMeeting(const Uuid& meetingId) const
{
    std::error_code ignored;
    fs::remove(meetingFile(meetingId), ignored);
    fs::remove(defaultMeetingFile(meetingId), ignored);
    {
        std::lock_guard lock(sourcesMutex_);
        sources_.erase(meetingId);
    }
    fs::remove_all(subdirectory("Audio") / meetingId.uuidString(), ignored);
}

int MeetingStorage::purgeMeetings(std::int64_t days) const
{
    if (days < 1)
        return 0;
    // Beyond the clock's range every meeting is younger than the limit.
    constexpr std::int64_t maximumDays = 100'000;
    if (days > maximumDays)
        return 0;
    const Date cutoff = clock_() - std::chrono::seconds(days * 86400);
    int removed = 0;
    for (const Meeting& meeting : loadAll()) {
        if (meeting.date < cutoff) {
            deleteMeeting(meeting);
            ++removed;
        }
    }
    return removed;
}

} // namespace parlora
