#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cmath>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/model/FileIO.h"
#include "app/model/MeetingJson.h"
#include "app/model/MeetingStorage.h"
#include "platform/foundation/TemporaryFiles.h"
#include "platform/log/LogCapture.h"
#include "tests/support/InodeFlag.h"
#include "tests/support/KillLoop.h"
#include "tests/support/ReadOnlyFolder.h"
#include "tests/support/SkipUnlessCI.h"
#include "tests/support/SmallDisk.h"
#include "testing/TempDir.h"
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
    writeFile(meetings() / ".hidden.json", document); // a copy under another name: the same meeting once

    const auto loaded = storage.loadAll();
    ASSERT_EQ(loaded.size(), 1U);
    EXPECT_EQ(loaded[0], m);
    EXPECT_EQ(readFile(meetings() / "broken.json"), "{ not json");
    EXPECT_TRUE(fs::exists(meetings() / "partial.json"));
    EXPECT_TRUE(log.contains("broken.json"));
    EXPECT_TRUE(log.contains("partial.json"));

    // The copy would bring the meeting back; what no start lists stays.
    storage.deleteMeeting(m);
    EXPECT_FALSE(fs::exists(meetings() / ".hidden.json")) << "the copy under another name stays";
    EXPECT_TRUE(storage.loadAll().empty());
    EXPECT_EQ(readFile(meetings() / "broken.json"), "{ not json");
    EXPECT_EQ(readFile(meetings() / "CAPS.JSON"), document);
    EXPECT_EQ(readFile(meetings() / "notes.txt"), document);
    EXPECT_TRUE(fs::exists(meetings() / "partial.json"));
}

// Files that carry one id: which one is the meeting, and that saves and deletes go through it only.
TEST_F(StorageFixture, OneFilePerIdIsLoadedAndWrittenAndDeletedThroughTheFileItCameFrom)
{
    Meeting m = testsupport::fullMeeting();
    const std::string own = m.id.uuidString() + ".json";
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> files; // file name, title
        std::string loadedFrom;
        std::vector<std::string> leftOut;
    } cases[] = {
        {"its own name wins over a conflict copy listed first", {{own, "Echt"}, {"0 copy.json", "Kopie"}}, own, {"0 copy.json"}},
        {"without its own name, the first by name", {{"b-backup.json", "B"}, {"a-backup.json", "A"}}, "a-backup.json", {"b-backup.json"}},
        {"a single file under another name", {{"restored.json", "Zurück"}}, "restored.json", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(meetings());
        std::map<std::string, std::string> written;
        for (const auto& [file, title] : c.files) {
            m.title = title;
            written[file] = MeetingJson::encode(m);
            writeFile(meetings() / file, written[file]);
        }
        std::vector<fs::path> duplicates;
        const auto loaded = storage.loadAll(&duplicates);
        ASSERT_EQ(loaded.size(), 1U);
        EXPECT_EQ(MeetingJson::encode(loaded[0]), written[c.loadedFrom]);
        std::vector<std::string> leftOut;
        for (const fs::path& d : duplicates) leftOut.push_back(d.filename().string());
        EXPECT_EQ(leftOut, c.leftOut);
        for (const std::string& file : c.leftOut) EXPECT_TRUE(log.contains(file));
        EXPECT_EQ(storage.meetingFile(m.id), meetings() / c.loadedFrom);

        Meeting changed = loaded[0];
        changed.title = "Geändert";
        ASSERT_TRUE(storage.save(changed));
        EXPECT_EQ(readFile(meetings() / c.loadedFrom), MeetingJson::encode(changed));
        for (const std::string& file : c.leftOut) EXPECT_EQ(readFile(meetings() / file), written[file]);
        const auto files = std::distance(fs::directory_iterator(meetings()), fs::directory_iterator{});
        EXPECT_EQ(files, std::ptrdiff_t(c.files.size())) << "a save never makes a second file";

        storage.deleteMeeting(m.id);
        EXPECT_FALSE(fs::exists(meetings() / c.loadedFrom));
        for (const std::string& file : c.leftOut) EXPECT_FALSE(fs::exists(meetings() / file)) << "the copy brings it back";
        EXPECT_TRUE(storage.loadAll().empty());
    }
}

// Copies of a meeting beside its file (a sync tool's "<ID> Kopie.json", a backup put back): its delete
// takes every one of them, those the load left out and those named after it that came since, also where
// the next start finishes the delete; a file that no longer holds the meeting, or never did, stays.
TEST_F(StorageFixture, ADeleteTakesEveryCopyOfTheMeetingAndNothingElse)
{
    for (const bool finishedByTheNextStart : {false, true}) {
        SCOPED_TRACE(finishedByTheNextStart ? "finished by the next start" : "deleted");
        fs::remove_all(meetings());
        Meeting gone = meetingAged(std::chrono::hours(2), "Gelöscht");
        const Meeting other = meetingAged(std::chrono::hours(1), "Anderes");
        const std::string id = gone.id.uuidString();
        ASSERT_TRUE(storage.save(gone));
        ASSERT_TRUE(storage.save(other));
        writeFile(storage.audioDirectory(gone.id) / "mic.wav", "RIFF");
        gone.title = "Kopie";
        for (const std::string& copy : {id + " Kopie.json", std::string("Sicherung.json"), id + " ersetzt.json"})
            writeFile(meetings() / copy, MeetingJson::encode(gone));
        if (finishedByTheNextStart) writeFile(meetings() / (id + ".deleting"), "");

        std::vector<fs::path> duplicates;
        std::vector<MeetingStorage::UnfinishedDelete> unfinished;
        const std::vector<Meeting> listed = storage.loadAll(&duplicates, &unfinished);
        ASSERT_EQ(listed.size(), finishedByTheNextStart ? 1U : 2U);
        EXPECT_EQ(unfinished.size(), finishedByTheNextStart ? 1U : 0U);
        // Since the load: a sync tool's second copy, a copy that became another meeting's file, and
        // files named after the meeting that hold another one or none.
        writeFile(meetings() / (id + " (2).json"), MeetingJson::encode(gone));
        writeFile(meetings() / (id + " ersetzt.json"), MeetingJson::encode(other));
        writeFile(meetings() / (id + " Kopie 2.json"), MeetingJson::encode(other));
        writeFile(meetings() / (id + " kaputt.json"), "{ not json");

        if (finishedByTheNextStart) {
            EXPECT_EQ(storage.purgeMeetings(0), 1);
        } else {
            EXPECT_FALSE(storage.deleteMeeting(gone.id));
        }
        std::vector<std::string> left;
        for (const auto& entry : fs::directory_iterator(meetings())) left.push_back(entry.path().filename().string());
        std::sort(left.begin(), left.end());
        std::vector<std::string> expected{id + " Kopie 2.json", id + " ersetzt.json", id + " kaputt.json",
                                          other.id.uuidString() + ".json"};
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(left, expected);
        EXPECT_FALSE(fs::exists(storage.audioDirectoryPath(gone.id)));
        unfinished.clear();
        const std::vector<Meeting> after = storage.loadAll(nullptr, &unfinished);
        EXPECT_TRUE(std::none_of(after.begin(), after.end(), [&](const Meeting& m) { return m.id == gone.id; }))
            << "the deleted meeting is back";
        EXPECT_TRUE(unfinished.empty());
    }
}

// A writer of another process (a disk helper whose rename a stalling disk holds) still holds its
// temporary copy of a meeting, its title and transcript, when the person deletes it: the delete takes
// that copy too, which the next start's sweep leaves alone as long as its writer lives, and whose
// rename would bring the meeting back.
TEST_F(StorageFixture, ADeleteTakesTheTemporaryCopyALivingWriterHolds)
{
    Meeting m = testsupport::fullMeeting();
    ASSERT_TRUE(storage.save(m));
    const fs::path file = meetings() / (m.id.uuidString() + ".json");
    int ready[2];
    int done[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(done), 0);
    const pid_t writer = ::fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
        std::string pattern = platform::tempfiles::temporaryTemplate(file);
        const int fd = platform::tempfiles::createHeldTemporary(pattern);
        const std::string copy = MeetingJson::encode(m);
        const bool written = fd >= 0 && ::write(fd, copy.data(), copy.size()) == ssize_t(copy.size());
        const char said = written ? 1 : 0;
        [[maybe_unused]] const ssize_t told = ::write(ready[1], &said, 1);
        char byte = 0;
        [[maybe_unused]] const ssize_t heard = ::read(done[0], &byte, 1);
        ::_exit(0);
    }
    ::close(ready[1]);
    ::close(done[0]);
    char said = 0;
    ASSERT_EQ(::read(ready[0], &said, 1), 1);
    ASSERT_EQ(said, 1);
    const auto temporaries = [&] {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(meetings()))
            if (entry.path().filename().string().find(".parlora-tmp-") != std::string::npos) names.push_back(entry.path().filename());
        return names;
    };
    ASSERT_EQ(temporaries().size(), 1U);

    EXPECT_FALSE(storage.deleteMeeting(m));
    // The next start, while that writer still lives.
    const MeetingStorage next{root.path(), [this] { return now; }};
    EXPECT_TRUE(temporaries().empty()) << "the copy of the deleted meeting stays";
    EXPECT_TRUE(next.loadAll().empty());
    [[maybe_unused]] const ssize_t told = ::write(done[1], "x", 1);
    ::close(done[1]);
    ::close(ready[0]);
    int status = 0;
    ::waitpid(writer, &status, 0);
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

// Why a meeting's audio folder or document could not be written is handed on as the system's reason,
// so the screen can say it: a folder on a read-only disk, a document on a full disk. A meeting that
// cannot be encoded has no system reason.
TEST_F(StorageFixture, AFolderOrDocumentTheDiskRefusesIsReportedWithTheSystemsReason)
{
    const Uuid id = Uuid::random();
    std::error_code error;
    EXPECT_EQ(storage.audioDirectory(id, error), root / "Parlora" / "Audio" / id.uuidString());
    EXPECT_FALSE(error) << error.message();
    EXPECT_TRUE(fs::is_directory(root / "Parlora" / "Audio" / id.uuidString()));

    Meeting m = testsupport::fullMeeting();
    m.duration = NAN;
    error = std::make_error_code(std::errc::io_error);
    EXPECT_FALSE(storage.save(m, &error));
    EXPECT_FALSE(error) << "an encoding failure has no system reason: " << error.message();
    m.duration = 1;

    {
        testsupport::ReadOnlyFolder audio(root / "Parlora" / "Audio");
        if (!audio.available()) SKIP_UNLESS_CI(audio.reason());
        const Uuid refused = Uuid::random();
        storage.audioDirectory(refused, error);
        EXPECT_EQ(error, audio.readOnlyDisk() ? std::errc::read_only_file_system : std::errc::permission_denied);
        EXPECT_FALSE(fs::exists(root / "Parlora" / "Audio" / refused.uuidString()));
    }
    testsupport::SmallDisk disk(meetings(), 64 * 1024);
    if (!disk.available()) SKIP_UNLESS_CI(disk.reason());
    disk.fill("filler");
    EXPECT_FALSE(storage.save(m, &error));
    EXPECT_EQ(error, std::errc::no_space_on_device);
    EXPECT_FALSE(fs::exists(meetings() / (m.id.uuidString() + ".json")));
    EXPECT_EQ(std::distance(fs::directory_iterator(meetings()), fs::directory_iterator{}), 1) << "a temporary stayed";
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

// What a delete that a cut or the quit stopped left behind, and the next start: the meeting is never
// listed while its mark is there, the start's purge finishes the delete, and nothing of it stays.
TEST_F(StorageFixture, AMarkedDeleteIsLeftOutOfTheListAndTheNextPurgeFinishesIt)
{
    const struct Case {
        const char* name;
        bool document, audio;
        const char* documentName; // empty: <ID>.json
    } cases[] = {
        {"the mark, the document and the audio", true, true, ""},
        {"the mark and the document", true, false, ""},
        {"the mark alone", false, false, ""},
        {"a document under another name", true, true, "Sicherung.json"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Meeting kept = meetingAged(std::chrono::hours(1), "Bleibt");
        ASSERT_TRUE(storage.save(kept));
        writeFile(storage.audioDirectory(kept.id) / "mic.wav", "RIFF");
        const Meeting gone = meetingAged(std::chrono::hours(2), "Gelöscht");
        const fs::path document = meetings() / (*c.documentName ? std::string(c.documentName) : gone.id.uuidString() + ".json");
        if (c.document) writeFile(document, MeetingJson::encode(gone));
        if (c.audio) writeFile(storage.audioDirectory(gone.id) / "system.wav", "RIFF");
        writeFile(meetings() / (gone.id.uuidString() + ".deleting"), "");

        std::vector<MeetingStorage::UnfinishedDelete> unfinished;
        std::vector<fs::path> duplicates;
        const std::vector<Meeting> listed = storage.loadAll(&duplicates, &unfinished);
        ASSERT_EQ(listed.size(), 1U);
        EXPECT_EQ(listed[0].id, kept.id);
        EXPECT_TRUE(duplicates.empty());
        EXPECT_EQ(unfinished, (std::vector<MeetingStorage::UnfinishedDelete>{{gone.id, c.document ? "Gelöscht" : ""}}));

        std::error_code unsynced;
        EXPECT_EQ(storage.purgeMeetings(0, &unsynced), 1) << "a limit of none still finishes what was deleted";
        EXPECT_FALSE(unsynced) << unsynced.message();
        EXPECT_FALSE(fs::exists(document));
        EXPECT_FALSE(fs::exists(storage.audioDirectoryPath(gone.id)));
        EXPECT_FALSE(fs::exists(meetings() / (gone.id.uuidString() + ".deleting")));
        unfinished.clear();
        ASSERT_EQ(storage.loadAll(nullptr, &unfinished).size(), 1U);
        EXPECT_TRUE(unfinished.empty());
        EXPECT_TRUE(fs::exists(storage.audioDirectoryPath(kept.id) / "mic.wav"));
        storage.deleteMeeting(kept.id);
    }
}

// The writer asks before each sync whether to make it (the quit says no): asked once for each of
// the four, the removals are made all the same, and where one was left out the mark stays for the
// next start, which has nothing left to do but take it away.
TEST_F(StorageFixture, ADeleteAsksBeforeEachSyncAndOneWithoutSyncsLeavesItsMarkForTheNextStart)
{
    for (const int syncsAllowed : {4, 3, 1, 0}) {
        SCOPED_TRACE(syncsAllowed);
        const Meeting meeting = meetingAged(std::chrono::hours(1), "Weg");
        ASSERT_TRUE(storage.save(meeting));
        writeFile(storage.audioDirectory(meeting.id) / "mic.wav", "RIFF");
        int asked = 0;
        const std::error_code error = storage.deleteMeeting(meeting.id, [&] { return asked++ < syncsAllowed; });
        EXPECT_FALSE(error) << error.message();
        EXPECT_EQ(asked, 4) << "the mark's, the tracks', the audio's and the document's";
        EXPECT_FALSE(fs::exists(storage.meetingFile(meeting.id)));
        EXPECT_FALSE(fs::exists(storage.audioDirectoryPath(meeting.id)));
        const fs::path mark = meetings() / (meeting.id.uuidString() + ".deleting");
        EXPECT_EQ(fs::exists(mark), syncsAllowed < 4);
        std::vector<MeetingStorage::UnfinishedDelete> unfinished;
        EXPECT_TRUE(storage.loadAll(nullptr, &unfinished).empty());
        EXPECT_EQ(unfinished.size(), syncsAllowed < 4 ? 1U : 0U);
        EXPECT_EQ(storage.purgeMeetings(0), syncsAllowed < 4 ? 1 : 0);
        EXPECT_FALSE(fs::exists(mark));
    }
}

// A file that appears in the audio folder while the delete runs (a recorder still closing its
// track): the delete does not reach the disk and says why, the meeting keeps its document and its
// mark, so it is not listed again and is finished later, by a retry or the next start. The meeting
// deleted beside it in the same purge is gone.
TEST_F(StorageFixture, AMeetingWhoseAudioStaysKeepsItsDocumentAndMarkAndIsFinishedLater)
{
    const Meeting busy = meetingAged(std::chrono::hours(24 * 3), "Noch offen");
    const Meeting other = meetingAged(std::chrono::hours(24 * 4), "Alt");
    for (const Meeting& m : {busy, other}) {
        ASSERT_TRUE(storage.save(m));
        writeFile(storage.audioDirectory(m.id) / "mic.wav", "RIFF");
    }
    storage.onDeleteStep([&](MeetingStorage::DeleteStep step) {
        if (step == MeetingStorage::DeleteStep::tracksSynced && fs::exists(storage.audioDirectoryPath(busy.id)))
            writeFile(storage.audioDirectoryPath(busy.id) / "system.wav", "RIFF");
    });
    for (const bool purge : {false, true}) {
        SCOPED_TRACE(purge ? "in a purge" : "alone");
        std::error_code error;
        if (purge) {
            EXPECT_EQ(storage.purgeMeetings(2, &error), 1);
        } else {
            error = storage.deleteMeeting(busy.id);
        }
        EXPECT_EQ(error, std::errc::directory_not_empty) << error.message();
        EXPECT_TRUE(fs::exists(storage.meetingFile(busy.id)));
        EXPECT_TRUE(fs::exists(meetings() / (busy.id.uuidString() + ".deleting")));
        std::vector<MeetingStorage::UnfinishedDelete> unfinished;
        const std::vector<Meeting> listed = storage.loadAll(nullptr, &unfinished);
        EXPECT_TRUE(std::none_of(listed.begin(), listed.end(), [&](const Meeting& m) { return m.id == busy.id; }));
        EXPECT_EQ(unfinished, (std::vector<MeetingStorage::UnfinishedDelete>{{busy.id, "Noch offen"}}));
        if (purge) {
            EXPECT_TRUE(listed.empty());
            EXPECT_FALSE(fs::exists(storage.audioDirectoryPath(other.id)));
            EXPECT_FALSE(fs::exists(meetings() / (other.id.uuidString() + ".deleting")));
        }
    }
    storage.onDeleteStep({});
    EXPECT_EQ(storage.purgeMeetings(0), 1);
    EXPECT_TRUE(std::distance(fs::directory_iterator(meetings()), fs::directory_iterator{}) == 0);
    EXPECT_FALSE(fs::exists(storage.audioDirectoryPath(busy.id)));
}

// A step at a time: one for the marks, one for each meeting's audio folder, one for the audio's
// sync, one for the documents and one for the marks' removal, so a writer can run other work
// between them; the meetings are gone once the last has run.
TEST_F(StorageFixture, ADeletionOfSeveralMeetingsRunsAStepAtATime)
{
    std::vector<Uuid> ids;
    for (const char* title : {"a", "b", "c"}) {
        const Meeting m = meetingAged(std::chrono::hours(1), title);
        ASSERT_TRUE(storage.save(m));
        writeFile(storage.audioDirectory(m.id) / "mic.wav", "RIFF");
        ids.push_back(m.id);
    }
    std::vector<MeetingStorage::DeleteStep> reached;
    storage.onDeleteStep([&](MeetingStorage::DeleteStep step) { reached.push_back(step); });
    MeetingStorage::Deletion deletion(ids);
    int steps = 0;
    while (!deletion.finished()) {
        const std::size_t before = reached.size();
        storage.runDeleteStep(deletion);
        ++steps;
        EXPECT_GT(reached.size(), before) << "step " << steps << " did nothing";
        if (steps == 1) {
            EXPECT_EQ(storage.loadAll().size(), 0U) << "marked: none of them is listed any more";
        }
    }
    EXPECT_EQ(steps, 3 + 4);
    EXPECT_TRUE(deletion.failures().empty());
    using Step = MeetingStorage::DeleteStep;
    EXPECT_EQ(std::count(reached.begin(), reached.end(), Step::tracksSynced), 3);
    EXPECT_EQ(std::count(reached.begin(), reached.end(), Step::audioFolderSynced), 1) << "the audio synced once";
    EXPECT_EQ(std::count(reached.begin(), reached.end(), Step::meetingFileSynced), 1);
    EXPECT_EQ(reached.back(), Step::markRemoved);
    EXPECT_EQ(std::distance(fs::directory_iterator(meetings()), fs::directory_iterator{}), 0);
    storage.onDeleteStep({});
}

// The disk refuses the delete (remounted read-only after an error): nothing of the meeting goes,
// and the reason is the system's.
TEST_F(StorageFixture, ADeleteAReadOnlyDiskRefusesLeavesTheMeetingWhole)
{
    testsupport::SmallDisk disk(root / "Parlora", 1024 * 1024);
    if (!disk.available()) SKIP_UNLESS_CI(disk.reason());
    const Meeting meeting = meetingAged(std::chrono::hours(1), "Bleibt ganz");
    ASSERT_TRUE(storage.save(meeting));
    writeFile(storage.audioDirectory(meeting.id) / "mic.wav", "RIFF");
    ASSERT_TRUE(disk.remountReadOnly());
    EXPECT_EQ(storage.deleteMeeting(meeting.id), std::errc::read_only_file_system);
    std::vector<MeetingStorage::UnfinishedDelete> unfinished;
    ASSERT_EQ(storage.loadAll(nullptr, &unfinished).size(), 1U);
    EXPECT_TRUE(unfinished.empty());
    EXPECT_TRUE(fs::exists(storage.audioDirectoryPath(meeting.id) / "mic.wav"));
}

// "Meetings" takes no mark (immutable, or on a disk turned read-only): the delete is refused, and its
// intent is kept in the settings' folder, so that every later start leaves the meeting out and tries to
// finish its delete until the folder takes it; then nothing of it is left, the intent neither, and the
// meeting beside it is whole.
TEST_F(StorageFixture, ADeleteWhoseMarkTheFolderRefusesIsKeptElsewhereAndFinishedByALaterStart)
{
    const fs::path intents = root / "config" / "pending-deletes.json";
    const auto start = [&] {
        auto next = std::make_unique<MeetingStorage>(root.path(), [this] { return now; });
        next->keepDeleteIntentsIn(intents);
        return next;
    };
    for (const bool immutable : {true, false}) {
        SCOPED_TRACE(immutable ? "immutable" : "read-only");
        fs::remove_all(root / "Parlora");
        // The data on a disk of its own, which turns read-only while the settings' folder stays writable.
        std::optional<testsupport::SmallDisk> disk;
        if (!immutable) {
            disk.emplace(root / "Parlora", 1024 * 1024);
            if (!disk->available()) SKIP_UNLESS_CI(disk->reason());
        }
        const std::unique_ptr<MeetingStorage> first = start();
        const Meeting kept = meetingAged(std::chrono::hours(1), "Bleibt");
        const Meeting gone = meetingAged(std::chrono::hours(2), "Gelöscht");
        for (const Meeting& m : {kept, gone}) {
            ASSERT_TRUE(first->save(m));
            writeFile(first->audioDirectory(m.id) / "mic.wav", "RIFF");
        }
        std::optional<testsupport::ImmutableFile> frozen;
        if (immutable) {
            frozen.emplace(meetings());
            if (!frozen->available()) SKIP_UNLESS_CI(frozen->reason());
        } else {
            ASSERT_TRUE(disk->remountReadOnly());
        }
        const std::error_code refused = first->deleteMeeting(gone.id);
        EXPECT_EQ(refused, immutable ? std::errc::operation_not_permitted : std::errc::read_only_file_system);
        EXPECT_TRUE(fs::exists(intents));

        // The next start, the folder still refusing: the meeting stays out, and its delete is refused again.
        {
            const std::unique_ptr<MeetingStorage> next = start();
            std::vector<MeetingStorage::UnfinishedDelete> unfinished;
            const std::vector<Meeting> listed = next->loadAll(nullptr, &unfinished);
            ASSERT_EQ(listed.size(), 1U) << "the deleted meeting is back";
            EXPECT_EQ(listed[0].id, kept.id);
            EXPECT_EQ(unfinished, (std::vector<MeetingStorage::UnfinishedDelete>{{gone.id, "Gelöscht"}}));
            std::error_code again;
            EXPECT_EQ(next->purgeMeetings(0, &again), 0);
            EXPECT_TRUE(again);
            EXPECT_TRUE(fs::exists(intents));
        }

        frozen.reset();
        if (disk) {
            ASSERT_EQ(::mount(nullptr, (root / "Parlora").c_str(), nullptr, MS_REMOUNT | MS_NOSUID | MS_NODEV, nullptr), 0)
                << std::strerror(errno);
        }
        const std::unique_ptr<MeetingStorage> later = start();
        std::vector<MeetingStorage::UnfinishedDelete> unfinished;
        ASSERT_EQ(later->loadAll(nullptr, &unfinished).size(), 1U) << "the deleted meeting is back";
        EXPECT_EQ(unfinished.size(), 1U);
        std::error_code unsynced;
        EXPECT_EQ(later->purgeMeetings(0, &unsynced), 1);
        EXPECT_FALSE(unsynced) << unsynced.message();
        EXPECT_FALSE(fs::exists(intents)) << "the intent outlives its delete";
        EXPECT_FALSE(fs::exists(later->meetingFile(gone.id)));
        EXPECT_FALSE(fs::exists(later->audioDirectoryPath(gone.id)));
        EXPECT_FALSE(fs::exists(meetings() / (gone.id.uuidString() + ".deleting")));
        unfinished.clear();
        const std::vector<Meeting> listed = later->loadAll(nullptr, &unfinished);
        ASSERT_EQ(listed.size(), 1U);
        EXPECT_EQ(listed[0].id, kept.id);
        EXPECT_TRUE(unfinished.empty());
        EXPECT_TRUE(fs::exists(later->audioDirectoryPath(kept.id) / "mic.wav"));
    }
}

// A kept delete that is not a meeting's id (a number, an object: a hand's edit, a bad disk) is
// skipped alone: the deletes after it still keep their meetings out of the list, the next purge
// finishes them, and the file it leaves holds no bad entry.
TEST_F(StorageFixture, AnEntryOfTheKeptDeletesThatNamesNoMeetingCostsOnlyItself)
{
    const fs::path intents = root / "config" / "pending-deletes.json";
    storage.keepDeleteIntentsIn(intents);
    const Meeting kept = meetingAged(std::chrono::hours(1), "Bleibt");
    const Meeting first = meetingAged(std::chrono::hours(2), "Gelöscht 1");
    const Meeting second = meetingAged(std::chrono::hours(3), "Gelöscht 2");
    for (const Meeting& m : {kept, first, second})
        ASSERT_TRUE(storage.save(m));
    const struct Case {
        const char* name;
        nlohmann::json deletes;
    } cases[] = {
        {"a number first", {5, first.id.uuidString(), second.id.uuidString()}},
        {"an object and null between", {first.id.uuidString(), {{"id", 1}}, nullptr, second.id.uuidString()}},
        {"a list and a word that is no id", {nlohmann::json::array({first.id.uuidString()}), "kein Meeting", first.id.uuidString(), second.id.uuidString()}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(intents, nlohmann::json{{"deletes", c.deletes}}.dump());
        std::vector<MeetingStorage::UnfinishedDelete> unfinished;
        const std::vector<Meeting> listed = storage.loadAll(nullptr, &unfinished);
        ASSERT_EQ(listed.size(), 1U) << "a deleted meeting is back";
        EXPECT_EQ(listed[0].id, kept.id);
        EXPECT_EQ(unfinished.size(), 2U);
    }
    EXPECT_EQ(storage.purgeMeetings(0), 2);
    EXPECT_FALSE(fs::exists(intents)) << readWholeFile(intents).value_or("");
    EXPECT_FALSE(fs::exists(storage.meetingFile(first.id)));
    EXPECT_FALSE(fs::exists(storage.meetingFile(second.id)));
    EXPECT_EQ(storage.loadAll().size(), 1U);
}

// An entry of the kept deletes nested 200,000 deep (400 KB of brackets: a hand's edit, a bad disk)
// ahead of a meeting's id. Written out in the log line that skips it, it ended every start with a
// crash (nlohmann writes a value out by a recursion per level); at 30,000 levels its 60 KB went to the
// log three times a start. It is skipped as any entry that names no meeting is, in a line that says its
// kind and size, and the meeting named after it stays out of the list and is deleted by the purge.
TEST_F(StorageFixture, AKeptDeleteNested200000DeepCostsOnlyItselfAndIsLoggedByItsSize)
{
    const fs::path intents = root / "config" / "pending-deletes.json";
    storage.keepDeleteIntentsIn(intents);
    const Meeting kept = meetingAged(std::chrono::hours(1), "Bleibt");
    const Meeting gone = meetingAged(std::chrono::hours(2), "Gelöscht");
    for (const Meeting& m : {kept, gone}) {
        ASSERT_TRUE(storage.save(m));
        writeFile(storage.audioDirectory(m.id) / "mic.wav", "RIFF");
    }
    constexpr std::size_t levels = 200'000;
    const std::string deep = std::string(levels, '[') + std::string(levels, ']');
    writeFile(intents, R"({"deletes": [)" + deep + R"(, ")" + gone.id.uuidString() + R"("]})");

    // The start: the list leaves the meeting out and names its delete as unfinished; the purge finishes it.
    std::vector<MeetingStorage::UnfinishedDelete> unfinished;
    const std::vector<Meeting> listed = storage.loadAll(nullptr, &unfinished);
    ASSERT_EQ(listed.size(), 1U) << "the deleted meeting is back";
    EXPECT_EQ(listed[0].id, kept.id);
    EXPECT_EQ(unfinished, (std::vector<MeetingStorage::UnfinishedDelete>{{gone.id, "Gelöscht"}}));
    std::error_code unsynced;
    EXPECT_EQ(storage.purgeMeetings(0, &unsynced), 1);
    EXPECT_FALSE(unsynced) << unsynced.message();
    EXPECT_FALSE(fs::exists(storage.meetingFile(gone.id)));
    EXPECT_FALSE(fs::exists(storage.audioDirectoryPath(gone.id)));
    EXPECT_TRUE(fs::exists(storage.audioDirectoryPath(kept.id) / "mic.wav"));
    EXPECT_FALSE(fs::exists(intents)) << "the intent outlives its delete";
    EXPECT_EQ(storage.loadAll().size(), 1U);

    // Every line that skipped it says the entry by its kind and size, none by its text.
    const std::string skipped = "an entry of " + intents.string() + " names no meeting and is skipped (array, "
                                + std::to_string(2 * levels) + " bytes)";
    std::size_t said = 0;
    for (const std::string& message : log.messages()) {
        EXPECT_LT(message.size(), 1000U) << message.substr(0, 200);
        if (message.find(skipped) != std::string::npos)
            ++said;
    }
    EXPECT_GE(said, 1U) << skipped;
}

namespace {

std::vector<std::string> hiddenFiles(const fs::path& folder)
{
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        if (entry.path().filename().string().front() == '.')
            names.push_back(entry.path().filename().string());
    return names;
}

unsigned modeOf(const fs::path& path)
{
    return static_cast<unsigned>(fs::status(path).permissions() & fs::perms::mask);
}

// Sets the umask for a scope.
struct Umask {
    explicit Umask(mode_t mask) : previous(::umask(mask)) {}
    ~Umask() { ::umask(previous); }
    mode_t previous;
};

} // namespace

// Writers killed between creating their temporary file and renaming it leave it behind; the next
// store that opens removes what dead writers left, and every kill leaves a whole document.
TEST_F(StorageFixture, TemporariesOfKilledSavesAreRemovedWhenTheStoreOpens)
{
    Meeting m = testsupport::fullMeeting();
    ASSERT_TRUE(storage.save(m));
    const int killed = testsupport::killWhileWriting(40, [&] {
        m.title += "x";
        // The child is killed at a random instant: the outcome of the write is what the loop looks at.
        [[maybe_unused]] const bool saved = storage.save(m);
    });
    ASSERT_GT(killed, 30);
    ASSERT_TRUE(testsupport::waitUntilNoWriterHolds(meetings()));
    const auto left = hiddenFiles(meetings());
    for (const auto& name : left)
        EXPECT_NE(name.find(".parlora-tmp-"), std::string::npos) << name << " does not say whose it is";

    MeetingStorage reopened(root.path(), [this] { return now; });
    EXPECT_TRUE(hiddenFiles(meetings()).empty()) << left.size() << " temporaries were there before";
    const auto loaded = reopened.loadAll();
    ASSERT_EQ(loaded.size(), 1U);
    EXPECT_EQ(loaded[0].id, m.id);
}

// A temporary whose writer still runs (here: this process, writing now) is never taken away from it.
TEST_F(StorageFixture, TemporariesOfLiveWritersStay)
{
    storage.loadAll();
    const fs::path mine = meetings() / (".a.json.parlora-tmp-" + std::to_string(::getpid()) + "-Ab12Cd");
    const fs::path initsOwn = meetings() / ".b.json.parlora-tmp-1-Ab12Cd"; // pid 1 runs for as long as the system
    writeFile(mine, "{");
    writeFile(initsOwn, "{");
    MeetingStorage reopened(root.path(), [this] { return now; });
    EXPECT_TRUE(fs::exists(mine));
    EXPECT_TRUE(fs::exists(initsOwn));
}

// A FIFO named like a meeting would make a blocking open wait for a writer that never comes.
TEST_F(StorageFixture, FifoAmongTheMeetingsIsSkippedWithoutWaiting)
{
    ASSERT_TRUE(storage.save(testsupport::fullMeeting()));
    const fs::path fifo = meetings() / "pipe.json";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto loading = std::async(std::launch::async, [&] { return storage.loadAll().size(); });
    if (loading.wait_for(std::chrono::seconds(3)) != std::future_status::ready) {
        // Let the stuck reader go so the test can end.
        const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        if (writer >= 0)
            ::close(writer);
        loading.wait();
        FAIL() << "loadAll waited on the FIFO";
    }
    EXPECT_EQ(loading.get(), 1U);
    EXPECT_TRUE(fs::exists(fifo)) << "skipped entries stay where they are";
}

// Meetings are private conversations: whatever the umask, the data folder is closed to others and
// the files are readable by their owner alone; a folder left open by an earlier version is closed.
TEST_F(StorageFixture, FoldersAndFilesArePrivateWhateverTheUmask)
{
    Umask permissive(0);
    const Meeting m = testsupport::fullMeeting();
    ASSERT_TRUE(storage.save(m));
    const fs::path audio = storage.audioDirectory(m.id);
    EXPECT_EQ(modeOf(root / "Parlora"), 0700U);
    EXPECT_EQ(modeOf(meetings()), 0700U);
    EXPECT_EQ(modeOf(audio), 0700U);
    EXPECT_EQ(modeOf(root / "Parlora" / "Audio"), 0700U);
    EXPECT_EQ(modeOf(meetings() / (m.id.uuidString() + ".json")), 0600U);

    fs::permissions(root / "Parlora", fs::perms(0755));
    MeetingStorage atStart(root.path(), [this] { return now; });
    EXPECT_EQ(modeOf(root / "Parlora"), 0700U);
}

// What is written reads back: a date the reader cannot take is refused on writing, naming the field.
TEST_F(StorageFixture, DatesAreWrittenOnlyWhenTheyReadBack)
{
    struct Case {
        const char* what;
        std::function<void(Meeting&)> set;
        bool saved;
        const char* field;
    };
    // The clock's own range ends at 2262-04-11T23:47:16.854775807Z and begins at 1677-09-21T00:12:43.145224192Z;
    // a file holds the whole seconds inside it.
    const Date late = testsupport::at(2262, 4, 11, 23, 47, 16);
    const Date early = testsupport::at(1677, 9, 21, 0, 12, 44);
    const Case cases[] = {
        {"meeting on the clock's last whole second", [](Meeting& m) { m.date = testsupport::at(2262, 4, 11, 23, 47, 15); }, true, ""},
        {"meeting on the clock's first whole second", [](Meeting& m) { m.date = testsupport::at(1677, 9, 21, 0, 12, 45); }, true, ""},
        {"meeting in 2256", [](Meeting& m) { m.date = testsupport::at(2256, 1, 1, 0, 0); }, true, ""},
        {"meeting in 1680", [](Meeting& m) { m.date = testsupport::at(1680, 1, 1, 0, 0); }, true, ""},
        {"a second later", [&](Meeting& m) { m.date = late; }, false, "date"},
        {"a second earlier", [&](Meeting& m) { m.date = early; }, false, "date"},
        {"summary a second later", [&](Meeting& m) { m.summary->generatedAt = late; }, false, "summary generatedAt"},
        {"due date a second later", [&](Meeting& m) { m.summary->actionItems.at(0).dueDate = late; }, false, "action item dueDate"},
        {"chat a second later", [&](Meeting& m) { m.chatMessages.at(0).timestamp = late; }, false, "chat message timestamp"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        log.clear();
        fs::remove_all(meetings());
        Meeting m = testsupport::fullMeeting();
        c.set(m);
        EXPECT_EQ(storage.save(m), c.saved);
        const auto loaded = storage.loadAll();
        if (c.saved) {
            ASSERT_EQ(loaded.size(), 1U);
            EXPECT_EQ(loaded[0], m);
        } else {
            EXPECT_TRUE(loaded.empty());
            EXPECT_FALSE(fs::exists(meetings() / (m.id.uuidString() + ".json")));
            EXPECT_TRUE(log.contains(std::string(c.field) + " lies outside")) << c.field;
        }
    }
}

// A document nested far deeper than any meeting is refused like any other broken file.
TEST_F(StorageFixture, DeeplyNestedDocumentIsSkipped)
{
    ASSERT_TRUE(storage.save(testsupport::fullMeeting()));
    writeFile(meetings() / "deep.json",
              R"({"id":"6F9619FF-8B86-D011-B42D-00C04FC964FF","title":"t","date":"2025-01-01T00:00:00Z","duration":1,"x":)" +
                  std::string(100000, '[') + std::string(100000, ']') + "}");
    EXPECT_EQ(storage.loadAll().size(), 1U);
    EXPECT_TRUE(log.contains("deeper than 256"));
}
