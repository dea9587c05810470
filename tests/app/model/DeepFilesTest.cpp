// Files of the program nested 200,000 deep (a hand's edit, a damaged disk, a hostile copy): a few
// hundred kilobytes that nlohmann parses without harm but writes out, copies and compares by a
// recursion per level, and that libical frees and writes out so. Every reader refuses or skips such a
// part without crashing, does with the file what it does with a damaged one of its kind (never
// deleting or overwriting it for its depth), and keeps what the program relies on. One row per file
// the program reads, every row in a folder of its own.
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/model/FileIO.h"
#include "app/model/MeetingJson.h"
#include "app/model/MeetingStorage.h"
#include "app/model/SpeakerDirectory.h"
#include "app/model/TranscriptCoverage.h"
#include "platform/calendar/CalendarStore.h"
#include "platform/calendar/ReminderStore.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/log/LogCapture.h"
#include "testing/TempDir.h"

namespace parlora {
namespace {

namespace fs = std::filesystem;
using testsupport::readFile;
using testsupport::writeFile;

// Far past the 256 levels named in the log messages below; one nested array takes 400,000 bytes.
constexpr std::size_t levels = 200'000;

// A JSON array nested `levels` deep.
std::string deepArray() { return std::string(levels, '[') + std::string(levels, ']'); }

// A calendar whose reminders nest `levels` deep, titled as the program titles its lists.
std::string deepCalendar(const std::string& title) {
    std::string text = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Parlora//Reminders//DE\r\nX-WR-CALNAME:" + title + "\r\n";
    // Every BEGIN comes before the first END, so each reminder lies inside the one before it
    // instead of beside it.
    for (std::size_t i = 0; i < levels; ++i) text += "BEGIN:VTODO\r\n";
    for (std::size_t i = 0; i < levels; ++i) text += "END:VTODO\r\n";
    return text + "END:VCALENDAR\r\n";
}

// The files of `folder` whose names begin with `prefix`.
std::vector<fs::path> filesStartingWith(const fs::path& folder, const std::string& prefix) {
    std::vector<fs::path> found;
    // rfind with start 0 can match only at the first character, so this tests for a prefix without
    // searching the rest of the name.
    for (const auto& entry : fs::directory_iterator(folder))
        if (entry.path().filename().string().rfind(prefix, 0) == 0) found.push_back(entry.path());
    return found;
}

Meeting meetingNamed(const char* title) {
    Meeting meeting = Meeting::startingNow(title, std::chrono::system_clock::now() - std::chrono::hours(1));
    meeting.date = std::chrono::floor<std::chrono::seconds>(meeting.date);
    return meeting;
}

// The meeting's document with a member nested `levels` deep beside its own.
std::string deepMeetingFile(const Meeting& meeting) {
    std::string text = MeetingJson::encode(meeting);
    // Placed right after the first brace, the extra member comes before the meeting's own, and its
    // trailing comma relies on at least one of them following. The meeting's own members stay
    // whole, so the depth alone is the reason to refuse the file.
    return text.insert(text.find('{') + 1, "\"extra\": " + deepArray() + ",");
}

// One row of the table: `what` names it in a failure's trace, `check` does the work. The check
// returns void, as the ASSERT macros need, and a failed ASSERT leaves that check alone, so the
// later rows still run.
struct DeepFile {
    const char* what;
    std::function<void(const fs::path& folder, platform::LogCapture& log)> check;
};

const DeepFile deepFiles[] = {
    {"a meeting file is skipped as a damaged one, and a delete leaves it as it is",
     [](const fs::path& folder, platform::LogCapture& log) {
         MeetingStorage storage(folder);
         const Meeting listed = meetingNamed("Bleibt lesbar");
         const Meeting deep = meetingNamed("Tief");
         ASSERT_TRUE(storage.save(listed));
         const fs::path meetings = folder / "Parlora" / "Meetings";
         const std::string deepText = deepMeetingFile(deep);
         // One of its own, and one that a sync tool's copy of the listed meeting would be named as.
         const fs::path own = meetings / (deep.id.uuidString() + ".json");
         const fs::path copy = meetings / (listed.id.uuidString() + " Kopie.json");
         writeFile(own, deepText);
         writeFile(copy, deepMeetingFile(listed));
         const std::vector<Meeting> loaded = storage.loadAll();
         // Three files lie in the folder, and just the one written by save() is read.
         ASSERT_EQ(loaded.size(), 1U);
         EXPECT_EQ(loaded[0].id, listed.id);
         EXPECT_TRUE(log.contains("skipped meeting file " + own.string() + ": the document nests deeper than 256"));
         // The delete reports false although the meeting's own file goes: the two deep files stay
         // behind unread.
         EXPECT_FALSE(storage.deleteMeeting(listed.id));
         EXPECT_FALSE(fs::exists(storage.meetingFile(listed.id)));
         EXPECT_EQ(readFile(own), deepText);
         // The text is built a second time for the comparison, which relies on encode() giving the
         // same bytes for the same meeting.
         EXPECT_EQ(readFile(copy), deepMeetingFile(listed)) << "no one can read that it holds the deleted meeting";
     }},
    {"the settings are kept aside whole, as damaged ones are, and the store starts empty",
     [](const fs::path& folder, platform::LogCapture& log) {
         const std::string text = R"({"azureAPIKey": "geheim", "deep": )" + deepArray() + "}";
         writeFile(folder / "defaults.json", text);
         platform::UserDefaults defaults(folder / "defaults.json");
         EXPECT_TRUE(defaults.keys().empty());
         // The name of the file kept aside goes on after this prefix, so it is looked up by its
         // beginning.
         const std::vector<fs::path> aside = filesStartingWith(folder, "defaults.json.corrupt-");
         ASSERT_EQ(aside.size(), 1U);
         EXPECT_EQ(readFile(aside[0]), text);
         EXPECT_TRUE(log.contains("Settings file " + (folder / "defaults.json").string() + " is not valid JSON"));
         // The store stays usable after the bad start: a new value is written under the old name,
         // and a second store reads 30 back from disk.
         defaults.set("autoDeleteDays", 30LL);
         EXPECT_EQ(platform::UserDefaults(folder / "defaults.json").integer("autoDeleteDays"), 30);
     }},
    {"the speaker names read as none, and the next save keeps the file aside first",
     [](const fs::path& folder, platform::LogCapture&) {
         fs::create_directories(folder / "Parlora");
         // "Speaker A" is sound by itself, yet it is not read either: one deep value makes the
         // whole file count as unreadable.
         const std::string text = R"({"Speaker A": "Anna", "Speaker B": )" + deepArray() + "}";
         writeFile(folder / "Parlora" / "speakers.json", text);
         SpeakerDirectory directory(folder);
         EXPECT_TRUE(directory.legacyNames().empty());
         EXPECT_EQ(readFile(folder / "Parlora" / "speakers.json"), text) << "nothing is written at the start";
         // This first save is what puts the old file aside. Without that step the new content
         // would replace names that were never read.
         ASSERT_TRUE(directory.setLegacyName("You", "Ich"));
         EXPECT_EQ(readFile(folder / "Parlora" / "speakers.json.damaged"), text);
         // The new file holds the new name alone; Anna is not carried over and remains only in the
         // damaged copy.
         EXPECT_EQ(SpeakerDirectory(folder).legacyNames(), (SpeakerDirectory::DisplayNames{{"You", "Ich"}}));
     }},
    {"the voice prints read as none, and the next save keeps the file aside first",
     [](const fs::path& folder, platform::LogCapture&) {
         fs::create_directories(folder / "Parlora");
         // The outer brackets make a list whose one entry is the deep array, in the place where a
         // voice print would stand.
         const std::string text = "[" + deepArray() + "]";
         writeFile(folder / "Parlora" / "voiceprints.json", text);
         SpeakerDirectory directory(folder);
         EXPECT_TRUE(directory.prints().empty());
         EXPECT_EQ(readFile(folder / "Parlora" / "voiceprints.json"), text) << "nothing is written at the start";
         ASSERT_TRUE(directory.learnVoice("Anna", std::vector<float>{1, 0}, VoicePrint::Origin::userAssigned));
         EXPECT_EQ(readFile(folder / "Parlora" / "voiceprints.json.damaged"), text);
         EXPECT_EQ(SpeakerDirectory(folder).prints().size(), 1U);
     }},
    {"a meeting's coverage reads as none, as a damaged one does",
     [](const fs::path&, platform::LogCapture&) {
         // Depth is refused both inside the microphone list and in an unknown member beside a
         // sound list. The third line reads that same sound list by itself, which shows that the
         // depth caused the refusals.
         EXPECT_FALSE(TranscriptCoverage::fromJson(R"({"microphone": [)" + deepArray() + "]}"));
         EXPECT_FALSE(TranscriptCoverage::fromJson(R"({"microphone": [[0, 4]], "deep": )" + deepArray() + "}"));
         EXPECT_TRUE(TranscriptCoverage::fromJson(R"({"microphone": [[0, 4]]})"));
     }},
    {"the kept deletes: a part nested beside the list costs nothing; a list or a file nested whole is kept and read as none",
     [](const fs::path& folder, platform::LogCapture& log) {
         MeetingStorage storage(folder);
         const fs::path intents = folder / "config" / "pending-deletes.json";
         storage.keepDeleteIntentsIn(intents);
         const Meeting gone = meetingNamed("Gelöscht");
         ASSERT_TRUE(storage.save(gone));
         // The deep note comes first, so a reader has to get past it to reach the sound list of
         // deletes.
         const std::string beside = R"({"note": )" + deepArray() + R"(, "deletes": [")" + gone.id.uuidString() + R"("]})";
         writeFile(intents, beside);
         std::vector<MeetingStorage::UnfinishedDelete> unfinished;
         // The meeting's file is still on disk, as the loads further down show; the kept delete
         // holds it back here and is reported through the second argument.
         EXPECT_TRUE(storage.loadAll(nullptr, &unfinished).empty()) << "the deleted meeting is back";
         EXPECT_EQ(unfinished.size(), 1U);
         const struct {
             std::string text;
             // The outermost array is the list itself, so its single entry is one level shallower:
             // 199,999 opening and 199,999 closing brackets, 399,998 bytes.
             std::string said;
         } unread[] = {
             {R"({"deletes": )" + deepArray() + "}",
              "an entry of " + intents.string() + " names no meeting and is skipped (array, " + std::to_string(2 * levels - 2) + " bytes)"},
             {deepArray(), "the deletes kept in " + intents.string() + " cannot be read"},
         };
         for (const auto& file : unread) {
             writeFile(intents, file.text);
             // Cleared so that the message looked for below can come only from this round.
             log.clear();
             // With no readable delete the meeting is listed again, and neither the load nor the
             // purge removes it or rewrites the file.
             EXPECT_EQ(storage.loadAll().size(), 1U);
             EXPECT_EQ(storage.purgeMeetings(0), 0);
             EXPECT_TRUE(log.contains(file.said)) << file.said;
             EXPECT_EQ(readFile(intents), file.text);
         }
     }},
    {"a reminder list is left out of the lists, refused for new reminders and kept",
     [](const fs::path& folder, platform::LogCapture& log) {
         platform::ReminderStore store(folder);
         const platform::ReminderStore::List good = store.createList("Parlora");
         const std::string text = deepCalendar("Tief");
         // Built by hand, because lists() leaves this file out and would never hand it over.
         const platform::ReminderStore::List deep{folder / "deep.ics", "Tief"};
         writeFile(deep.file, text);
         // Written out with one more reminder, it ended the program.
         EXPECT_THROW(store.add(deep, {{"Folien schicken", ""}}), platform::ReminderStore::Error);
         const auto lists = store.lists();
         ASSERT_EQ(lists.size(), 1U);
         EXPECT_EQ(lists[0].file, good.file);
         EXPECT_TRUE(store.reminders(deep).empty());
         EXPECT_EQ(readFile(deep.file), text);
         // The refusal is logged with the file's name, so a list missing from lists() can be
         // traced to its cause.
         EXPECT_TRUE(log.contains("calendar file " + deep.file.string() + " nests its components deeper than 256 levels"));
         // The good list beside the deep one still takes a reminder and gives it back, so one bad
         // file does not block the store.
         store.add(good, {{"Folien schicken", "bis Freitag"}});
         ASSERT_EQ(store.reminders(good).size(), 1U);
         EXPECT_EQ(store.reminders(good)[0].title, "Folien schicken");
     }},
    {"a calendar's events are not read from it, and the other calendar's are",
     [](const fs::path& folder, platform::LogCapture&) {
         // This calendar holds nested reminders and no event, so the one event found below can
         // come only from work.ics.
         writeFile(folder / "deep.ics", deepCalendar("Tief"));
         writeFile(folder / "work.ics", "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Test//DE\r\nBEGIN:VEVENT\r\n"
                                        "UID:planung\r\nDTSTAMP:20260310T080000Z\r\nDTSTART:20260310T090000Z\r\n"
                                        "DTEND:20260310T100000Z\r\nSUMMARY:Planung\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n");
         const platform::CalendarStore calendars({folder});
         // The window runs from midnight UTC on 10 March 2026 to the next midnight; the event from
         // 09:00 to 10:00 UTC lies inside it.
         const auto from = std::chrono::sys_days(std::chrono::year{2026} / 3 / 10);
         const auto events = calendars.events(from, from + std::chrono::days(1));
         ASSERT_EQ(events.size(), 1U);
         EXPECT_EQ(events[0].title, "Planung");
     }},
};

TEST(DeepFilesTest, EachReaderRefusesOrSkipsTheDeepPartAndKeepsTheFile) {
    for (const DeepFile& file : deepFiles) {
        SCOPED_TRACE(file.what);
        // Folder and log are made anew for each row and go at its end, so neither files nor
        // messages of one row can satisfy another's checks.
        testsupport::TempDir folder;
        platform::LogCapture log;
        file.check(folder.path(), log);
    }
}

} // namespace
} // namespace parlora
