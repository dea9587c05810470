#include <algorithm>
#include <cmath>
#include <filesystem>

#include <gtest/gtest.h>

#include "app/model/MeetingJson.h"
#include "app/model/MeetingStorage.h"
#include "platform/log/LogCapture.h"
#include "tests/support/TempDir.h"
#include "ModelFixtures.h"

using namespace parlora;
namespace fs = std::filesystem;
using testsupport::readFile;
using testsupport::writeFile;

namespace {

struct StorageFixture : ::testing::Test {
    testsupport::TempDir root;
    Date now = testsupport::at(2026, 3, 10, 12, 0);
    MeetingStorage storage{root.path(), [this] { return now; }};
    platform::LogCapture log;

    fs::path meetings() const { return root / "Parlora" / "Meetings"; }

    Meeting meetingAged(std::chrono::seconds age, const char* title)
    {
        Meeting m = Meeting::startingNow(title, now - age);
        m.date = std::chrono::floor<std::chrono::seconds>(m.date);
        return m;
    }
};

} // namespace

TEST_F(StorageFixture, FreshSystemCreatesTheFoldersAndLoadsNothing)
{
    EXPECT_TRUE(storage.loadAll().empty());
    EXPECT_TRUE(fs::is_directory(meetings()));
    const Uuid id = testsupport::uuid("6F9619FF-8B86-D011-B42D-00C04FC964FF");
    EXPECT_EQ(storage.audioDirectory(id), root / "Parlora" / "Audio" / "6F9619FF-8B86-D011-B42D-00C04FC964FF");
    EXPECT_TRUE(fs::is_directory(storage.audioDirectory(id)));
}

TEST_F(StorageFixture, SavedMeetingComesBackIdenticalAndASecondSaveReplacesIt)
{
    Meeting m = testsupport::fullMeeting();
    ASSERT_TRUE(storage.save(m));
    m.title = "Zweiter Stand";
    ASSERT_TRUE(storage.save(m));
    EXPECT_EQ(std::distance(fs::directory_iterator(meetings()), fs::directory_iterator{}), 1);
    EXPECT_EQ(readFile(meetings() / (m.id.uuidString() + ".json")), MeetingJson::encode(m));
    const auto loaded = storage.loadAll();
    ASSERT_EQ(loaded.size(), 1U);
    EXPECT_EQ(loaded[0], m);
}

TEST_F(StorageFixture, LoadSkipsOtherExtensionsAndBrokenFilesAndLeavesThemInPlace)
{
    const Meeting m = testsupport::fullMeeting();
    ASSERT_TRUE(storage.save(m));
    const std::string document = MeetingJson::encode(m);
    writeFile(meetings() / "notes.txt", document);
    writeFile(meetings() / "CAPS.JSON", document);
    writeFile(meetings() / "broken.json", "{ not json");
    writeFile(meetings() / "partial.json", R"({"id":"6F9619FF-8B86-D011-B42D-00C04FC964FF","title":"x"})");
    fs::create_directory(meetings() / "folder.json");
    writeFile(meetings() / ".hidden.json", document); // a copy under another name is a second meeting

    const auto loaded = storage.loadAll();
    ASSERT_EQ(loaded.size(), 2U);
    EXPECT_EQ(loaded[0], m);
    EXPECT_EQ(loaded[1], m);
    EXPECT_EQ(readFile(meetings() / "broken.json"), "{ not json");
    EXPECT_TRUE(fs::exists(meetings() / "partial.json"));
    EXPECT_TRUE(log.contains("broken.json"));
    EXPECT_TRUE(log.contains("partial.json"));

    storage.deleteMeeting(m);
    const auto afterDelete = storage.loadAll();
    EXPECT_EQ(afterDelete.size(), 1U) << "the copy under another name stays";
}

TEST_F(StorageFixture, FailedSaveIsReportedAndKeepsThePreviousDocument)
{
    Meeting m = testsupport::fullMeeting();
    ASSERT_TRUE(storage.save(m));
    const std::string before = readFile(meetings() / (m.id.uuidString() + ".json"));
    m.duration = NAN;
    EXPECT_FALSE(storage.save(m));
    EXPECT_TRUE(log.contains(m.id.uuidString()));
    EXPECT_EQ(readFile(meetings() / (m.id.uuidString() + ".json")), before);

    // An unwritable folder: the write fails, is reported, and leaves no temporary file behind.
    if (::geteuid() != 0) {
        m.duration = 1;
        fs::permissions(meetings(), fs::perms::owner_read | fs::perms::owner_exec);
        EXPECT_FALSE(storage.save(m));
        fs::permissions(meetings(), fs::perms::owner_all);
        EXPECT_EQ(readFile(meetings() / (m.id.uuidString() + ".json")), before);
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(meetings()), fs::directory_iterator{}), 1);
}

TEST_F(StorageFixture, DeleteRemovesDocumentAndAudioFolderEvenWithoutAudio)
{
    const Meeting withAudio = meetingAged(std::chrono::hours(1), "a");
    const Meeting withoutAudio = meetingAged(std::chrono::hours(2), "b");
    ASSERT_TRUE(storage.save(withAudio) && storage.save(withoutAudio));
    writeFile(storage.audioDirectory(withAudio.id) / "mic.wav", "RIFF");
    storage.deleteMeeting(withAudio);
    storage.deleteMeeting(withoutAudio.id);
    storage.deleteMeeting(withoutAudio.id); // already gone: nothing happens
    EXPECT_TRUE(storage.loadAll().empty());
    EXPECT_FALSE(fs::exists(root / "Parlora" / "Audio" / withAudio.id.uuidString()));
}

TEST_F(StorageFixture, PurgeRemovesOnlyMeetingsOlderThanTheLimit)
{
    using std::chrono::hours;
    const Meeting old = meetingAged(hours(25), "alt");
    const Meeting recent = meetingAged(hours(23), "neu");
    const Meeting atCutoff = meetingAged(hours(24), "grenze");
    for (const Meeting& m : {old, recent, atCutoff})
        ASSERT_TRUE(storage.save(m));
    writeFile(storage.audioDirectory(old.id) / "mic.wav", "RIFF");
    writeFile(meetings() / "unreadable.json", "{}");

    EXPECT_EQ(storage.purgeMeetings(1), 1);
    auto titles = storage.loadAll();
    std::vector<std::string> left;
    for (const Meeting& m : titles)
        left.push_back(m.title);
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"grenze", "neu"}));
    EXPECT_FALSE(fs::exists(root / "Parlora" / "Audio" / old.id.uuidString()));
    EXPECT_TRUE(fs::exists(meetings() / "unreadable.json"));
}

TEST_F(StorageFixture, PurgeWithALimitBelowOneKeepsEverything)
{
    const Meeting old = meetingAged(std::chrono::hours(24 * 400), "sehr alt");
    ASSERT_TRUE(storage.save(old));
    for (std::int64_t days : std::vector<std::int64_t>{0, -1, -365, std::numeric_limits<std::int64_t>::min()})
        EXPECT_EQ(storage.purgeMeetings(days), 0) << days;
    EXPECT_EQ(storage.purgeMeetings(std::numeric_limits<std::int64_t>::max()), 0);
    EXPECT_EQ(storage.loadAll().size(), 1U);
}
