/*
 * Checks how text is shortened for display, first on the ShownText functions directly and then
 * through a view model over a stored meeting. The direct cases fix where a cut may fall and how
 * line breaks are shown. The last test follows oversized fields to the screen values and back to
 * the meeting's file, which has to stay uncut.
 */
#include "app/shell/ShownText.h"

#include <string>

#include <QSignalSpy>
#include <gtest/gtest.h>

#include "app/shell/MeetingListModel.h"
#include "app/shell/MeetingVariant.h"
#include "tests/app/shell/ShellTestSupport.h"

namespace shelltest {
namespace {

TEST(ShownText, CutsOnlyWhatIsTooLongAndNeverInsideACharacter) {
    struct Case {
        const char* name;
        std::string text;
        // Counted in UTF-16 units, with the ellipsis on top: six letters at limit 5 give five
        // letters plus the ellipsis. The emoji takes units 3 and 4, so limit 3 would split it and
        // the cut moves back to "ab".
        std::size_t limit;
        std::string shown;
    } cases[] = {
        {"short text as it is", "Planung Q3", 300, "Planung Q3"},
        {"exactly the limit", "aaaaa", 5, "aaaaa"},
        {"one past the limit", "aaaaaa", 5, "aaaaa\u2026"},
        {"characters, not bytes", "Grüße aus Köln", 5, "Grüße\u2026"},
        {"a pair of UTF-16 units is kept whole", "ab\U0001F600cd", 3, "ab\u2026"},
        {"far past the limit: only the start is converted", "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxx\u00e4\u00e4\u00e4", 6,
         "xxxxxx\u2026"},
        {"the byte bound inside a character: whole characters only", "a\u20ac\u20ac\u20ac\u20ac\u20ac\u20ac", 2,
         "a\u20ac\u2026"},
        {"empty", "", 5, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString shown = ShownText::paragraph(c.text, c.limit);
        EXPECT_EQ(shown.toStdString(), c.shown);
        // Decoding UTF-8 that was cut inside a character would leave this mark in the result.
        EXPECT_FALSE(shown.contains(QChar::ReplacementCharacter));
    }
}

TEST(ShownText, ALineShowsBreaksAsSpaces) {
    // The carriage return and the line feed are replaced separately, hence the two spaces.
    EXPECT_EQ(ShownText::line("Erste\nZweite\r\nDritte").toStdString(), "Erste Zweite  Dritte");
    EXPECT_EQ(ShownText::paragraph("Erste\nZweite").toStdString(), "Erste\nZweite");
    const QString huge = ShownText::line(std::string(4 << 20, 'x'));
    EXPECT_EQ(huge.size(), qsizetype(ShownText::lineLimit + 1));
    EXPECT_TRUE(huge.endsWith(QChar(0x2026)));
}

// A meeting file with a 4 MB title and a 4 MB transcript line: every screen field is bounded, and
// the file keeps the whole text through later edits.
TEST(ShownText, MeetingFieldsAreBoundedForTheScreensAndKeptWholeInTheFile) {
    ShellHarness h;
    h.build();
    const std::string title(4 << 20, 't');
    const std::string line(4 << 20, 'w');
    Meeting m = h.storeMeeting(title, h.now, {segment(line, 0, 1, AudioSource::microphone, std::string(1 << 20, 's'))});
    MeetingListViewModel vm(*h.services);

    const QModelIndex row = vm.meetingModel()->index(0);
    // 300 units of text and one for the ellipsis.
    EXPECT_LE(vm.meetingModel()->data(row, MeetingListModel::TitleRole).toString().size(), 301);
    const QVariantMap shown = vm.meeting(text(m.id));
    EXPECT_LE(shown["title"].toString().size(), 301);
    const QVariantMap segment0 = shown["transcript"].toMap()["segments"].toList().front().toMap();
    EXPECT_LE(segment0["text"].toString().size(), qsizetype(ShownText::paragraphLimit + 1));
    EXPECT_LE(segment0["speakerLabel"].toString().size(), 301);

    // An edit that has the meeting saved again; had the shortened text reached the stored meeting,
    // the file would now hold it.
    vm.addUserQuestion(text(m.id), QStringLiteral("Und nun?"));
    const Meeting stored = *h.onDisk(m.id);
    EXPECT_EQ(stored.title, title);
    EXPECT_EQ(stored.transcript->segments.front().text, line);
    EXPECT_EQ(stored.agentQuestions.size(), 1U);
}

} // namespace
} // namespace shelltest
