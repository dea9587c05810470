/*
 * Exports a meeting's action items into a reminder store inside a temporary folder, then reads the
 * result back twice: through the store, and as raw iCalendar with libical. The first tests go
 * through RemindersSync and cover the wording of lists and notes, repeated exports, the empty
 * cases and the error for an unusable folder. The last two call the store's own add and look at
 * the folder around it, under a file size limit and through inotify. Both of those depend on Linux
 * process-wide or kernel facilities.
 */
#include <filesystem>
#include <map>
#include <set>

#include <csignal>
#include <string>
#include <vector>

#include <sys/inotify.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <libical/ical.h>

#include "app/shell/RemindersSync.h"
#include "platform/calendar/ICalFile.h"
#include "platform/calendar/ReminderStore.h"
#include "testing/TempDir.h"

namespace parlora {
namespace {

using namespace std::chrono_literals;

// 2026-03-14 09:26:53 UTC; the tests run with TZ=UTC.
const Date meetingDate = Date{} + 1773480413s;

Meeting meetingWithItems(const std::string& title) {
    Meeting meeting = Meeting::startingNow(title, meetingDate);
    Summary summary;
    const auto item = [](std::string description, std::optional<std::string> assignee, bool completed) {
        ActionItem result;
        result.description = std::move(description);
        result.assignee = std::move(assignee);
        result.isCompleted = completed;
        return result;
    };
    // The three items cover a named, an empty and an absent assignee. The third is already
    // completed, yet the export test expects it to be counted and written as open like the others.
    summary.actionItems = {item("Budget prüfen", "Anna", false), item("Protokoll senden", "", false),
                           item("Termin finden", std::nullopt, true)};
    meeting.summary = summary;
    return meeting;
}

TEST(RemindersSyncTest, ThreeItemsGiveThreeOpenTodosInTheMeetingsListThatParseBack) {
    testsupport::TempDir temp;
    platform::ReminderStore store(temp / "reminders");
    // Passed explicitly so that the expected date text does not depend on the locale of the
    // machine running the test.
    const QLocale german(QLocale::German, QLocale::Germany);

    EXPECT_EQ(RemindersSync::exportActionItems(meetingWithItems("Weekly"), store, german), 3);

    const auto lists = store.lists();
    // An ASSERT, since the lines below index into the result and must not run on an empty one.
    ASSERT_EQ(lists.size(), 1u);
    EXPECT_EQ(lists[0].title, "Parlora · Weekly");
    const auto reminders = store.reminders(lists[0]);
    ASSERT_EQ(reminders.size(), 3u);
    EXPECT_EQ(reminders[0].title, "Budget prüfen");
    EXPECT_EQ(reminders[0].notes, "Aus Parlora · 14. März 2026, 09:26\nVerantwortlich: Anna");
    EXPECT_EQ(reminders[1].notes, "Aus Parlora · 14. März 2026, 09:26"); // empty assignee: no line
    EXPECT_EQ(reminders[2].notes, "Aus Parlora · 14. März 2026, 09:26");

    // The file is plain iCalendar: every VTODO open, none completed, each with its own UID.
    platform::ICalComponent calendar = platform::readICalendarFile(lists[0].file);
    ASSERT_TRUE(calendar);
    std::set<std::string> uids;
    for (icalcomponent* todo = icalcomponent_get_first_component(calendar.get(), ICAL_VTODO_COMPONENT); todo;
         todo = icalcomponent_get_next_component(calendar.get(), ICAL_VTODO_COMPONENT)) {
        EXPECT_EQ(icalcomponent_get_status(todo), ICAL_STATUS_NEEDSACTION);
        uids.insert(icalcomponent_get_uid(todo));
    }
    EXPECT_EQ(uids.size(), 3u);

    // A second export adds to the same list; a retitled meeting gets a list of its own.
    EXPECT_EQ(RemindersSync::exportActionItems(meetingWithItems("Weekly"), store, german), 3);
    EXPECT_EQ(RemindersSync::exportActionItems(meetingWithItems(""), store, german), 3);
    const auto after = store.lists();
    ASSERT_EQ(after.size(), 2u);
    std::map<std::string, std::size_t> remindersByList;
    // Keyed by title, so the order in which the store returns its lists does not matter. Weekly
    // holds 3 + 3 = 6 after two exports, the untitled meeting 3.
    for (const auto& list : after) remindersByList[list.title] = store.reminders(list).size();
    EXPECT_EQ(remindersByList, (std::map<std::string, std::size_t>{{"Parlora · Weekly", 6u}, {"Parlora · ", 3u}}));
    // Nothing but the lists is left in the folder (no temporary files).
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(temp / "reminders"), {}), 2);
}

TEST(RemindersSyncTest, NoSummaryOrNoItemsWritesNothing) {
    testsupport::TempDir temp;
    platform::ReminderStore store(temp / "reminders");
    Meeting none = Meeting::startingNow("A", meetingDate);
    Meeting empty = none;
    // A summary that exists but has no action items, as opposed to `none`, which has no summary at
    // all.
    empty.summary = Summary{};
    EXPECT_EQ(RemindersSync::exportActionItems(none, store), 0);
    EXPECT_EQ(RemindersSync::exportActionItems(empty, store), 0);
    EXPECT_TRUE(store.lists().empty());
}

TEST(RemindersSyncTest, AFolderThatCannotBeMadeIsAStoreErrorInGerman) {
    testsupport::TempDir temp;
    // A regular file stands where the store's parent folder would have to be, so no directory can
    // be created below it, whatever the user's permissions.
    testsupport::writeFile(temp / "blocked", "a file");
    platform::ReminderStore store(temp / "blocked/reminders");
    try {
        RemindersSync::exportActionItems(meetingWithItems("X"), store);
        FAIL() << "no error";
    } catch (const RemindersSync::SyncError& error) {
        EXPECT_EQ(error.kind(), RemindersSync::SyncError::Kind::storeError);
        // rfind with position 0 matches at the very start or not at all, which makes this a prefix
        // test. The rest of the message is left open.
        EXPECT_EQ(std::string(error.what()).rfind("Reminders-Fehler: ", 0), 0u) << error.what();
    }
}

// A write the disk refuses midway (here: a file size limit) leaves the list as it was and nothing
// beside it.
TEST(RemindersSyncTest, AListFileThatCannotBeReplacedKeepsItsContents) {
    testsupport::TempDir temp;
    platform::ReminderStore store(temp / "reminders");
    RemindersSync::exportActionItems(meetingWithItems("Weekly"), store);
    const auto list = store.lists().at(0);
    const std::string before = testsupport::readFile(list.file);
    {
        // Exceeding the limit raises SIGXFSZ, which by default ends the process. Ignored, it lets
        // the write fail with an error that the store can report.
        const auto ignored = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit{};
        ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &limit), 0);
        rlimit small = limit;
        // Lowers the soft limit and keeps the hard one, so the old value can be restored without
        // privileges. The limit holds for the whole process, hence the short scope.
        small.rlim_cur = 64;
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
        EXPECT_THROW(store.add(list, {{"neu", ""}}), platform::ReminderStore::Error);
        ::setrlimit(RLIMIT_FSIZE, &limit);
        std::signal(SIGXFSZ, ignored);
    }
    EXPECT_EQ(testsupport::readFile(list.file), before);
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(temp / "reminders"))
        names.push_back(entry.path().filename().string());
    // Comparing the whole directory listing also catches a leftover temporary under whatever name.
    EXPECT_EQ(names, std::vector<std::string>{list.file.filename().string()});
}

// A list is written through a temporary with the program's mark beside it, the name a start sweeps
// up when a quit or a kill left it (the writer's own "<list>.tmp-<pid>" was swept by none).
TEST(RemindersSyncTest, AListIsWrittenThroughATemporaryWithTheProgramsMark) {
    testsupport::TempDir temp;
    platform::ReminderStore store(temp / "reminders");
    const auto list = store.createList("Weekly");
    // The watch begins after createList, so files made for the new list are not counted.
    // Non-blocking, because the loop below reads until nothing is queued, and a blocking read
    // would then hang.
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, (temp / "reminders").c_str(), IN_CREATE | IN_MOVED_TO), 0);
    store.add(list, {{"neu", ""}});
    std::vector<std::string> made;
    alignas(inotify_event) char buffer[8192];
    for (ssize_t n; (n = ::read(watch, buffer, sizeof buffer)) > 0;) {
        for (char* at = buffer; at < buffer + n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(at);
            // Renaming a file into the folder arrives as IN_MOVED_TO and is passed over here, so
            // `made` holds just the names that were newly created.
            if ((event->mask & IN_CREATE) && event->len > 0) made.emplace_back(event->name);
            // Events vary in length: a fixed header, then `len` bytes of name including its
            // padding. Stepping by the header alone would land inside the name.
            at += sizeof(inotify_event) + event->len;
        }
    }
    ::close(watch);
    ASSERT_EQ(made.size(), 1u);
    // For a list file `a.ics` and process 42 the name must begin with `.a.ics.parlora-tmp-42-`;
    // what follows the last dash is not checked.
    const std::string mark = "." + list.file.filename().string() + ".parlora-tmp-" + std::to_string(::getpid()) + "-";
    EXPECT_EQ(made[0].rfind(mark, 0), 0u) << made[0];
    EXPECT_EQ(store.reminders(list).size(), 1u);
}

} // namespace
} // namespace parlora
