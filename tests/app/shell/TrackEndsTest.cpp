#include <gtest/gtest.h>

#include "app/shell/meetings/MeetingMessage.h"
#include "app/shell/meetings/TrackEnds.h"

namespace parlora {
namespace {

// What the meeting says its tracks lack: the audio a disk held past what memory keeps while recording
// (silence in its place), then the ends a quit left in memory, each naming the track and its seconds
// as the screen writes them; a loss below what a person hears is no note.
TEST(TrackEnds, TheNoteSaysHowManySecondsOfWhichTrackAreMissingAndWhy) {
    const std::string lostWhy = ". Der Datenträger hat die Aufnahme länger aufgehalten, als der Arbeitsspeicher sie "
                                "halten konnte: An ihrer Stelle steht Stille.";
    const std::string endWhy = ". Sie waren noch nicht auf dem Datenträger, als Parlora beendet wurde.";
    struct Case {
        const char* name;
        std::optional<double> micLost, systemLost, micMissing, systemMissing;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"nothing lost", {}, {}, {}, {}, std::nullopt},
        {"the microphone's middle", 2.44, {}, {}, {}, "Aufnahme: In der Mikrofon-Spur fehlen 2,4 Sekunden" + lostWhy},
        {"the system audio's middle", {}, 312.0, {}, {}, "Aufnahme: In der System-Audio-Spur fehlen 312,0 Sekunden" + lostWhy},
        {"both tracks' middles", 2.4, 3.06, {}, {},
         "Aufnahme: In der Mikrofon-Spur fehlen 2,4 Sekunden, in der System-Audio-Spur 3,1 Sekunden" + lostWhy},
        {"less than a person hears", 0.01, {}, {}, {}, std::nullopt},
        {"an end alone, as before", {}, {}, 2.4, {}, "Aufnahme: Am Ende der Mikrofon-Spur fehlen 2,4 Sekunden" + endWhy},
        {"a middle and an end", 5.0, {}, {}, 1.5,
         "Aufnahme: In der Mikrofon-Spur fehlen 5,0 Sekunden" + lostWhy
             + "\nAufnahme: Am Ende der System-Audio-Spur fehlen 1,5 Sekunden" + endWhy},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Meeting meeting;
        meeting.micLostSeconds = c.micLost;
        meeting.systemLostSeconds = c.systemLost;
        meeting.micMissingSeconds = c.micMissing;
        meeting.systemMissingSeconds = c.systemMissing;
        EXPECT_EQ(TrackEnds::note(meeting), c.expected);
        // A note, never taken for a failed step that a retry replaces.
        if (c.expected) {
            EXPECT_EQ(MeetingMessage::notes(TrackEnds::note(meeting)), c.expected);
        }
    }
}

} // namespace
} // namespace parlora
