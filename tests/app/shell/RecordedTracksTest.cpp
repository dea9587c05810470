#include <cerrno>
#include <map>

#include <gtest/gtest.h>

#include "app/shell/meetings/RecordedTracks.h"

namespace parlora {
namespace {

using Track = AudioCaptureService::RecordedTrack;
using State = Track::State;

// What the tracks of a meeting whose files lie in /a say, when a look at each file finds `found`.
RecordedTracks lookedAt(const std::map<std::string, Track>& found) {
    const TrackProbe probe = [found](const std::filesystem::path& file) { return found.at(file.filename().string()); };
    return RecordedTracks::of(std::string("/a/mic.wav"), std::string("/a/system.wav"), probe);
}

// A file the system refuses is named as not readable, with the system's reason, and counts as one a
// later run may read; "beschädigt" stays with a file whose content is broken. A meeting none of whose
// files reads now waits for a later run only where one of them may read then.
TEST(RecordedTracks, AFileTheSystemRefusesIsNotReadableWithItsReasonAndMayBeReadLater) {
    const Track audio{State::audio, 6, {}};
    const Track damaged{State::unreadable, 0, "cut inside its header"};
    const Track empty{State::empty, 0, "the file has no bytes"};
    const Track gone{State::missing, 0, "no file at the path"};
    const auto refused = [](int error) { return Track{State::inaccessible, 0, "refused", error}; };
    const struct Case {
        const char* name;
        Track mic, system;
        std::string damage;
        std::string note;
        bool allDamaged;
        bool readableOnlyLater;
    } cases[] = {
        {"no access to one, an input/output error on the other", refused(EACCES), refused(EIO),
         "mic.wav ist nicht lesbar (Zugriff verweigert) und system.wav ist nicht lesbar (Ein-/Ausgabefehler)",
         "Aufnahme: Weder die Mikrofon-Spur (mic.wav: Zugriff verweigert) noch die System-Audio-Spur (system.wav: "
         "Ein-/Ausgabefehler) lässt sich lesen. Beide Dateien bleiben im Ordner „/a“.",
         false, true},
        {"a folder in the microphone's place", refused(EISDIR), audio,
         "mic.wav ist nicht lesbar (ein Ordner statt einer Datei)",
         "Aufnahme: Die Mikrofon-Spur lässt sich nicht lesen (mic.wav: ein Ordner statt einer Datei). Verarbeitet "
         "wurde die System-Audio-Spur.",
         false, false},
        {"refused beside damaged", damaged, refused(EPERM),
         "mic.wav ist beschädigt und system.wav ist nicht lesbar (Zugriff verweigert)",
         "Aufnahme: Weder die Mikrofon-Spur (mic.wav ist beschädigt) noch die System-Audio-Spur (system.wav: Zugriff "
         "verweigert) lässt sich lesen. Beide Dateien bleiben im Ordner „/a“.",
         false, true},
        {"an error without a German name", audio, refused(ENODATA), "system.wav ist nicht lesbar (Systemfehler ENODATA)",
         "Aufnahme: Die System-Audio-Spur lässt sich nicht lesen (system.wav: Systemfehler ENODATA). Verarbeitet wurde "
         "die Mikrofon-Spur.",
         false, false},
        {"both damaged", empty, damaged, "mic.wav ist leer und system.wav ist beschädigt",
         "Aufnahme: Weder die Mikrofon-Spur (mic.wav ist leer) noch die System-Audio-Spur (system.wav ist beschädigt) "
         "lässt sich lesen. Beide Dateien bleiben im Ordner „/a“.",
         true, false},
        {"gone beside damaged", gone, damaged, "mic.wav fehlt und system.wav ist beschädigt",
         "Aufnahme: Weder die Mikrofon-Spur (mic.wav fehlt) noch die System-Audio-Spur (system.wav ist beschädigt) "
         "lässt sich lesen. Die Datei bleibt im Ordner „/a“.",
         false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RecordedTracks tracks = lookedAt({{"mic.wav", c.mic}, {"system.wav", c.system}});
        EXPECT_EQ(tracks.damageText(), c.damage);
        EXPECT_EQ(tracks.note(), c.note);
        EXPECT_EQ(tracks.allDamaged(), c.allDamaged);
        EXPECT_EQ(tracks.readableOnlyLater(), c.readableOnlyLater);
    }
}

} // namespace
} // namespace parlora
