#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/model/Meeting.h"
#include "app/services/recording/AudioCaptureService.h"

namespace parlora {

// Looks at one recorded track's file. It may wait on the disk for as long as the disk takes (a share
// that stopped answering), so it never runs on the UI thread.
using TrackProbe = std::function<AudioCaptureService::RecordedTrack(const std::filesystem::path& file)>;

// Looks at `file` with `probe`; an empty probe looks as the recorder does.
inline AudioCaptureService::RecordedTrack inspect(const TrackProbe& probe, const std::filesystem::path& file) {
    return probe ? probe(file) : AudioCaptureService::inspectRecording(file);
}

// Mends the size fields of a recorded track's header where they state fewer frames than the file
// holds, as the recovery of a cut-off recording and a retry do, so that other programs (a player, a
// ZIP export's reader) read it whole too; a mend that would make the file read fewer frames is undone.
// Only the program's own file is written: one that lies in `audioFolder` (its meeting's audio
// folder, itself no link), is no link and has no other name. A link, or a file another folder shares,
// may be anyone's file outside the data folder, so it is only read. Says in the log what it did or
// why it did not. Reads (and where needed writes) the disk: never on the UI thread.
void mendTrackHeader(const std::filesystem::path& file, const std::filesystem::path& audioFolder);

// A meeting's recorded tracks as the processing finds them on disk: the files it can read, and
// those it cannot (cut inside their header, emptied, a header whose rate is impossible, gone, refused
// by the system). The meeting keeps the paths of both kinds: a damaged file stays where the person
// can look at it.
// Thread rule: a value; `of` reads the files' headers on the calling thread, which is never the UI thread.
struct RecordedTracks {
    struct Unreadable {
        AudioSource source = AudioSource::microphone;
        std::filesystem::path file;
        AudioCaptureService::RecordedTrack::State state = AudioCaptureService::RecordedTrack::State::missing;
        std::string detail; // the reader's reason, for the log
        int systemError = 0; // inaccessible: the system's error number
    };
    // The tracks the meeting names whose files can be read (with or without audio in them).
    std::optional<std::filesystem::path> mic, system;
    std::vector<Unreadable> unreadable; // microphone first
    // Readable tracks whose header states fewer frames than the file holds: read whole here, yet
    // perhaps only in part by other programs. Microphone first.
    struct Understated {
        AudioSource source = AudioSource::microphone;
        std::filesystem::path file;
    };
    std::vector<Understated> understated;
    // The length of the recording as its readable files hold it: the longer track's, as at a stop;
    // 0 when none holds audio.
    double seconds = 0;

    // `probe`: how a file is looked at; empty: AudioCaptureService::inspectRecording.
    static RecordedTracks of(const Meeting& meeting, const TrackProbe& probe = {}) {
        return of(meeting.micAudioPath, meeting.systemAudioPath, probe);
    }
    static RecordedTracks of(const std::optional<std::string>& micAudioPath, const std::optional<std::string>& systemAudioPath,
                             const TrackProbe& probe = {});

    bool anyReadable() const { return mic || system; }
    // Some track the meeting names is gone: it may come back, so a new run may still read it.
    bool anyMissing() const;
    // Every track the meeting names is there but cannot be read: no run can make a transcript of it.
    // A file that is gone may come back (a disk plugged in again), and one the system refuses may be
    // read once the fault goes (access granted, a disk's error gone), so neither counts as damaged.
    bool allDamaged() const;
    // No track the meeting names can be read now, yet one of them may be read later (it is gone, or
    // the system refuses it): what the files hold is still to be heard, by a run once they read.
    bool readableOnlyLater() const;
    // What is wrong with each unreadable file, for the screen: "mic.wav ist leer und system.wav ist
    // beschädigt"; a file the system refuses "ist nicht lesbar (Zugriff verweigert)".
    std::string damageText() const;
    // What the meeting says of the tracks it could not use, as its message: which track, which file
    // and what is wrong with it; when neither track can be read, that both files are still kept. A
    // line of its own names the tracks whose header understates them. None when every track it names
    // can be read and states what it holds.
    std::optional<std::string> note() const;
    // One line for the log per unreadable track, with the reader's reason.
    std::string logLine() const;
};

} // namespace parlora
