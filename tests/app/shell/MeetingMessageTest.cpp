#include <gtest/gtest.h>

#include "app/shell/meetings/MeetingMessage.h"

namespace parlora {
namespace {

const std::string trackNote = "Aufnahme: Die System-Audio-Spur lässt sich nicht lesen (system.wav ist beschädigt). "
                              "Verarbeitet wurde die Mikrofon-Spur.";
const std::string startReason = "Speicher voll: Die Aufnahme konnte nicht starten. Schaffe Platz auf dem Datenträger "
                                "und starte sie dann erneut.";

// A step's failure takes the place of the step's failure before it and stands after what the
// meeting says of its recording, which stays; a message of one kind, as older files hold it, reads
// as it did.
TEST(MeetingMessage, AStepsFailureReplacesOnlyTheEarlierStepsAndTheNotesStay) {
    struct Case {
        const char* name;
        std::optional<std::string> message;
        std::string failure;
        std::string expected;
    };
    const Case cases[] = {
        {"nothing said before", std::nullopt, "Zusammenfassung: Server weg", "Zusammenfassung: Server weg"},
        {"a track's note", trackNote, "Zusammenfassung: Server weg", trackNote + "\nZusammenfassung: Server weg"},
        {"a start's reason", startReason, "Transkription: Modell fehlt", startReason + "\nTranskription: Modell fehlt"},
        {"an earlier step's failure", "Transkription: Modell fehlt", "Zusammenfassung: Server weg",
         "Zusammenfassung: Server weg"},
        {"a note and an earlier failure over two lines", trackNote + "\nTranskription: Modell fehlt\nim Ordner",
         "Zusammenfassung: Server weg", trackNote + "\nZusammenfassung: Server weg"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string written = MeetingMessage::withFailure(c.message, c.failure);
        EXPECT_EQ(written, c.expected);
        EXPECT_EQ(MeetingMessage::failure(written), c.failure);
        EXPECT_EQ(MeetingMessage::notes(written), MeetingMessage::notes(c.message));
    }
    EXPECT_EQ(MeetingMessage::notes(trackNote), trackNote);
    EXPECT_EQ(MeetingMessage::failure(trackNote), std::nullopt);
    EXPECT_EQ(MeetingMessage::notes(std::string("Zusammenfassung: Server weg")), std::nullopt);
    EXPECT_EQ(MeetingMessage::notes(std::nullopt), std::nullopt);
}

// Which step a retry repeats: the summary only when the summary failed last, whatever the notes say.
TEST(MeetingMessage, TheSummaryIsRetriedOnlyWhenItFailedLast) {
    const std::string inFolderNamedSummary =
        "Aufnahme: Die Mikrofon-Spur lässt sich nicht lesen (mic.wav ist leer). Verarbeitet wurde die "
        "System-Audio-Spur. Die Datei bleibt im Ordner „/home/a/Zusammenfassung/Audio“.";
    struct Case {
        std::optional<std::string> message;
        bool summary;
    };
    const Case cases[] = {
        {std::string("Zusammenfassung: Server weg"), true},
        {trackNote + "\nZusammenfassung: Server weg", true},
        {std::string("Transkription: Modell fehlt"), false},
        {inFolderNamedSummary + "\nTranskription: Modell fehlt", false},
        {trackNote, false},
        {std::nullopt, false},
    };
    for (const Case& c : cases) EXPECT_EQ(MeetingMessage::isSummaryFailure(c.message), c.summary) << c.message.value_or("none");
}

} // namespace
} // namespace parlora
