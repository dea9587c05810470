#include "app/shell/meetings/TrackEnds.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "platform/foundation/DiskHelper.h"
#include "platform/foundation/PrivateFolders.h"
#include "platform/foundation/RuntimeFolder.h"
#include "platform/foundation/UniqueFd.h"
#include "platform/foundation/WholeIO.h"
#include "platform/log/Log.h"

namespace parlora {

namespace {

namespace fs = std::filesystem;

// "2,4 Sekunden", as the screen writes seconds, whatever the process's locale.
std::string secondsText(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", seconds);
    std::string said = text;
    for (char& c : said)
        if (c == '.') c = ',';
    return said + " Sekunden";
}

std::optional<double> lacking(const std::optional<double>& recorded, const std::optional<std::string>& stored,
                              const fs::path& audioFolder, const char* fileName, const TrackProbe& probe) {
    if (!recorded) return std::nullopt;
    const fs::path file = stored ? fs::path(*stored) : audioFolder / fileName;
    const AudioCaptureService::RecordedTrack track = inspect(probe, file);
    using State = AudioCaptureService::RecordedTrack::State;
    // A file that holds no audio (yet its header) lacks all of it; one that cannot be read says so itself.
    if (track.state != State::audio && track.state != State::noAudio) return std::nullopt;
    const double missing = *recorded - track.seconds;
    char said[96];
    std::snprintf(said, sizeof said, " holds %.2f s of the %.2f s recorded before the quit", track.seconds, *recorded);
    platform::Log::parlora("recording " + file.string() + said,
                           missing >= TrackEnds::noticeable ? platform::LogLevel::warning : platform::LogLevel::info);
    return missing >= TrackEnds::noticeable ? std::optional(missing) : std::nullopt;
}

} // namespace

namespace {

// The records' folder as something to act on: a private folder of the person's (made so where
// missing), opened without following a link; -1 (said in the log, `what` the step) where it is not one.
// Another user who made the folder first, or a link put there, would decide what a start believes of a
// recording, or where a quit writes.
int openRecords(const fs::path& folder, bool make, const char* what) {
    if (make) {
        // Missing folders made 0700; one that is there is looked at below as it is.
        std::error_code ignored;
        platform::createPrivateFolders(folder, ignored);
    }
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0 && errno == ENOENT) return -1;
    if (const std::string why = platform::whyNotPrivate(folder, ::geteuid()); !why.empty()) {
        platform::Log::parlora(std::string(what) + ": the track-ends records " + folder.string() + " are not used: it is " + why,
                               platform::LogLevel::error);
        return -1;
    }
    return ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// A record holds two numbers: anything longer is no record of this program's.
constexpr std::size_t maxRecordBytes = 4096;

std::string recordName(const Uuid& meetingID) { return meetingID.uuidString() + ".json"; }

std::string lockName(const Uuid& meetingID, AudioSource source) {
    return meetingID.uuidString() + (source == AudioSource::microphone ? ".mic.lock" : ".system.lock");
}

} // namespace

void TrackEnds::keep(const fs::path& folder, const Uuid& meetingID, const Seconds& recorded) {
    if (folder.empty() || !recorded.any()) return;
    nlohmann::json record = nlohmann::json::object();
    if (recorded.mic) record["mic"] = *recorded.mic;
    if (recorded.system) record["system"] = *recorded.system;
    const platform::UniqueFd records(openRecords(folder, true, "Quit"));
    const auto failed = [&](const std::string& why) {
        platform::Log::parlora("Quit: the length of the unfinished tracks of meeting " + meetingID.uuidString()
                                   + " cannot be kept in " + folder.string() + ": " + why,
                               platform::LogLevel::error);
    };
    if (records.get() < 0) return failed(std::strerror(errno));
    const std::string name = recordName(meetingID);
    const std::string part = name + ".part";
    ::unlinkat(records.get(), part.c_str(), 0);
    const platform::UniqueFd out(
        ::openat(records.get(), part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    const std::string text = record.dump();
    if (out.get() < 0 || !platform::writeWhole(out.get(), text.data(), text.size())) {
        const int why = errno;
        ::unlinkat(records.get(), part.c_str(), 0);
        return failed(std::strerror(why));
    }
    if (::renameat(records.get(), part.c_str(), records.get(), name.c_str()) != 0) {
        const int why = errno;
        ::unlinkat(records.get(), part.c_str(), 0);
        failed(std::strerror(why));
    }
}

std::optional<TrackEnds::Seconds> TrackEnds::take(const fs::path& folder, const Uuid& meetingID, double longestSeconds) {
    if (folder.empty()) return std::nullopt;
    const platform::UniqueFd records(openRecords(folder, false, "Start"));
    if (records.get() < 0) return std::nullopt;
    const std::string name = recordName(meetingID);
    const fs::path file = folder / name;
    const platform::UniqueFd in(::openat(records.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    // Read once, whatever it holds: taken out of the folder either way.
    if (in.get() < 0) {
        if (errno != ENOENT) ::unlinkat(records.get(), name.c_str(), 0);
        return std::nullopt;
    }
    struct stat info {};
    std::string text;
    const bool own = ::fstat(in.get(), &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::geteuid()
                     && std::uint64_t(info.st_size) <= maxRecordBytes;
    if (own) {
        text.resize(std::size_t(info.st_size));
        if (!platform::readWhole(in.get(), text.data(), text.size())) text.clear();
    }
    ::unlinkat(records.get(), name.c_str(), 0);
    if (!own) {
        platform::Log::parlora("Start: " + file.string() + " is no record of this program's (another user's, or no small file); "
                                   "the meeting's own lengths are used",
                               platform::LogLevel::warning);
        return std::nullopt;
    }
    const nlohmann::json record = nlohmann::json::parse(text, nullptr, false);
    Seconds recorded;
    bool believed = true;
    if (record.is_object()) {
        for (const auto& [key, seconds] : {std::pair{"mic", &recorded.mic}, std::pair{"system", &recorded.system}}) {
            const auto found = record.find(key);
            if (found == record.end() || !found->is_number()) continue;
            const double value = found->get<double>();
            // No track is longer than the time its meeting has run: a length beyond it is no record of one.
            if (std::isfinite(value) && value >= 0 && value <= longestSeconds) *seconds = value;
            else believed = false;
        }
    }
    if (!believed) {
        platform::Log::parlora("Start: " + file.string() + " holds a length no track of the meeting can have; "
                                   "the meeting's own are used",
                               platform::LogLevel::warning);
        return std::nullopt;
    }
    if (!recorded.any()) {
        platform::Log::parlora("Start: " + file.string() + " holds no track's length; the meeting's own are used",
                               platform::LogLevel::warning);
        return std::nullopt;
    }
    return recorded;
}

fs::path TrackEnds::writesLock(const fs::path& folder, const Uuid& meetingID, AudioSource source) {
    if (folder.empty()) return {};
    // Made private, and looked at, before the helper is given a file in it to create.
    const platform::UniqueFd records(openRecords(folder, true, "Quit"));
    if (records.get() < 0) return {};
    return folder / lockName(meetingID, source);
}

void TrackEnds::awaitWrites(const fs::path& folder, const Uuid& meetingID) {
    if (folder.empty()) return;
    const platform::UniqueFd records(openRecords(folder, false, "Start"));
    if (records.get() < 0) return;
    for (const AudioSource source : {AudioSource::microphone, AudioSource::system}) {
        const std::string name = lockName(meetingID, source);
        const fs::path lock = folder / name;
        if (platform::diskhelper::writesUnderWay(lock)) {
            platform::Log::parlora("Start: the disk helper still writes the end of the "
                                       + std::string(source == AudioSource::microphone ? "microphone" : "system audio")
                                       + " track of meeting " + meetingID.uuidString()
                                       + " that the last quit handed it; the track is looked at once that is written",
                                   platform::LogLevel::warning);
            platform::diskhelper::awaitWrites(lock);
        }
        ::unlinkat(records.get(), name.c_str(), 0);
    }
}

void TrackEnds::removeOthers(const fs::path& folder, const std::set<Uuid>& meetings) {
    if (folder.empty()) return;
    const platform::UniqueFd records(openRecords(folder, false, "Start"));
    if (records.get() < 0) return;
    std::error_code error;
    std::size_t removed = 0;
    for (const auto& entry : fs::directory_iterator(folder, error)) {
        const std::string name = entry.path().filename().string();
        std::string stem = name;
        // A lock a helper still holds is the start's to wait for; one it let go of is done with.
        if (name.ends_with(".lock")) {
            if (!platform::diskhelper::writesUnderWay(entry.path())) ::unlinkat(records.get(), name.c_str(), 0);
            continue;
        }
        for (const char* suffix : {".json.part", ".json"})
            if (stem.ends_with(suffix)) {
                stem.resize(stem.size() - std::strlen(suffix));
                break;
            }
        const std::optional<Uuid> id = Uuid::fromString(stem);
        // A part left by a quit that was cut off is as much the past as a record of a meeting gone.
        if (id && meetings.contains(*id) && name == recordName(*id)) continue;
        if (::unlinkat(records.get(), name.c_str(), 0) == 0) ++removed;
    }
    if (removed > 0)
        platform::Log::parlora("Start: " + std::to_string(removed) + " track-ends records of meetings that are not there removed from "
                                   + folder.string());
}

TrackEnds::Seconds TrackEnds::missing(const Seconds& recorded, const Meeting& meeting, const fs::path& audioFolder,
                                      const TrackProbe& probe) {
    return {lacking(recorded.mic, meeting.micAudioPath, audioFolder, "mic.wav", probe),
            lacking(recorded.system, meeting.systemAudioPath, audioFolder, "system.wav", probe)};
}

void TrackEnds::settle(Meeting& meeting, const Seconds& missing) {
    meeting.micMissingSeconds = missing.mic;
    meeting.systemMissingSeconds = missing.system;
    meeting.micRecordedSeconds.reset();
    meeting.systemRecordedSeconds.reset();
}

namespace {

// What the disk cost while recording: audio it held past what memory keeps, silence in its place.
std::optional<std::string> lostNote(const Meeting& meeting) {
    const std::string why = ". Der Datenträger hat die Aufnahme länger aufgehalten, als der Arbeitsspeicher sie "
                            "halten konnte: An ihrer Stelle steht Stille.";
    const auto said = [](const std::optional<double>& seconds) { return seconds && *seconds >= TrackEnds::noticeable; };
    const bool mic = said(meeting.micLostSeconds), system = said(meeting.systemLostSeconds);
    if (mic && system)
        return "Aufnahme: In der Mikrofon-Spur fehlen " + secondsText(*meeting.micLostSeconds)
               + ", in der System-Audio-Spur " + secondsText(*meeting.systemLostSeconds) + why;
    if (mic) return "Aufnahme: In der Mikrofon-Spur fehlen " + secondsText(*meeting.micLostSeconds) + why;
    if (system) return "Aufnahme: In der System-Audio-Spur fehlen " + secondsText(*meeting.systemLostSeconds) + why;
    return std::nullopt;
}

// What a quit left in memory of the tracks' ends.
std::optional<std::string> endNote(const Meeting& meeting) {
    const std::string why = ". Sie waren noch nicht auf dem Datenträger, als Parlora beendet wurde.";
    const auto& mic = meeting.micMissingSeconds;
    const auto& system = meeting.systemMissingSeconds;
    if (mic && system)
        return "Aufnahme: Am Ende der Mikrofon-Spur fehlen " + secondsText(*mic) + ", am Ende der System-Audio-Spur "
               + secondsText(*system) + why;
    if (mic) return "Aufnahme: Am Ende der Mikrofon-Spur fehlen " + secondsText(*mic) + why;
    if (system) return "Aufnahme: Am Ende der System-Audio-Spur fehlen " + secondsText(*system) + why;
    return std::nullopt;
}

} // namespace

std::optional<std::string> TrackEnds::note(const Meeting& meeting) {
    const std::optional<std::string> lost = lostNote(meeting), end = endNote(meeting);
    if (lost && end) return *lost + "\n" + *end;
    return lost ? lost : end;
}

std::optional<std::string> TrackEnds::withNote(const std::optional<std::string>& tracksNote, const Meeting& meeting) {
    const std::optional<std::string> own = note(meeting);
    if (tracksNote && own) return *tracksNote + "\n" + *own;
    return tracksNote ? tracksNote : own;
}

} // namespace parlora
