/*
 * Sorts a meeting's recorded tracks into readable and unreadable ones and words the result for the
 * screen, the meeting's note and the log. The disk is looked at once, when the value is built
 * through the probe; the questions and texts afterwards work from the stored states alone, so they
 * describe the files as they were at that look. The texts rely on the order and number of entries
 * laid down there. Mending a header stands apart: it looks at the file anew and writes only after
 * the checks on its place and links have passed.
 */
#include "app/shell/meetings/RecordedTracks.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/audio/WavHeaderMend.h"
#include "platform/audio/WavLayout.h"
#include "platform/log/Log.h"

namespace parlora {

namespace {

using State = AudioCaptureService::RecordedTrack::State;

std::string trackName(AudioSource source) {
    return source == AudioSource::microphone ? "Mikrofon-Spur" : "System-Audio-Spur";
}

// Why the system does not let a file be read, as the screen says it: "Zugriff verweigert".
std::string systemReason(int error) {
    switch (error) {
    case EACCES:
    case EPERM: return "Zugriff verweigert";
    case EIO: return "Ein-/Ausgabefehler";
    case EISDIR: return "ein Ordner statt einer Datei";
    case ELOOP: return "zu viele symbolische Verknüpfungen";
    case ENAMETOOLONG: return "Pfad zu lang";
    case EMFILE:
    case ENFILE: return "zu viele offene Dateien";
    case ENOMEM: return "nicht genug Arbeitsspeicher";
    case ENXIO:
    case ENODEV: return "Gerät nicht verfügbar";
    case ETIMEDOUT: return "Zeitüberschreitung";
    case ESTALE:
    case ENOTCONN:
    case EHOSTDOWN:
    case EHOSTUNREACH: return "Speicherort nicht erreichbar";
    default: break;
    }
    // The rest is rare enough to be named as the system names it, for whoever helps.
    const char* name = ::strerrorname_np(error);
    // The name is null for a number the C library does not know; the bare number is shown then.
    return "Systemfehler " + (name ? std::string(name) : std::to_string(error));
}

// "mic.wav ist leer"
std::string whatIsWrong(const RecordedTracks::Unreadable& track) {
    const std::string name = track.file.filename().string();
    switch (track.state) {
    case State::missing: return name + " fehlt";
    case State::empty: return name + " ist leer";
    case State::inaccessible: return name + " ist nicht lesbar (" + systemReason(track.systemError) + ")";
    // Takes the unreadable states that have no wording of their own above.
    default: return name + " ist beschädigt";
    }
}

// The same inside the parentheses of the meeting's note: "mic.wav: Zugriff verweigert".
std::string whatIsWrongInNote(const RecordedTracks::Unreadable& track) {
    if (track.state != State::inaccessible) return whatIsWrong(track);
    return track.file.filename().string() + ": " + systemReason(track.systemError);
}

// Gone, or refused by the system: the file may be read by a later run.
bool mayBeReadLater(const RecordedTracks::Unreadable& track) {
    return track.state == State::missing || track.state == State::inaccessible;
}

} // namespace

RecordedTracks RecordedTracks::of(const std::optional<std::string>& micAudioPath,
                                  const std::optional<std::string>& systemAudioPath, const TrackProbe& probe) {
    RecordedTracks tracks;
    const auto look = [&tracks, &probe](const std::optional<std::string>& stored, AudioSource source,
                                std::optional<std::filesystem::path>& readable) {
        // A track the meeting does not name is left out of both lists, so no text reports it as
        // missing.
        if (!stored) return;
        const std::filesystem::path file(*stored);
        const AudioCaptureService::RecordedTrack found = inspect(probe, file);
        if (found.readable()) {
            readable = file;
            // The longer track counts: 61.5 s of microphone and 60 s of system audio give 61.5. An
            // unreadable track adds nothing, and the value stays 0 when neither can be read.
            tracks.seconds = std::max(tracks.seconds, found.seconds);
            if (found.headerUnderstates) tracks.understated.push_back({source, file});
        } else {
            tracks.unreadable.push_back({source, file, found.state, found.detail, found.systemError});
        }
    };
    // Microphone before system: the notes take entries 0 and 1 in this order, and these two looks
    // are why neither list holds more than two entries.
    look(micAudioPath, AudioSource::microphone, tracks.mic);
    look(systemAudioPath, AudioSource::system, tracks.system);
    return tracks;
}

namespace {

// "Aufnahme: Der Dateikopf der Mikrofon-Spur (mic.wav) nennt weniger Audio, als sie enthält, …"
std::optional<std::string> understatedNote(const std::vector<RecordedTracks::Understated>& tracks) {
    const auto named = [](const RecordedTracks::Understated& track) {
        return trackName(track.source) + " (" + track.file.filename().string() + ")";
    };
    const std::string readers = " Parlora liest sie ganz, andere Programme womöglich nicht.";
    if (tracks.size() == 1)
        return "Aufnahme: Der Dateikopf der " + named(tracks[0])
               + " nennt weniger Audio, als sie enthält." + readers;
    if (tracks.size() > 1)
        return "Aufnahme: Die Dateiköpfe der " + named(tracks[0]) + " und der " + named(tracks[1])
               + " nennen weniger Audio, als sie enthalten." + readers;
    return std::nullopt;
}

// One sentence says what cannot be read, then either the track that was used or the files that
// remain is named. With a damaged mic.wav and a readable system track, the first sentence names
// the microphone track and the second the system track.
std::optional<std::string> unreadableNote(const RecordedTracks& tracks) {
    const std::vector<RecordedTracks::Unreadable>& unreadable = tracks.unreadable;
    if (unreadable.empty()) return std::nullopt;
    std::string note;
    if (unreadable.size() == 1)
        note = "Aufnahme: Die " + trackName(unreadable[0].source) + " lässt sich nicht lesen (" + whatIsWrongInNote(unreadable[0])
               + ").";
    else
        note = "Aufnahme: Weder die " + trackName(unreadable[0].source) + " (" + whatIsWrongInNote(unreadable[0])
               + ") noch die " + trackName(unreadable[1].source) + " (" + whatIsWrongInNote(unreadable[1]) + ") lässt sich lesen.";
    // A named track is either readable or unreadable, so this is reached only with a single
    // unreadable entry, and the readable track is the other one.
    if (tracks.mic || tracks.system) {
        note += " Verarbeitet wurde die " + trackName(tracks.mic ? AudioSource::microphone : AudioSource::system) + ".";
        return note;
    }
    // Nothing could be used, yet the recording was made: the files are still there, however damaged.
    std::vector<const RecordedTracks::Unreadable*> kept;
    // The pointers refer into the caller's list, which stays unchanged while they are used. A
    // missing file is left out, since the note must not say that it is still in the folder; with
    // both missing, no such sentence follows.
    for (const RecordedTracks::Unreadable& track : unreadable)
        if (track.state != State::missing) kept.push_back(&track);
    if (kept.size() == 1)
        note += " Die Datei bleibt im Ordner „" + kept[0]->file.parent_path().string() + "“.";
    else if (kept.size() > 1)
        note += " Beide Dateien bleiben im Ordner „" + kept[0]->file.parent_path().string() + "“.";
    return note;
}

} // namespace

namespace {

// Why `file` is not the program's own track in `audioFolder`, for the log; empty when it is.
std::string whyNotOwnTrack(const std::filesystem::path& file, const std::filesystem::path& audioFolder) {
    namespace fs = std::filesystem;
    // Compared as text after normalising, so "a/x/../b" equals "a/b" without a look at the disk.
    // Links are not resolved by this, which is why they are asked about separately below.
    if (file.parent_path().lexically_normal() != audioFolder.lexically_normal())
        return "it lies outside its meeting's audio folder " + audioFolder.string();
    std::error_code error;
    if (fs::is_symlink(audioFolder, error)) return "its folder is a link";
    // Looks at the entry itself; a plain status call would follow a link and report its target,
    // and the test for a link could not succeed.
    const fs::file_status status = fs::symlink_status(file, error);
    if (error) return {}; // gone or refused: the mend finds nothing to write, or says why
    if (fs::is_symlink(status)) return "it is a link";
    // On failure the count comes back as the largest possible number, which is also above 1, so
    // the error must be tested after the call for the count to mean anything.
    if (fs::is_regular_file(status) && fs::hard_link_count(file, error) > 1 && !error) return "it has other names";
    return {};
}

} // namespace

void mendTrackHeader(const std::filesystem::path& file, const std::filesystem::path& audioFolder) {
    // The ownership check comes before anything is written. A refused file is only read, and the
    // log mentions it only when its header really understates the audio; otherwise there was
    // nothing to mend.
    if (const std::string why = whyNotOwnTrack(file, audioFolder); !why.empty()) {
        // Read whole all the same; another program may read it only in part, as the meeting's note says.
        if (platform::WavLayout::of(file).value_or(platform::WavLayout{}).understates())
            platform::Log::parlora("recording " + file.string() + ": its header is left as it is, since " + why,
                                   platform::LogLevel::warning);
        return;
    }
    // A mend that throws ends in the log and does not reach the caller, who can go on with the
    // track.
    try {
        switch (platform::WavHeaderMend::mend(file)) {
        case platform::WavHeaderMend::Outcome::unneeded: return;
        case platform::WavHeaderMend::Outcome::mended:
            platform::Log::parlora("recording " + file.string() + ": its header now states every frame it holds",
                                   platform::LogLevel::warning);
            return;
        case platform::WavHeaderMend::Outcome::undone:
            platform::Log::parlora("recording " + file.string()
                                       + ": its header was left as it was, since the mended file read fewer frames",
                                   platform::LogLevel::warning);
            return;
        }
    } catch (const std::exception& failure) {
        platform::Log::parlora(std::string("recording header not mended: ") + failure.what(), platform::LogLevel::warning);
    }
}

std::optional<std::string> RecordedTracks::note() const {
    const std::optional<std::string> unreadableText = unreadableNote(*this);
    const std::optional<std::string> understatedText = understatedNote(understated);
    // Each note takes its own line. Both occur together when, say, the microphone file is empty
    // and the system file's header understates its audio.
    if (unreadableText && understatedText) return *unreadableText + "\n" + *understatedText;
    return unreadableText ? unreadableText : understatedText;
}

bool RecordedTracks::anyMissing() const {
    return std::any_of(unreadable.begin(), unreadable.end(),
                       [](const Unreadable& track) { return track.state == State::missing; });
}

// The test for an empty list matters: none_of is true for no entries, so a meeting that names no
// track would otherwise count as damaged.
bool RecordedTracks::allDamaged() const {
    return !anyReadable() && !unreadable.empty() && std::none_of(unreadable.begin(), unreadable.end(), mayBeReadLater);
}

// One such track is enough: with mic.wav missing and system.wav damaged this is true and
// allDamaged() false. When nothing is readable but something is listed, exactly one of the two
// holds; with no track named, neither does.
bool RecordedTracks::readableOnlyLater() const {
    return !anyReadable() && std::any_of(unreadable.begin(), unreadable.end(), mayBeReadLater);
}

std::string RecordedTracks::damageText() const {
    std::string text;
    // The first entry is tested before the last, so a single entry, being both, gets no separator;
    // two are joined by " und ".
    for (std::size_t i = 0; i < unreadable.size(); ++i)
        text += (i == 0 ? "" : i + 1 == unreadable.size() ? " und " : ", ") + whatIsWrong(unreadable[i]);
    return text;
}

std::string RecordedTracks::logLine() const {
    std::string line;
    // Uses the reader's own reason rather than the screen's wording; the line stays empty when no
    // track is unreadable.
    for (const Unreadable& track : unreadable)
        line += (line.empty() ? "" : "; ") + std::string(toString(track.source)) + " track " + track.file.string()
                + " cannot be read: " + track.detail;
    return line;
}

} // namespace parlora
