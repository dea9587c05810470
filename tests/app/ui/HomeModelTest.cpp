/*
 * Checks the texts and figures of the home screen: hours recorded, the install banner, the status
 * lines of the speech, language and speaker models, and the calendar events. Most checks are
 * tables of inputs and expected German wording, passed to functions that compute from their
 * arguments alone. The time is passed in as well, so no result hangs on the clock of the machine.
 */
#include <gtest/gtest.h>

#include "app/ui/main/HomeModel.h"
#include "tools/screens/UiFixtures.h"

namespace parlora::ui {
namespace {

using screens::UiFixtures;
using namespace std::chrono_literals;

// Sets the two things the statistics depend on, the start date and the length in seconds; the
// title plays no part.
Meeting lasting(double seconds, Date date)
{
    Meeting m = Meeting::startingNow("m", date);
    m.duration = seconds;
    return m;
}

TEST(HomeModelTest, WeekAndTotalHoursOverAMovingSevenDayWindow)
{
    const Date now = UiFixtures::now();
    struct Case {
        const char* what;
        std::vector<Meeting> meetings;
        double week;
        double total;
    };
    // The window reaches back seven times 24 hours from the given moment, not to a midnight. Six
    // days 23 hours is 167 of 168 hours and counts. Seven days back, 11:00 is still inside and
    // 10:00 is not, so the edge lies between them. Meetings outside keep their place in the total:
    // 1800 for the week, 1800 + 3600 = 5400 in all.
    const Case cases[] = {
        {"none", {}, 0, 0},
        {"both two days old", {lasting(1800, now - 48h), lasting(3600, now - 48h)}, 5400, 5400},
        {"one eight days old", {lasting(1800, now - 48h), lasting(3600, now - 8 * 24h)}, 1800, 5400},
        {"six days 23 hours", {lasting(3600, now - (6 * 24h + 23h))}, 3600, 3600},
        {"same weekday, later time", {lasting(3600, UiFixtures::at(-7, 11, 0))}, 3600, 3600},
        {"same weekday, earlier time", {lasting(3600, UiFixtures::at(-7, 10, 0))}, 0, 3600},
    };
    for (const Case& c : cases) {
        const auto s = HomeModel::stats(c.meetings, now);
        EXPECT_EQ(s.count, int(c.meetings.size())) << c.what;
        EXPECT_DOUBLE_EQ(s.weekSeconds, c.week) << c.what;
        EXPECT_DOUBLE_EQ(s.totalSeconds, c.total) << c.what;
    }
}

TEST(HomeModelTest, InstallBannerByPhase)
{
    struct Case {
        int phase;
        double progress;
        bool visible;
        const char* title;
        const char* percent;
        // The default of -1 means the length is known and the progress counts; 0 already means a
        // download of unknown length that has received nothing yet.
        qint64 receivedBytes = -1; // a download whose size the server did not tell
    };
    // Figures are cut off, not rounded: 0.999 gives "99 %", so "100 %" appears only at the end,
    // and 48,299,999 bytes give "48,2 MB", a megabyte being a million bytes.
    const Case cases[] = {
        {0, 0, false, "", ""},
        {1, 0, true, "Lade Sprachmodell-Engine (Ollama)…", "0 %"},
        {1, 0.425, true, "Lade Sprachmodell-Engine (Ollama)…", "42 %"},
        {1, 0.999, true, "Lade Sprachmodell-Engine (Ollama)…", "99 %"},
        {1, 1, true, "Lade Sprachmodell-Engine (Ollama)…", "100 %"},
        // Without a length, what came so far and that it runs, the bar running: never "0 %" throughout.
        {1, 0, true, "Lade Sprachmodell-Engine (Ollama)…", "Download läuft · 0,0 MB empfangen", 0},
        {1, 0, true, "Lade Sprachmodell-Engine (Ollama)…", "Download läuft · 48,2 MB empfangen", 48'299'999},
        {2, 0, true, "Entpacke Ollama …", ""},
        {3, 1, false, "", ""},
        {4, 0, true, "Ollama-Installation fehlgeschlagen", ""},
    };
    for (const Case& c : cases) {
        // Reason and detail go in for every phase, which shows that the banner drops them unless
        // the install failed.
        const auto b = HomeModel::banner(c.phase, c.progress, QStringLiteral("Netzwerk weg"),
                                         QStringLiteral("Could not resolve host"), false, c.receivedBytes);
        EXPECT_EQ(b.visible, c.visible) << c.phase;
        EXPECT_EQ(b.title, QString::fromUtf8(c.title)) << c.phase;
        EXPECT_EQ(b.percent, QString::fromUtf8(c.percent)) << c.phase;
        // The bar is either determinate or indeterminate, never both; in phases 0, 3 and 4 it is
        // neither.
        EXPECT_EQ(b.determinate, c.phase == 1 && c.receivedBytes < 0);
        EXPECT_EQ(b.indeterminate, c.phase == 2 || (c.phase == 1 && c.receivedBytes >= 0));
        EXPECT_EQ(b.message, c.phase == 4 ? QStringLiteral("Netzwerk weg") : QString());
        EXPECT_EQ(b.detail, c.phase == 4 ? QStringLiteral("Could not resolve host") : QString());
        // A server answering at the local address leaves a failed install nothing to say; a
        // download still running keeps its banner.
        const auto answered = HomeModel::banner(c.phase, c.progress, QStringLiteral("Netzwerk weg"), {}, true);
        EXPECT_EQ(answered.visible, c.visible && c.phase != 4) << c.phase;
    }
    // The details only where they add something.
    EXPECT_EQ(HomeModel::banner(4, 0, "Netzwerk weg", " Netzwerk weg\n").detail, QString());
    // The arguments left out take their defaults, and the icon depends on the phase: a warning for
    // a failure, an arrow for a download.
    EXPECT_EQ(HomeModel::banner(4, 0, "x").icon, "exclamationmark.triangle.fill");
    EXPECT_EQ(HomeModel::banner(1, 0, "x").icon, "arrow.down.circle.fill");
}

TEST(HomeModelTest, BubbleSubtitles)
{
    HomeModel model; // no settings: the configured speech model is "base"
    EXPECT_EQ(model.transcriptionSubtitle("ok", "", 0), "Base · im RAM");
    // While nothing is known of a download the line names the configured model; the checkpoint
    // passed in takes its place once there is progress or a byte count, as the next lines show.
    EXPECT_EQ(model.transcriptionSubtitle("busy", "openai_whisper-small", 0), "Base · lädt…");
    EXPECT_EQ(model.transcriptionSubtitle("busy", "openai_whisper-small", 0.425), "Small · 42 %");
    // A name without the usual "openai_whisper-" start is shown unchanged.
    EXPECT_EQ(model.transcriptionSubtitle("busy", "distil-whisper_x", 0.5), "distil-whisper_x · 50 %");
    // A checkpoint listed without a size: the megabytes it received, not a standing "lädt…".
    EXPECT_EQ(model.transcriptionSubtitle("busy", "openai_whisper-small", 0, {}, 123'456'789), "Small · lädt… 123,4 MB");
    // Zero bytes received is a known count and is shown; leaving the argument out gives the plain
    // "lädt…" above.
    EXPECT_EQ(model.transcriptionSubtitle("busy", "openai_whisper-small", 0, {}, 0), "Small · lädt… 0,0 MB");
    EXPECT_EQ(model.transcriptionSubtitle("standby", "", 0), "Base · klicke zum Laden");
    EXPECT_EQ(model.transcriptionSubtitle("off", "", 0), "Modell-Datei fehlt");
    // A failed load of the chosen model: the name and the way out in one line, the why below it.
    EXPECT_EQ(model.transcriptionSubtitle("off", "", 0, "Sprachmodell „Base“ konnte nicht geladen werden: …"),
              "Base nicht geladen · klicke erneut");
    // The number decides between the two lines: with 0 loaded the model's name is left out, with 2
    // it is shown as being in memory.
    EXPECT_EQ(HomeModel::languageModelSubtitle("ok", 0, "llama3.2:3b"), "Verbunden · klicke zum Vorladen");
    EXPECT_EQ(HomeModel::languageModelSubtitle("ok", 2, "gemma3:4b"), "gemma3:4b · im VRAM");
    EXPECT_EQ(HomeModel::languageModelSubtitle("busy", 0, ""), "Verbinde…");
    EXPECT_EQ(HomeModel::languageModelSubtitle("standby", 0, ""), "Bereit");
    EXPECT_EQ(HomeModel::languageModelSubtitle("off", 0, ""), "Daemon nicht erreichbar");
    // The local server's address cannot be used: no daemon is missing, the address is at fault.
    const QString fault = "Die Ollama-Adresse „htp:/127.0.0.1::11476x“ (PARLORA_OLLAMA_ADDRESS) ist nicht nutzbar: …";
    EXPECT_EQ(model.languageModelLine("localOllama", "off", 0, "", fault), "Adresse nicht nutzbar");
    EXPECT_EQ(model.languageModelLine("localOllama", "off", 0, ""), "Daemon nicht erreichbar");
    // The address fault replaces only the "off" text; while connecting, the state has precedence
    // over it.
    EXPECT_EQ(model.languageModelLine("localOllama", "busy", 0, "", fault), "Verbinde…");
    EXPECT_EQ(HomeModel::speakerSubtitle("ok"), "Sonexa aktiv");
    EXPECT_EQ(HomeModel::speakerSubtitle("busy"), "Lädt Sonexa…");
    EXPECT_EQ(HomeModel::speakerSubtitle("standby"), "Klicke zum Laden");
    EXPECT_EQ(HomeModel::speakerSubtitle("off"), "Nicht verfügbar");
}

TEST(HomeModelTest, EventRunsFromItsStartUntilBeforeItsEnd)
{
    const Date start = UiFixtures::at(0, 10, 0);
    const Date end = UiFixtures::at(0, 11, 0);
    // The start belongs to the event and the end does not, so of two events back to back only one
    // runs at 11:00. An event that ends as it starts never runs.
    EXPECT_FALSE(HomeModel::isRunning(start, end, start - 1s));
    EXPECT_TRUE(HomeModel::isRunning(start, end, start));
    EXPECT_TRUE(HomeModel::isRunning(start, end, end - 1s));
    EXPECT_FALSE(HomeModel::isRunning(start, end, end));
    EXPECT_FALSE(HomeModel::isRunning(start, start, start));
    // Only the first three names are shown, with no sign that others follow.
    EXPECT_EQ(HomeModel::attendeesLine({"A", "B", "C", "D", "E"}), "A · B · C");
    EXPECT_EQ(HomeModel::attendeesLine({}), "");
}

TEST(HomeModelTest, EventCountsTakeTheSingularForOne)
{
    // 11 is there because it ends in 1: the singular belongs to the number one, not to the last
    // digit.
    const std::pair<int, const char*> cases[] = {{0, "0 Termine"}, {1, "1 Termin"}, {2, "2 Termine"}, {11, "11 Termine"}};
    for (const auto& [count, text] : cases)
        EXPECT_EQ(HomeModel::eventCountText(count), QString::fromUtf8(text)) << count;
}

} // namespace
} // namespace parlora::ui
