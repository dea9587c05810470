#include "app/shell/meetings/TrackEnds.h"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <system_error>

#include <nlohmann/json.hpp>

#include "platform/log/Log.h"

namespace parlora {

namespace {

namespace fs = std::filesystem;

fs::path recordFile(const fs::path& folder, const Uuid& meetingID) { return folder / (meetingID.uuidString() + ".json"); }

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

void TrackEnds::keep(const fs::path& folder, const Uuid& meetingID, const Seconds& recorded) {
    if (folder.empty() || !recorded.any()) return;
    nlohmann::json record = nlohmann::json::object();
    if (recorded.mic) record["mic"] = *recorded.mic;
    if (recorded.system) record["system"] = *recorded.system;
    std::error_code error;
    fs::create_directories(folder, error);
    fs::permissions(folder, fs::perms::owner_all, error);
    const fs::path file = recordFile(folder, meetingID);
    fs::path part = file;
    part += ".part";
    {
        std::ofstream out(part, std::ios::binary | std::ios::trunc);
        out << record.dump();
        if (!out.flush()) {
            platform::Log::parlora("Quit: the length of the unfinished tracks of meeting " + meetingID.uuidString()
                                       + " cannot be kept in " + folder.string(),
                                   platform::LogLevel::error);
            fs::remove(part, error);
            return;
        }
    }
    fs::rename(part, file, error);
    if (error)
        platform::Log::parlora("Quit: the length of the unfinished tracks of meeting " + meetingID.uuidString()
                                   + " cannot be kept in " + file.string() + ": " + error.message(),
                               platform::LogLevel::error);
}

std::optional<TrackEnds::Seconds> TrackEnds::take(const fs::path& folder, const Uuid& meetingID) {
    if (folder.empty()) return std::nullopt;
    const fs::path file = recordFile(folder, meetingID);
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::error_code error;
    fs::remove(file, error);
    const nlohmann::json record = nlohmann::json::parse(text, nullptr, false);
    Seconds recorded;
    if (record.is_object()) {
        for (const auto& [key, seconds] : {std::pair{"mic", &recorded.mic}, std::pair{"system", &recorded.system}})
            if (const auto found = record.find(key); found != record.end() && found->is_number()) *seconds = found->get<double>();
    }
    if (!recorded.any()) {
        platform::Log::parlora("Start: " + file.string() + " holds no track's length; the meeting's own are used",
                               platform::LogLevel::warning);
        return std::nullopt;
    }
    return recorded;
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
