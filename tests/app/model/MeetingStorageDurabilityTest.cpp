// A deleted meeting stays deleted across a power cut, and a cut in the middle of a delete leaves the
// whole meeting or nothing, never audio that no meeting names: real cuts on a loop-mounted ext4 and
// xfs (root).
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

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
        ::sync();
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
            ::sync();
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

// Cut between the delete's steps: afterwards the meeting is listed (naming its tracks, whether they
// are there or not, and deletable again), or it is gone with all of its audio. Where a step was
// synced before the cut, what it removed stays removed.
TEST_P(DeletePowerCut, ACutBetweenItsStepsLeavesTheMeetingOrNothingNeverAudioAlone) {
    const struct Case {
        const char* name;
        Step cutAfter;
        bool tracksSurelyGone; // the step that removed them was synced
        bool folderSurelyGone;
    } cases[] = {
        {"tracks removed", Step::tracksRemoved, false, false},
        {"tracks synced", Step::tracksSynced, true, false},
        {"audio folder removed", Step::audioFolderRemoved, true, false},
        {"audio folder synced", Step::audioFolderSynced, true, true},
        {"meeting file removed", Step::meetingFileRemoved, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("cut after: ") + c.name);
        testsupport::PowerCutDisk fresh(GetParam());
        ASSERT_TRUE(fresh.available()) << fresh.reason();
        Meeting meeting;
        {
            MeetingStorage storage(fresh.folder());
            meeting = recorded(storage, "Halb gelöscht");
            bool cut = false;
            storage.onDeleteStep([&](Step step) {
                if (step == c.cutAfter && !cut) cut = fresh.cut();
            });
            const std::error_code error = storage.deleteMeeting(meeting.id);
            ASSERT_TRUE(cut) << fresh.reason();
            EXPECT_TRUE(error) << "a delete whose disk went away is not on the disk";
        }
        ASSERT_TRUE(fresh.comeBack()) << fresh.reason();

        const MeetingStorage after(fresh.folder());
        const std::optional<Meeting> left = listed(after, meeting.id);
        const std::vector<std::string> audio = audioLeft(after, meeting.id);
        if (!left) {
            EXPECT_TRUE(audio.empty()) << "tracks without a meeting: " << ::testing::PrintToString(audio);
            EXPECT_FALSE(fs::exists(after.audioDirectoryPath(meeting.id))) << "an audio folder without a meeting";
            continue;
        }
        EXPECT_EQ(left->micAudioPath, meeting.micAudioPath) << "the meeting names its track, there or not";
        EXPECT_EQ(left->systemAudioPath, meeting.systemAudioPath);
        if (c.tracksSurelyGone) {
            EXPECT_TRUE(audio.empty()) << ::testing::PrintToString(audio);
        }
        if (c.folderSurelyGone) {
            EXPECT_FALSE(fs::exists(after.audioDirectoryPath(meeting.id)));
        }
        // Deleted again, it is gone.
        const std::error_code again = after.deleteMeeting(meeting.id);
        EXPECT_FALSE(again) << again.message();
        EXPECT_FALSE(listed(after, meeting.id));
        EXPECT_FALSE(fs::exists(after.audioDirectoryPath(meeting.id)));
    }
}
