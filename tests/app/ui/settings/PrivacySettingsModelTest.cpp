/*
 * Checks the offered retention periods, the clean-up by age and the displayed data folder against
 * real files in a temporary directory. The clean-up tests start from meetings of known ages around
 * one fixed time, which the storage also gets as its clock, so results do not depend on the day of
 * the run. They hand that storage to a model, trigger the clean-up, read the count from its signal
 * and then look at the disk.
 */
#include <QDir>

#include <filesystem>
#include <fstream>

#include <QSignalSpy>
#include <gtest/gtest.h>

#include "app/model/Meeting.h"
#include "app/model/MeetingStorage.h"
#include "app/ui/settings/PrivacySettingsModel.h"
#include "testing/TempDir.h"

namespace parlora::ui {
namespace {

using namespace std::chrono_literals;

TEST(PrivacySettingsModelTest, ChoicesAndWhatAStoredValueShows)
{
    const QVariantList choices = PrivacySettingsModel::choices();
    // Fatal on purpose: the loop below indexes five entries and must not run on a shorter list.
    ASSERT_EQ(choices.size(), 5);
    const std::vector<std::pair<QString, int>> expected = {
        {QStringLiteral("Nie löschen"), 0}, {QStringLiteral("7 Tage"), 7}, {QStringLiteral("30 Tage"), 30},
        {QStringLiteral("90 Tage"), 90}, {QStringLiteral("1 Jahr"), 365}};
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(choices[i].toMap().value(QStringLiteral("label")).toString(), expected[i].first);
        EXPECT_EQ(choices[i].toMap().value(QStringLiteral("days")).toInt(), expected[i].second);
    }
    struct Case {
        int stored;
        int index;
    };
    // The index is the position in the list above, so 30 days gives 2; a number without an exact
    // entry, such as 14 or 366, gives -1 and is not rounded to a neighbour.
    for (const Case c : {Case{0, 0}, Case{30, 2}, Case{365, 4}, Case{14, -1}, Case{-5, -1}, Case{366, -1}})
        EXPECT_EQ(PrivacySettingsModel::choiceIndex(c.stored), c.index) << c.stored;
}

class CleanUpTest : public ::testing::Test {
protected:
    CleanUpTest()
    {
        for (int age : {1, 13, 15, 29, 31, 400}) {
            Meeting m = Meeting::startingNow("Alter " + std::to_string(age), now - std::chrono::hours(24 * age));
            // gtest's ASSERT macros return from the function and so do not compile in a
            // constructor.
            EXPECT_TRUE(storage.save(m));
            std::ofstream(storage.audioDirectory(m.id) / "mic.wav") << "RIFF";
            byAge[age] = m.id;
        }
    }
    bool stored(int age) const { return std::filesystem::exists(storage.meetingFile(byAge.at(age))); }
    // Looks for the meeting's folder, not for mic.wav, so an empty folder left behind still counts
    // as audio.
    bool audio(int age) const { return std::filesystem::exists(storage.subdirectory("Audio") / byAge.at(age).uuidString()); }

    testsupport::TempDir dir;
    Date now = Date(std::chrono::sys_days(std::chrono::year(2026) / 5 / 20).time_since_epoch() + 10h);
    // Declared after dir and now because members are initialised in that order and the storage
    // takes its path and time from them.
    MeetingStorage storage{dir.path(), [this] { return now; }};
    std::map<int, Uuid> byAge;
};

// How many meetings a clean-up let go, as its signal says.
int cleanUp(PrivacySettingsModel& privacy, int days)
{
    QSignalSpy cleaned(&privacy, &PrivacySettingsModel::cleanedUp);
    privacy.cleanUpNow(days);
    // -1 means the signal did not come exactly once before the call returned, which keeps it apart
    // from a clean-up that reports 0.
    return cleaned.count() == 1 ? cleaned.front().front().toInt() : -1;
}

TEST_F(CleanUpTest, ThirtyDaysDeletesTheOlderMeetingsWithTheirAudio)
{
    PrivacySettingsModel privacy(storage);
    EXPECT_EQ(cleanUp(privacy, 30), 2);
    EXPECT_TRUE(stored(29));
    EXPECT_TRUE(audio(29));
    EXPECT_FALSE(stored(31));
    EXPECT_FALSE(audio(31));
    EXPECT_FALSE(stored(400));
}

TEST_F(CleanUpTest, AValueTheMenuDoesNotOfferStillPurgesAndNothingBelowOneDoes)
{
    PrivacySettingsModel privacy(storage);
    for (int days : {0, -1, -30})
        EXPECT_EQ(cleanUp(privacy, days), 0) << days;
    EXPECT_TRUE(stored(400));
    // 15, 29, 31 and 400 days are past 14; 1 and 13 stay.
    EXPECT_EQ(cleanUp(privacy, 14), 4);
    EXPECT_TRUE(stored(13));
    EXPECT_FALSE(stored(15));
}

// The folder is shown from "~" when it lies in the home folder, in full anywhere else (a home folder
// whose name merely begins the path included).
TEST_F(CleanUpTest, TheDataFolderIsTheRealOne)
{
    PrivacySettingsModel privacy(storage);
    const auto at = [this](const char* name) { return QString::fromStdString((dir.path() / name).lexically_normal().string()); };
    const bool hadHome = qEnvironmentVariableIsSet("HOME");
    const QByteArray savedHome = qgetenv("HOME");
    struct Case {
        QString home;
        QString shown;
    };
    // "Parl" is a textual prefix of the "Parlora" path but not a parent folder, so the full path
    // is expected.
    for (const Case& c : {Case{QString::fromStdString(dir.path().string()), QStringLiteral("~/Parlora/")},
                          Case{at("elsewhere"), at("Parlora") + "/"}, Case{at("Parl"), at("Parlora") + "/"}}) {
        qputenv("HOME", c.home.toUtf8());
        EXPECT_EQ(privacy.dataFolder().toStdString(), c.shown.toStdString()) << c.home.toStdString();
    }
    // qgetenv gives an empty array for an unset variable too, so the flag decides between
    // restoring and removing.
    if (hadHome)
        qputenv("HOME", savedHome);
    else
        qunsetenv("HOME");
}

} // namespace
} // namespace parlora::ui
