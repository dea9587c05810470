#include "app/model/MeetingStorage.h"

#include <algorithm>
#include <cerrno>
#include <set>
#include <system_error>

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <unistd.h>

#include "app/model/FileIO.h"
#include "app/model/MeetingJson.h"
#include "platform/foundation/BoundedJson.h"
#include "platform/foundation/TemporaryFiles.h"
#include "platform/log/Log.h"

namespace parlora {

namespace fs = std::filesystem;

namespace {

// A delete's mark beside the meeting's document: "Meetings"/<ID>.deleting.
constexpr const char* deleteMarkExtension = ".deleting";

// One readable meeting document and where it lies.
struct LoadedDocument {
    fs::path path;
    Meeting meeting;
};

} // namespace

MeetingStorage::MeetingStorage(fs::path applicationSupport, Clock clock, Sweep sweep)
    : applicationSupport_(std::move(applicationSupport)), clock_(std::move(clock))
{
    if (!clock_)
        clock_ = [] { return std::chrono::system_clock::now(); };
    // Meetings are private conversations: a folder from an earlier version or made under a
    // permissive umask is closed to others before anything more is written into it.
    const fs::path base = applicationSupport_ / "Parlora";
    tightenFolder(base);
    if (sweep == Sweep::atOpening)
        removeStaleMeetingTemporaries();
}

int MeetingStorage::removeStaleMeetingTemporaries() const
{
    const int removed = platform::tempfiles::removeStaleTemporaries(applicationSupport_ / "Parlora" / "Meetings",
                                                                    platform::tempfiles::Patterns::withEarlierWriters);
    if (removed > 0)
        platform::Log::parlora("removed " + std::to_string(removed) + " unfinished meeting writes of ended processes",
                               platform::LogLevel::info);
    return removed;
}

int MeetingStorage::removeStaleAudioTemporaries() const
{
    int removed = 0;
    std::error_code error;
    for (fs::directory_iterator folders(applicationSupport_ / "Parlora" / "Audio", error), end; !error && folders != end;
         folders.increment(error)) {
        std::error_code notFolder;
        if (folders->is_directory(notFolder) && !folders->is_symlink(notFolder))
            removed += platform::tempfiles::removeStaleTemporaries(folders->path(), platform::tempfiles::Patterns::ownMarkOnly);
    }
    if (removed > 0)
        platform::Log::parlora("removed " + std::to_string(removed) + " unfinished writes beside the meetings' audio of ended processes",
                               platform::LogLevel::info);
    return removed;
}

fs::path MeetingStorage::createdFolder(fs::path path) const
{
    createPrivateFolders(path, applicationSupport_ / "Parlora");
    return path;
}

fs::path MeetingStorage::baseDirectory() const
{
    return createdFolder(baseDirectoryPath());
}

fs::path MeetingStorage::baseDirectoryPath() const
{
    return applicationSupport_ / "Parlora";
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

std::optional<fs::path> MeetingStorage::loadedFrom(const Uuid& meetingId) const
{
    std::lock_guard lock(sourcesMutex_);
    if (const auto it = sources_.find(meetingId); it != sources_.end())
        return it->second;
    return std::nullopt;
}

fs::path MeetingStorage::meetingFilePath(const Uuid& meetingId) const
{
    return loadedFrom(meetingId).value_or(meetingsFolderPath() / (meetingId.uuidString() + ".json"));
}

fs::path MeetingStorage::meetingFile(const Uuid& meetingId) const
{
    if (std::optional<fs::path> loaded = loadedFrom(meetingId))
        return *loaded;
    return defaultMeetingFile(meetingId);
}

std::vector<fs::path> MeetingStorage::copiesOf(const Uuid& meetingId) const
{
    std::lock_guard lock(sourcesMutex_);
    const auto known = copies_.find(meetingId);
    return known == copies_.end() ? std::vector<fs::path>() : known->second;
}

std::vector<Meeting> MeetingStorage::loadAll(std::vector<fs::path>* duplicates, std::vector<UnfinishedDelete>* unfinished) const
{
    const fs::path folder = subdirectory("Meetings");
    std::vector<Meeting> meetings;
    std::vector<LoadedDocument> documents;
    // The meetings whose delete was marked, with the title of their document where it is read.
    std::map<Uuid, std::string> marked;
    std::error_code error;
    fs::directory_iterator entries(folder, error);
    if (error) {
        platform::Log::parlora("cannot list " + folder.string() + ": " + error.message(), platform::LogLevel::error);
        return meetings;
    }
    // A delete the folder took no mark of counts as marked.
    for (const Uuid& id : deleteIntents())
        marked.try_emplace(id);
    for (const fs::directory_entry& entry : entries) {
        const fs::path& path = entry.path();
        if (path.extension() == deleteMarkExtension) {
            if (const std::optional<Uuid> id = Uuid::fromString(path.stem().string()); id && id->uuidString() == path.stem().string())
                marked.try_emplace(*id);
            continue;
        }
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
    std::map<Uuid, std::vector<fs::path>> copies;
    for (const LoadedDocument& document : documents) {
        const LoadedDocument* winner = chosen[document.meeting.id];
        // Left behind by the meeting's delete, a copy would bring it back at the next start.
        if (winner != &document)
            copies[document.meeting.id].push_back(document.path);
        if (const auto mark = marked.find(document.meeting.id); mark != marked.end()) {
            // Deleted, not yet all gone: the delete that finishes it removes the file it came from.
            if (winner == &document) {
                mark->second = document.meeting.title;
                if (document.path != defaultMeetingFile(document.meeting.id))
                    sources[document.meeting.id] = document.path;
            }
            continue;
        }
        if (winner != &document) {
            // Saving the copy must never reach the other file, so the copy stays out; a delete of the
            // meeting takes it too.
            platform::Log::parlora("meeting file " + document.path.string() + " repeats the id "
                                       + document.meeting.id.uuidString() + " of " + winner->path.string()
                                       + ": left out of the list, the file stays until the meeting is deleted",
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
        copies_ = std::move(copies);
    }
    if (!marked.empty())
        platform::Log::parlora(std::to_string(marked.size()) + " meetings whose delete did not end are left out, to be deleted",
                               platform::LogLevel::warning);
    if (unfinished)
        for (const auto& [id, title] : marked)
            unfinished->push_back({id, title});
    return meetings;
}

bool MeetingStorage::save(const Meeting& meeting, std::error_code* cause) const
{
    return save(meeting, cause, ReplaceOptions{});
}

bool MeetingStorage::save(const Meeting& meeting, std::error_code* cause, const ReplaceOptions& options) const
{
    if (cause)
        cause->clear();
    std::string document;
    try {
        document = MeetingJson::encode(meeting);
    } catch (const std::exception& failure) {
        platform::Log::parlora("meeting " + meeting.id.uuidString() + " was not saved: " + failure.what(),
                               platform::LogLevel::error);
        return false;
    }
    return saveDocument(meeting.id, document, cause, options);
}

bool MeetingStorage::saveDocument(const Uuid& meetingId, std::string_view document, std::error_code* cause,
                                  const ReplaceOptions& options) const
{
    const fs::path file = meetingFile(meetingId);
    if (cause)
        cause->clear();
    try {
        writeFileAtomically(file, document, options);
        return true;
    } catch (const std::exception& failure) {
        if (options.takenOver && options.takenOver())
            platform::Log::parlora("meeting " + meetingId.uuidString() + ": the quit writes it again, as this write was cut off: "
                                       + failure.what(),
                                   platform::LogLevel::info);
        else
            platform::Log::parlora("meeting " + meetingId.uuidString() + " was not saved: " + failure.what(),
                                   platform::LogLevel::error);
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

fs::path MeetingStorage::deleteMark(const Uuid& meetingId) const
{
    return meetingsFolderPath() / (meetingId.uuidString() + deleteMarkExtension);
}

namespace {

bool syncs(const MeetingStorage::ShouldSync& shouldSync) { return !shouldSync || shouldSync(); }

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

// An empty file at `path`, there already or made now.
std::error_code placeMark(const fs::path& path)
{
    const int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (file < 0)
        return {errno, std::generic_category()};
    ::close(file);
    return {};
}

} // namespace

std::error_code MeetingStorage::removeAudioFolder(const Uuid& meetingId, const ShouldSync& shouldSync, bool& synced) const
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
    // The tracks go first, and are gone on the disk before the folder and the document go.
    for (fs::directory_iterator entries(folder, error), end; !error && entries != end; entries.increment(error)) {
        std::error_code removal;
        fs::remove_all(entries->path(), removal);
        if (removal)
            return removal;
    }
    if (error)
        return error;
    reached(DeleteStep::tracksRemoved);
    if (!syncs(shouldSync))
        synced = false;
    else if (const std::error_code unsynced = syncFolder(folder))
        return unsynced;
    reached(DeleteStep::tracksSynced);
    fs::remove(folder, error);
    if (error)
        return error;
    reached(DeleteStep::audioFolderRemoved);
    return {};
}

namespace {

// Whether the file still holds the meeting `id`: a copy is removed only then, never a file that has
// since become another meeting's (or that nobody can read, which no start lists either).
bool holdsMeeting(const fs::path& file, const Uuid& id)
{
    const std::optional<std::string> content = readWholeFile(file);
    if (!content)
        return false;
    try {
        return MeetingJson::decode(*content).id == id;
    } catch (const MeetingJsonError&) {
        return false;
    }
}

// The documents in `folder`, by name: listed once for all the meetings a step deletes.
std::vector<fs::path> documentsIn(const fs::path& folder)
{
    std::vector<fs::path> documents;
    std::error_code listing;
    for (fs::directory_iterator entries(folder, listing), end; !listing && entries != end; entries.increment(listing))
        if (entries->path().extension() == ".json")
            documents.push_back(entries->path());
    return documents;
}

} // namespace

std::error_code MeetingStorage::removeMeetingFiles(const Uuid& meetingId, const std::vector<fs::path>& documents) const
{
    const fs::path folder = meetingsFolderPath();
    const std::string name = meetingId.uuidString();
    const fs::path own = folder / (name + ".json");
    const fs::path loaded = meetingFile(meetingId);
    std::vector<fs::path> copies;
    {
        std::lock_guard lock(sourcesMutex_);
        if (const auto known = copies_.find(meetingId); known != copies_.end())
            copies = known->second;
    }
    // A copy a sync tool made since the meeting was loaded is named after it as well ("<ID> Kopie.json").
    for (const fs::path& path : documents)
        if (path.filename().string().starts_with(name) && path != own && path != loaded
            && std::find(copies.begin(), copies.end(), path) == copies.end())
            copies.push_back(path);
    std::vector<fs::path> files{loaded, own};
    for (const fs::path& copy : copies)
        if (holdsMeeting(copy, meetingId))
            files.push_back(copy);
    for (const fs::path& file : files) {
        std::error_code error;
        fs::remove(file, error);
        if (error)
            return error;
    }
    // A write of it that is still on its way (a disk helper's, held by a disk that stalls) would put
    // it back with its rename, and a start's sweep leaves alone what a living writer holds.
    platform::tempfiles::removeTemporariesOf(own);
    if (loaded != own)
        platform::tempfiles::removeTemporariesOf(loaded);
    std::lock_guard lock(sourcesMutex_);
    sources_.erase(meetingId);
    copies_.erase(meetingId);
    return {};
}

MeetingStorage::Deletion::Deletion(std::vector<Uuid> ids)
{
    for (const Uuid& id : ids)
        if (std::find(ids_.begin(), ids_.end(), id) == ids_.end())
            ids_.push_back(id);
    going_ = ids_;
}

void MeetingStorage::Deletion::fail(const Uuid& id, const char* step, std::error_code error)
{
    if (failed_.try_emplace(id, error).second)
        failedSteps_.try_emplace(id, step);
    std::erase(going_, id);
}

std::string MeetingStorage::Deletion::failedStep(const Uuid& id) const
{
    const auto step = failedSteps_.find(id);
    return step == failedSteps_.end() ? std::string() : step->second;
}

void MeetingStorage::runDeleteStep(Deletion& deletion, const ShouldSync& shouldSync) const
{
    if (deletion.finished())
        return;
    const std::size_t step = deletion.next_++;
    const std::size_t count = deletion.ids_.size();
    const auto failed = [&](const Uuid& id, const char* what, std::error_code error) { deletion.fail(id, what, error); };
    const auto allFailed = [&](const char* what, std::error_code error) {
        for (const Uuid& id : std::vector<Uuid>(deletion.going_))
            failed(id, what, error);
    };
    if (step == 0) {
        // The mark first, on the disk before anything goes: from here on the delete is finished by
        // whichever run comes next, and the meeting is not listed again.
        const fs::path folder = meetingsFolderPath();
        if (!deletion.going_.empty())
            createPrivateFolders(folder, applicationSupport_ / "Parlora");
        std::vector<Uuid> unmarked;
        for (const Uuid& id : std::vector<Uuid>(deletion.going_))
            if (const std::error_code error = placeMark(deleteMark(id))) {
                failed(id, "its delete cannot be marked", error);
                unmarked.push_back(id);
            }
        // Without a mark the meeting would be back at the next start, after the quit or a cut: its
        // intent stands for the mark where one can be written.
        if (!unmarked.empty())
            changeDeleteIntents(unmarked, true, syncs(shouldSync));
        if (deletion.going_.empty())
            return;
        reached(DeleteStep::markWritten);
        if (!syncs(shouldSync))
            deletion.synced_ = false;
        else if (const std::error_code error = syncedAfterRemovals(folder))
            return allFailed("its delete's mark is not synced", error);
        reached(DeleteStep::marked);
        return;
    }
    if (step <= count) {
        const Uuid& id = deletion.ids_[step - 1];
        if (std::find(deletion.going_.begin(), deletion.going_.end(), id) == deletion.going_.end())
            return;
        if (const std::error_code error = removeAudioFolder(id, shouldSync, deletion.synced_))
            failed(id, "its audio stays", error);
        return;
    }
    if (deletion.going_.empty())
        return;
    if (step == count + 1) {
        // Once for all of them; also where a folder was gone already: an earlier delete may have been
        // cut before this sync.
        if (!syncs(shouldSync))
            deletion.synced_ = false;
        else if (const std::error_code error = syncedAfterRemovals(audioDirectoryPath(deletion.going_.front()).parent_path()))
            return allFailed("its audio's removal is not synced", error);
        reached(DeleteStep::audioFolderSynced);
        return;
    }
    if (step == count + 2) {
        const std::vector<fs::path> documents = documentsIn(meetingsFolderPath());
        for (const Uuid& id : std::vector<Uuid>(deletion.going_))
            if (const std::error_code error = removeMeetingFiles(id, documents))
                failed(id, "its file stays", error);
        if (deletion.going_.empty())
            return;
        reached(DeleteStep::meetingFileRemoved);
        if (!syncs(shouldSync))
            deletion.synced_ = false;
        else if (const std::error_code error = syncedAfterRemovals(meetingsFolderPath()))
            return allFailed("its file's removal is not synced", error);
        reached(DeleteStep::meetingFileSynced);
        return;
    }
    // The mark goes only once what it stood for is on the disk: a removal left unsynced may come back
    // after a cut, and the mark then has the next start take it away again.
    if (!deletion.synced_)
        return;
    for (const Uuid& id : deletion.going_) {
        std::error_code error;
        fs::remove(deleteMark(id), error);
        if (error)
            platform::Log::parlora("the delete of meeting " + id.uuidString() + " is done; its mark stays for the next start: "
                                       + error.message(),
                                   platform::LogLevel::warning);
    }
    // Unsynced, as the marks: an intent that comes back finds nothing left to do.
    changeDeleteIntents(deletion.going_, false, false);
    reached(DeleteStep::markRemoved);
}

std::error_code MeetingStorage::deleteMeeting(const Uuid& meetingId, const ShouldSync& shouldSync) const
{
    Deletion deletion({meetingId});
    while (!deletion.finished())
        runDeleteStep(deletion, shouldSync);
    const auto failure = deletion.failures().find(meetingId);
    if (failure == deletion.failures().end())
        return {};
    logFailure(deletion, meetingId);
    return failure->second;
}

std::optional<Date> MeetingStorage::expiryCutoff(std::int64_t days, Date now)
{
    // Beyond the clock's range every meeting is younger than the limit.
    constexpr std::int64_t maximumDays = 100'000;
    if (days < 1 || days > maximumDays)
        return std::nullopt;
    return now - std::chrono::seconds(days * 86400);
}

int MeetingStorage::purgeMeetings(std::int64_t days, std::error_code* unsynced, const ShouldSync& shouldSync) const
{
    if (unsynced)
        unsynced->clear();
    std::vector<UnfinishedDelete> unfinished;
    const std::vector<Meeting> meetings = loadAll(nullptr, &unfinished);
    std::vector<Uuid> ids;
    for (const UnfinishedDelete& left : unfinished)
        ids.push_back(left.id);
    if (const std::optional<Date> cutoff = expiryCutoff(days, clock_()))
        for (const Meeting& meeting : meetings)
            if (meeting.date < *cutoff)
                ids.push_back(meeting.id);
    Deletion deletion(std::move(ids));
    while (!deletion.finished())
        runDeleteStep(deletion, shouldSync);
    for (const auto& [id, error] : deletion.failures())
        logFailure(deletion, id);
    if (unsynced && !deletion.failures().empty())
        *unsynced = deletion.failures().begin()->second;
    return int(deletion.ids().size() - deletion.failures().size());
}

void MeetingStorage::logFailure(const Deletion& deletion, const Uuid& id)
{
    const auto failure = deletion.failures().find(id);
    if (failure != deletion.failures().end())
        platform::Log::parlora("meeting " + id.uuidString() + " is not deleted on the disk: " + deletion.failedStep(id) + ": "
                                   + failure->second.message(),
                               platform::LogLevel::error);
}

std::vector<Uuid> MeetingStorage::deleteIntents() const
{
    if (intentFile_.empty())
        return {};
    std::string reason;
    std::error_code missing;
    if (!fs::exists(intentFile_, missing))
        return {};
    const auto unreadable = [&](const std::string& why) {
        platform::Log::parlora("the deletes kept in " + intentFile_.string() + " cannot be read: " + why, platform::LogLevel::error);
        return std::vector<Uuid>();
    };
    const std::optional<std::string> content = readWholeFile(intentFile_, &reason);
    if (!content)
        return unreadable(reason);
    // Read entry by entry, none of them built whole: one nested too deep to be written out, copied
    // or compared (nlohmann recurses once per level) costs only itself, as any other bad entry does.
    namespace bounded = platform::boundedjson;
    const std::optional<std::vector<bounded::Member>> members = bounded::members(*content);
    if (!members)
        return unreadable("the file is no JSON object");
    const bounded::Member* deletes = nullptr;
    for (const bounded::Member& member : *members)
        if (member.key == "deletes")
            deletes = &member; // the last, as a parser keeps a name given twice
    const std::optional<std::vector<bounded::Member>> entries =
        deletes && bounded::kindOf(deletes->value) == "array" ? bounded::members(deletes->value) : std::nullopt;
    if (!entries)
        return unreadable("it holds no list of deletes");
    std::vector<Uuid> ids;
    for (const bounded::Member& entry : *entries) {
        // One bad entry (a number, a hand's edit) must not cost the deletes after it: those
        // meetings would be listed again. It is said by its kind and size, not its text.
        if (bounded::kindOf(entry.value) != "string") {
            platform::Log::parlora("an entry of " + intentFile_.string() + " names no meeting and is skipped ("
                                       + std::string(bounded::kindOf(entry.value)) + ", " + std::to_string(entry.value.size())
                                       + " bytes)",
                                   platform::LogLevel::warning);
            continue;
        }
        if (const std::optional<Uuid> id = Uuid::fromString(nlohmann::json::parse(entry.value).get<std::string>()))
            ids.push_back(*id);
    }
    return ids;
}

std::error_code MeetingStorage::changeDeleteIntents(const std::vector<Uuid>& ids, bool keep, bool durable) const
{
    if (intentFile_.empty() || ids.empty())
        return {};
    const std::vector<Uuid> before = deleteIntents();
    std::set<Uuid> after(before.begin(), before.end());
    std::vector<Uuid> changed;
    for (const Uuid& id : ids)
        if (keep ? after.insert(id).second : after.erase(id) > 0)
            changed.push_back(id);
    if (changed.empty())
        return {};
    try {
        if (after.empty()) {
            fs::remove(intentFile_);
        } else {
            nlohmann::json deletes = nlohmann::json::array();
            for (const Uuid& id : after)
                deletes.push_back(id.uuidString());
            if (const std::error_code error = createPrivateFolders(intentFile_.parent_path(), intentFile_.parent_path()))
                throw std::system_error(error);
            writeFileAtomically(intentFile_, nlohmann::json{{"deletes", deletes}}.dump(2) + "\n", ReplaceOptions{0600, durable, {}, {}, {}, {}, {}, {}});
        }
    } catch (const std::system_error& failure) {
        platform::Log::parlora("the deletes to be finished cannot be kept in " + intentFile_.string() + ": " + failure.what(),
                               platform::LogLevel::error);
        return failure.code();
    }
    for (const Uuid& id : changed)
        platform::Log::parlora(keep ? "the delete of meeting " + id.uuidString() + " is kept in " + intentFile_.string()
                                          + " for the next start"
                                    : "the delete of meeting " + id.uuidString() + " is done; its intent is taken out of "
                                          + intentFile_.string(),
                               platform::LogLevel::notice);
    return {};
}

} // namespace parlora
