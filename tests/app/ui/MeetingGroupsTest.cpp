/*
 * Checks the text side of the meetings list: how the comma-separated text of expanded groups is
 * read and rewritten, and how durations, percentages, byte counts, hours, levels and dates turn
 * into German display text. Inputs and expected strings are literals, so no window or view model
 * is needed. The last test changes the process-wide default locale and puts it back through a
 * local object's destructor.
 */
#include <cmath>

#include <gtest/gtest.h>

#include <QDateTime>
#include <QLocale>
#include <QTimeZone>

#include "app/ui/kit/Format.h"
#include "app/ui/main/MeetingGroups.h"

namespace parlora::ui {
namespace {

TEST(MeetingGroupsTest, ExpansionIsStoredSortedByCodePoint)
{
    const QString defaults = MeetingGroups::defaultExpanded();
    // The defaults stand in the list's display order, not sorted. The first toggle rewrites them
    // by code point, where "Ä" (U+00C4) comes after the ASCII letters, so "Älter" ends up last.
    EXPECT_EQ(defaults, "Heute,Gestern,Diese Woche,Älter");
    EXPECT_EQ(MeetingGroups::toggled(defaults, "Heute", false), "Diese Woche,Gestern,Älter");
    EXPECT_EQ(MeetingGroups::toggled("Diese Woche,Gestern,Älter", "Heute", true), "Diese Woche,Gestern,Heute,Älter");
    // An empty text leaves every group collapsed; a title that is no group stays through toggles.
    EXPECT_FALSE(MeetingGroups::isExpanded(QString(), "Heute"));
    EXPECT_EQ(MeetingGroups::toggled("Diesen Monat", "Gestern", true), "Diesen Monat,Gestern");
    // Empty pieces between commas are skipped, but names are compared exactly: the trailing blank
    // in the next case makes it a different name.
    EXPECT_TRUE(MeetingGroups::isExpanded(",,Heute,", "Heute"));
    EXPECT_FALSE(MeetingGroups::isExpanded("Heute ", "Heute"));
}

TEST(FormatTest, DurationsAndPercentages)
{
    EXPECT_EQ(Format::minutesSeconds(3725), "62:05");
    // Fractions of a second are cut, not rounded: 59.9 stays at 0:59 and does not become 1:00.
    EXPECT_EQ(Format::minutesSeconds(59.9), "0:59");
    EXPECT_EQ(Format::minutesSeconds(0), "0:00");
    EXPECT_EQ(Format::minutesSeconds(-4), "0:00");
    // NaN compares false with everything, so a plain check for negative values would let it
    // through.
    EXPECT_EQ(Format::minutesSeconds(std::nan("")), "0:00");
    // Minutes are padded to two digits here, unlike above, and still run past 59: 3725 = 62 * 60 +
    // 5.
    EXPECT_EQ(Format::clockTime(3725), "62:05");
    EXPECT_EQ(Format::clockTime(59.9), "00:59");
    // Hours appear from 3600 seconds on; one second less still reads as minutes and seconds.
    EXPECT_EQ(Format::elapsed(3605), "1:00:05");
    EXPECT_EQ(Format::elapsed(3599), "59:59");
    EXPECT_EQ(Format::percent(0.425), "42 %");
    // Percentages are cut too, so 100 % appears for a finished 1 and not already for 0.999.
    EXPECT_EQ(Format::percent(0.999), "99 %");
    EXPECT_EQ(Format::percent(1), "100 %");
    EXPECT_EQ(Format::percent(0), "0 %");
    // A download of unknown size: megabytes of 10^6 bytes, cut to a tenth, in German digits.
    const std::pair<qint64, const char*> received[] = {
        {0, "0,0 MB"}, {99'999, "0,0 MB"}, {100'000, "0,1 MB"}, {12'345'678, "12,3 MB"}, {12'399'999, "12,3 MB"},
        {1'234'567'890, "1.234,5 MB"}, {-5, "0,0 MB"},
    };
    for (const auto& [bytes, text] : received) {
        EXPECT_EQ(Format::megabytes(bytes), QString::fromUtf8(text)) << bytes;
        EXPECT_EQ(Format::downloadRunning(bytes), QStringLiteral("Download läuft · ") + QString::fromUtf8(text) +
                                                      QStringLiteral(" empfangen"))
            << bytes;
    }
    // Without a byte count the fraction is shown; with one, the received megabytes replace it.
    EXPECT_EQ(Format::installProgress(0.426, std::nullopt), "42 %");
    EXPECT_EQ(Format::installProgress(0.426, 2'000'000), "Download läuft · 2,0 MB empfangen");
    EXPECT_EQ(Format::hours(5400), "1,5");
    EXPECT_EQ(Format::hours(0), "0,0");
    EXPECT_EQ(Format::hours(360), "0,1");
    EXPECT_DOUBLE_EQ(Format::levelFraction(0), 0);
    // The meter scale is lifted: 0.5 gives 0.7, and by 0.8 it has reached the full 1, where louder
    // input stays.
    EXPECT_NEAR(Format::levelFraction(0.5f), 0.7, 1e-6);
    EXPECT_DOUBLE_EQ(Format::levelFraction(0.8f), 1);
    EXPECT_DOUBLE_EQ(Format::levelFraction(2.0f), 1);
}

// The screens write German whatever language the desktop runs in (the walk's desktop was English).
TEST(FormatTest, DatesAndNumbersAreGermanWhateverTheDesktopLanguage)
{
    struct DefaultLocale {
        QLocale before = QLocale();
        ~DefaultLocale() { QLocale::setDefault(before); }
    } restore;
    for (const QLocale& desktop : {QLocale(QLocale::English, QLocale::UnitedStates), QLocale(QLocale::English, QLocale::UnitedKingdom),
                                   QLocale::c()}) {
        SCOPED_TRACE(desktop.name().toStdString());
        QLocale::setDefault(desktop);
        // The zone is fixed so that 21:05 does not depend on the zone of the machine running the
        // test.
        const QDateTime evening(QDate(2026, 12, 12), QTime(21, 5), QTimeZone("Europe/Berlin"));
        EXPECT_EQ(Format::dateTime(evening), "12. Dez. 2026, 21:05");
        EXPECT_EQ(Format::shortTime(evening), "21:05");
        EXPECT_EQ(Format::hours(360), "0,1");
        // Hours do not wrap at a day: 45 * 3600 seconds read as 45,0.
        EXPECT_EQ(Format::hours(45 * 3600), "45,0");
    }
}

} // namespace
} // namespace parlora::ui
