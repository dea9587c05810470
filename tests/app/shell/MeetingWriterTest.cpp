// The meetings' writer over a plain folder: a meeting deleted and made anew under the same id in one
// run is written again once its delete has landed, and nothing the deleted one asked for comes back.
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/model/FileIO.h"
#include "app/model/MeetingJson.h"
#include "app/model/MeetingStorage.h"
#include "app/model/SerialWriter.h"
#include "app/shell/MeetingWriter.h"
#include "platform/foundation/DiskHelperSpool.h"
#include "testing/QtPolling.h"
#include "testing/TempDir.h"
#include "tests/support/Gate.h"

using namespace parlora;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

std::string contentOf(const fs::path& file) { return readWholeFile(file).value_or("<none>"); }

} // namespace

namespace {

// The roads a delete takes: the window's, and the purge of the clean-up and of the start.
struct DeleteRoad {
    const char* name;
    std::function<void(MeetingWriter&, const Uuid&)> remove;
};
const DeleteRoad deleteRoads[] = {
    {"the window's delete", [](MeetingWriter& writer, const Uuid& id) { writer.remove(id); }},
    {"the purge", [](MeetingWriter& writer, const Uuid& id) { writer.purge({id}); }},
};

} // namespace

// By each road a delete takes (the window's; the purge of the clean-up and of the start, which also
// finishes a delete an earlier run left), a meeting is deleted while its next state and a note wait
// and a note of it is refused by the disk; a change and a note of it asked for while the delete is on
// its way come too. Once the delete has landed the meeting is made anew under the same id: its file and
// note land, and nothing of the deleted one, also once the disk takes the refused note's folder.
TEST(MeetingWriter, AMeetingMadeAnewUnderTheIdOfOneDeletedIsWrittenAndNothingOfTheDeletedOne) {
    for (const DeleteRoad& road : deleteRoads) {
        SCOPED_TRACE(road.name);
        testsupport::TempDir data;
        const fs::path notesFolder = data / "Notizen";
        testsupport::writeFile(notesFolder, "a file where the folder should be");
        std::set<Uuid> saved;
        std::vector<std::error_code> removals;
        MeetingStorage storage(data.path());
        SerialWriter writer(20ms);
        MeetingWriter meetings(writer, storage);
        QObject::connect(&meetings, &MeetingWriter::saved, [&](const Uuid& id) { saved.insert(id); });
        QObject::connect(&meetings, &MeetingWriter::removed, [&](const Uuid&, std::error_code cause) { removals.push_back(cause); });

        Meeting old = Meeting::startingNow("Alt");
        old.status = MeetingStatus::completed;
        meetings.save(old, nullptr);
        ASSERT_TRUE(testsupport::waitForEvents([&] { return saved.contains(old.id); }));
        saved.clear();
        meetings.writeFile(old.id, notesFolder / "alt.txt", "alt");
        // Another meeting's note, refused alike: its landing shows the retries came.
        const Uuid other = Uuid::random();
        meetings.writeFile(other, notesFolder / "andere.txt", "andere");
        ASSERT_TRUE(testsupport::waitForEvents([&] { return writer.refused().size() == 2; }));

        testsupport::Gate busy;
        const testsupport::Gate::OpenOnExit opened(busy);
        writer.submit("held", [&](const SerialWriter::Pass&) {
            busy.pass();
            return std::error_code();
        });
        ASSERT_TRUE(testsupport::waitForEvents([&] { return busy.waiting() == 1; }));
        Meeting changed = old;
        changed.title = "Alt geändert";
        meetings.save(changed, nullptr);
        meetings.writeFile(old.id, data / "alt wartet.txt", "alt");
        road.remove(meetings, old.id);
        changed.title = "Alt nach dem Löschen";
        meetings.save(changed, nullptr, true);
        meetings.writeFile(old.id, data / "alt danach.txt", "alt");
        busy.open();
        ASSERT_TRUE(testsupport::waitForEvents([&] { return !removals.empty(); }, 30s));
        ASSERT_EQ(removals, std::vector<std::error_code>{std::error_code()});
        EXPECT_FALSE(fs::exists(storage.meetingFile(old.id)));

        fs::remove(notesFolder);
        fs::create_directory(notesFolder);
        Meeting fresh = Meeting::startingNow("Neu");
        fresh.id = old.id;
        fresh.status = MeetingStatus::completed;
        meetings.save(fresh, nullptr);
        meetings.writeFile(fresh.id, notesFolder / "neu.txt", "neu");
        ASSERT_TRUE(testsupport::waitForEvents([&] { return saved.contains(fresh.id); }, 30s)) << "the new meeting is not written";
        ASSERT_TRUE(testsupport::waitForEvents([&] { return fs::exists(notesFolder / "andere.txt"); }, 30s));
        ASSERT_TRUE(writer.waitIdle(std::chrono::steady_clock::now() + 10s));
        const auto onDisk = MeetingJson::tryDecode(contentOf(storage.meetingFile(fresh.id)));
        ASSERT_TRUE(onDisk);
        EXPECT_EQ(onDisk->title, "Neu");
        EXPECT_EQ(contentOf(notesFolder / "neu.txt"), "neu");
        EXPECT_EQ(contentOf(notesFolder / "andere.txt"), "andere");
        for (const fs::path& file : {notesFolder / "alt.txt", data / "alt wartet.txt", data / "alt danach.txt"})
            EXPECT_FALSE(fs::exists(file)) << file;
        EXPECT_TRUE(writer.refused().empty());
    }
}

// A long meeting (an encode of tens of milliseconds, made on the writer's own thread) is saved and at
// once deleted, by each road a delete takes; its delete lands while that encode may still run. Nothing
// of it is on the disk or in the journal afterwards. A second meeting saved the same way lands whole,
// and its journal entry ends once it is synced.
TEST(MeetingWriter, ALongMeetingDeletedRightAfterItsSaveIsNeitherWrittenBackNorJournaled) {
    Meeting longOne = Meeting::startingNow("Lang");
    longOne.status = MeetingStatus::completed;
    longOne.transcript = Transcript{{}, "de"};
    for (int i = 0; i < 20000; ++i)
        longOne.transcript->segments.push_back({Uuid::random(), "wir sollten das Angebot morgen prüfen und dann entscheiden " + std::to_string(i),
                                                i * 4.0, i * 4.0 + 3.5, "Sprecher 1", AudioSource::microphone});
    for (const DeleteRoad& road : deleteRoads) {
        SCOPED_TRACE(road.name);
        testsupport::TempDir data;
        testsupport::TempDir runtime;
        const fs::path lock = runtime.path() / "parlora-saving.lock";
        fs::permissions(runtime.path(), fs::perms::owner_all);
        MeetingStorage storage(data.path());
        SerialWriter writer(20ms);
        writer.handOverAtQuit(lock, {data.path()});
        MeetingWriter meetings(writer, storage);
        std::set<Uuid> saved;
        std::vector<std::error_code> removals;
        QObject::connect(&meetings, &MeetingWriter::saved, [&](const Uuid& id) { saved.insert(id); });
        QObject::connect(&meetings, &MeetingWriter::removed, [&](const Uuid&, std::error_code cause) { removals.push_back(cause); });

        Meeting deleted = longOne;
        deleted.id = Uuid::random();
        meetings.save(deleted, nullptr);
        road.remove(meetings, deleted.id);
        Meeting kept = longOne;
        kept.id = Uuid::random();
        kept.title = "Bleibt";
        meetings.save(kept, nullptr);
        ASSERT_TRUE(testsupport::waitForEvents([&] { return !removals.empty() && saved.contains(kept.id); }, 60s));
        ASSERT_TRUE(writer.waitIdle(std::chrono::steady_clock::now() + 30s));
        EXPECT_EQ(removals, std::vector<std::error_code>{std::error_code()});
        EXPECT_FALSE(saved.contains(deleted.id));
        EXPECT_FALSE(fs::exists(storage.meetingFile(deleted.id))) << "the deleted meeting is back";
        const auto onDisk = MeetingJson::tryDecode(contentOf(storage.meetingFile(kept.id)));
        ASSERT_TRUE(onDisk);
        EXPECT_EQ(onDisk->title, "Bleibt");
        ASSERT_TRUE(onDisk->transcript);
        EXPECT_EQ(onDisk->transcript->segments, kept.transcript->segments);
        EXPECT_TRUE(platform::diskhelper::readSpool(platform::diskhelper::spoolFolder(lock)).empty())
            << "the journal keeps a state nobody puts in place";
    }
}
