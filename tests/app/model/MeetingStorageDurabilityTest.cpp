// A deleted meeting stays deleted across a power cut, and a cut in the middle of a delete is
// finished by the next start: never a meeting back without its audio, nor audio that no meeting
// names. Real cuts on a loop-mounted ext4 and xfs (root).
#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "app/model/MeetingJson.h"
#include "app/model/MeetingStorage.h"
#include "tests/support/PowerCutDisk.h"
#include "tests/support/SkipUnlessCI.h"
#include "testing/TempDir.h"
#include "ModelFixtures.h"

using namespace parlora;
namespace fs = std::filesystem;
using Step = MeetingStorage::DeleteStep;

namespace {

class DeletePowerCut : public ::testing::TestWithParam<testsupport::DiskFormat> {
protected:
    void SetUp() override {
        if (!disk.available()) SKIP_UNLESS_CI("no disk whose power can be cut: " << disk.reason());
    }

    // A stopped recording as the program leaves it: its file names both tracks, and everything is on
    // the disk.
    Meeting recorded(const MeetingStorage& storage, const char* title) {
        Meeting meeting = Meeting::startingNow(title);
        const fs::path folder = storage.audioDirectory(meeting.id);
        for (const char* name : {"mic.wav", "system.wav"}) {
            testsupport::writeFile(folder / name, std::string(256 * 1024, 'a'));
        }
        meeting.micAudioPath = (folder / "mic.wav").string();
        meeting.systemAudioPath = (folder / "system.wav").string();
        meeting.status = MeetingStatus::completed;
        EXPECT_TRUE(storage.save(meeting));
        EXPECT_TRUE(testsupport::syncFileSystemOf(folder));
        return meeting;
    }

    // The files left of the meeting's audio folder; none when the folder is gone.
    std::vector<std::string> audioLeft(const MeetingStorage& storage, const Uuid& id) const {
        std::vector<std::string> names;
        std::error_code error;
        for (fs::directory_iterator entries(storage.audioDirectoryPath(id), error), end; !error && entries != end;
             entries.increment(error))
            names.push_back(entries->path().filename().string());
        return names;
    }

    static std::optional<Meeting> listed(const MeetingStorage& storage, const Uuid& id) {
        for (const Meeting& meeting : storage.loadAll())
            if (meeting.id == id) return meeting;
        return std::nullopt;
    }

    testsupport::PowerCutDisk disk{GetParam()};
};

} // namespace

INSTANTIATE_TEST_SUITE_P(EachFileSystem, DeletePowerCut, ::testing::ValuesIn(testsupport::kDiskFormats),
                         [](const auto& info) { return std::string(testsupport::toString(info.param)); });

// Cut the moment the delete (or the purge of meetings past their days) returns: none of the deleted
// meeting's files comes back, and the meeting beside it is whole.
TEST_P(DeletePowerCut, RightAfterTheDeleteOrThePurgeNoneOfItsFilesComesBack) {
    const struct Case {
        const char* name;
        // Deletes `gone` (the older meeting) and says why not all of it reached the disk.
        std::function<std::error_code(const MeetingStorage&, const Uuid& gone)> remove;
    } cases[] = {
        {"the delete", [](const MeetingStorage& storage, const Uuid& gone) { return storage.deleteMeeting(gone); }},
        {"the purge", [](const MeetingStorage& storage, const Uuid&) {
             std::error_code error;
             EXPECT_EQ(storage.purgeMeetings(30, &error), 1);
             return error;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::PowerCutDisk fresh(GetParam());
        ASSERT_TRUE(fresh.available()) << fresh.reason();
        Uuid gone, kept;
        {
            const Date now = std::chrono::system_clock::now();
            const MeetingStorage storage(fresh.folder(), [now] { return now; });
            kept = recorded(storage, "Bleibt").id;
            Meeting old = recorded(storage, "Gelöscht");
            old.date = now - std::chrono::hours(24 * 40);
            ASSERT_TRUE(storage.save(old));
            gone = old.id;
            ASSERT_TRUE(fresh.sync());
            const std::error_code error = c.remove(storage, gone);
            EXPECT_FALSE(error) << error.message();
            ASSERT_TRUE(fresh.cut()) << fresh.reason();
        }
        ASSERT_TRUE(fresh.comeBack()) << fresh.reason();

        const MeetingStorage after(fresh.folder());
        EXPECT_FALSE(listed(after, gone)) << "the deleted meeting is back";
        EXPECT_FALSE(fs::exists(after.audioDirectoryPath(gone))) << "its audio folder is back";
        ASSERT_TRUE(listed(after, kept));
        EXPECT_EQ(audioLeft(after, kept).size(), 2u);
    }
}

// The next start as the program makes it: the meetings listed, and the deletes left unfinished
// finished by the start's purge.
struct NextStart {
    std::vector<Meeting> listed;
    std::vector<MeetingStorage::UnfinishedDelete> unfinished;
    std::error_code unsynced;
};

NextStart startOver(const MeetingStorage& storage) {
    NextStart start;
    start.listed = storage.loadAll(nullptr, &start.unfinished);
    storage.purgeMeetings(0, &start.unsynced);
    return start;
}

// Cut at each step of a delete, and of the purge of two meetings: the meeting is never listed again
// once its mark reached the disk, and the next start finishes the delete, leaving nothing of it, the
// copy a sync tool left beside its file included. Cut before that, the meeting is there whole, with
// every track, or its delete is finished the same.
TEST_P(DeletePowerCut, ACutAtAnyStepIsFinishedByTheNextStartAndTheMeetingNeverComesBackWithoutItsAudio) {
    const Step steps[] = {Step::markWritten,        Step::marked,        Step::tracksRemoved,
                          Step::tracksSynced,       Step::audioFolderRemoved, Step::audioFolderSynced,
                          Step::meetingFileRemoved, Step::meetingFileSynced,  Step::markRemoved};
    const auto name = [](Step step) {
        switch (step) {
        case Step::markWritten: return "mark written";
        case Step::marked: return "marked";
        case Step::tracksRemoved: return "tracks removed";
        case Step::tracksSynced: return "tracks synced";
        case Step::audioFolderRemoved: return "audio folder removed";
        case Step::audioFolderSynced: return "audio folder synced";
        case Step::meetingFileRemoved: return "meeting file removed";
        case Step::meetingFileSynced: return "meeting file synced";
        case Step::markRemoved: return "mark removed";
        }
        return "?";
    };
    for (const bool purge : {false, true}) {
        for (const Step cutAfter : steps) {
            SCOPED_TRACE(std::string(purge ? "the purge" : "the delete") + ", cut after: " + name(cutAfter));
            testsupport::PowerCutDisk fresh(GetParam());
            ASSERT_TRUE(fresh.available()) << fresh.reason();
            const Date now = std::chrono::system_clock::now();
            std::vector<Meeting> gone;
            Meeting kept;
            {
                MeetingStorage storage(fresh.folder(), [now] { return now; });
                kept = recorded(storage, "Bleibt");
                for (int i = 0; i < (purge ? 2 : 1); ++i) {
                    Meeting old = recorded(storage, "Gelöscht");
                    old.date = now - std::chrono::hours(24 * 40);
                    ASSERT_TRUE(storage.save(old));
                    gone.push_back(old);
                    Meeting copy = old;
                    copy.title = "Gelöscht Kopie";
                    testsupport::writeFile(storage.subdirectory("Meetings") / (old.id.uuidString() + " Kopie.json"),
                                           MeetingJson::encode(copy));
                }
                storage.loadAll(); // as the program lists them before the person deletes one
                ASSERT_TRUE(fresh.sync());
                bool cut = false;
                storage.onDeleteStep([&](Step step) {
                    if (step == cutAfter && !cut) cut = fresh.cut();
                });
                if (purge) storage.purgeMeetings(30);
                else storage.deleteMeeting(gone.front().id);
                ASSERT_TRUE(cut) << fresh.reason();
            }
            ASSERT_TRUE(fresh.comeBack()) << fresh.reason();

            const MeetingStorage after(fresh.folder(), [now] { return now; });
            const NextStart start = startOver(after);
            EXPECT_FALSE(start.unsynced) << start.unsynced.message();
            for (const Meeting& meeting : gone) {
                const auto listedAtStart = std::find_if(start.listed.begin(), start.listed.end(),
                                                        [&](const Meeting& m) { return m.id == meeting.id; });
                const bool markSurelyThere = cutAfter != Step::markWritten && cutAfter != Step::markRemoved;
                if (markSurelyThere) {
                    EXPECT_TRUE(std::find(start.unfinished.begin(), start.unfinished.end(),
                                          MeetingStorage::UnfinishedDelete{meeting.id, "Gelöscht"})
                                    != start.unfinished.end()
                                || (cutAfter >= Step::meetingFileRemoved
                                    && std::any_of(start.unfinished.begin(), start.unfinished.end(),
                                                   [&](const auto& left) { return left.id == meeting.id; })))
                        << "its mark is not found at the start";
                }
                if (listedAtStart != start.listed.end()) {
                    // Only a delete whose mark never reached the disk is undone, and then wholly.
                    EXPECT_EQ(cutAfter, Step::markWritten) << "listed again after its delete was marked";
                    EXPECT_EQ(audioLeft(after, meeting.id).size(), 2u) << "listed without all of its audio";
                    EXPECT_FALSE(after.deleteMeeting(meeting.id));
                }
                EXPECT_FALSE(listed(after, meeting.id)) << "the deleted meeting is back";
                EXPECT_FALSE(fs::exists(after.audioDirectoryPath(meeting.id))) << "its audio folder is back";
                EXPECT_FALSE(fs::exists(after.meetingFile(meeting.id)));
            }
            std::vector<std::string> meetingsFolder;
            for (const auto& entry : fs::directory_iterator(after.subdirectory("Meetings")))
                meetingsFolder.push_back(entry.path().filename().string());
            EXPECT_EQ(meetingsFolder, std::vector<std::string>{kept.id.uuidString() + ".json"}) << "a mark or a file stays";
            ASSERT_TRUE(listed(after, kept.id));
            EXPECT_EQ(audioLeft(after, kept.id).size(), 2u);
        }
    }
}
