// A power cut in a recording's first seconds, before its meeting file reached the disk: at the next
// start its tracks are a meeting again, listed and processed; no track on the disk is left without a
// meeting. Real cuts on a loop-mounted ext4 and xfs (root).
#include <algorithm>
#include <filesystem>
#include <memory>
#include <set>

#include <QSignalSpy>
#include <gtest/gtest.h>

#include "app/services/recording/AudioCaptureService.h"
#include "app/shell/MeetingListViewModel.h"
#include "app/shell/meetings/UnnamedAudio.h"
#include "platform/audio/WavWriter.h"
#include "platform/log/LogCapture.h"
#include "tests/app/services/recording/RampRecorder.h"
#include "tests/app/shell/ShellTestSupport.h"
#include "tests/support/PowerCutDisk.h"
#include "tests/support/SkipUnlessCI.h"

using namespace shelltest;
using recordingtest::kRate;
using recordingtest::RampRecorder;

namespace {

class UnnamedAudioAfterACut : public ::testing::TestWithParam<testsupport::DiskFormat> {};

INSTANTIATE_TEST_SUITE_P(EachFileSystem, UnnamedAudioAfterACut, ::testing::ValuesIn(testsupport::kDiskFormats),
                         [](const auto& info) { return std::string(testsupport::toString(info.param)); });

// The folders UnnamedAudio looks at: the meetings' files and the recordings' tracks.
struct Folders {
    testsupport::TempDir temp;
    std::filesystem::path audio = temp.path() / "Audio";
    std::filesystem::path meetings = temp.path() / "Meetings";

    Folders() { std::filesystem::create_directories(meetings); }
    // A recording's folder for `id` holding two seconds of its microphone's track, last changed at
    // `lastChange`.
    void leaveTrack(const Uuid& id, Date lastChange) const {
        const std::filesystem::path folder = audio / id.uuidString();
        std::filesystem::create_directories(folder);
        const std::vector<float> twoSeconds(32000, 0.0f);
        platform::WavWriter::writeFile(folder / "mic.wav", twoSeconds.data(), twoSeconds.size(), 16000, 1);
        std::filesystem::last_write_time(folder / "mic.wav", std::chrono::file_clock::from_sys(lastChange));
    }
};

} // namespace

TEST_P(UnnamedAudioAfterACut, TracksWhoseMeetingFileNeverReachedTheDiskBecomeAListedMeeting) {
    testsupport::PowerCutDisk disk(GetParam());
    if (!disk.available()) SKIP_UNLESS_CI("no disk whose power can be cut: " << disk.reason());
    const Uuid id = Uuid::random();
    {
        // The capture runs as the program starts it; the meeting file is not written yet.
        MeetingStorage storage(disk.folder());
        RampRecorder* micRecorder = nullptr;
        RampRecorder* systemRecorder = nullptr;
        const auto recording = recordingtest::rampCapture(storage, micRecorder, systemRecorder);
        AudioCaptureService& capture = *recording;
        QSignalSpy synced(&capture, &AudioCaptureService::tracksSynced);
        capture.startCapture(id);
        ASSERT_TRUE(waitForEvents([&] { return micRecorder->delivered() >= kRate && systemRecorder->delivered() >= kRate; }, 10s));
        // A round of syncs that began after both tracks held audio.
        const qsizetype roundsBefore = synced.count();
        ASSERT_TRUE(waitForEvents([&] { return synced.count() >= roundsBefore + 2; }, 10s));
        ASSERT_TRUE(disk.cut()) << disk.reason();
    }
    ASSERT_TRUE(disk.comeBack()) << disk.reason();

    ShellHarness h;
    h.options.applicationSupport = disk.folder();
    h.build();
    MeetingListViewModel vm(*h.services);
    EXPECT_EQ(vm.meetingCount(), 0) << "no meeting file reached the disk";
    vm.resumeInterruptedMeetings();
    ASSERT_TRUE(waitForEvents([&] { return vm.findMeeting(id) && !vm.isBusy(id) && vm.findMeeting(id)->status != MeetingStatus::recording; }, 30s))
        << "the tracks are no meeting";
    const Meeting recovered = *h.onDisk(id);
    EXPECT_EQ(recovered.title, "Wiederhergestellte Aufnahme");
    EXPECT_NE(recovered.status, MeetingStatus::recording);
    const std::filesystem::path folder = h.services->storage().audioDirectoryPath(id);
    EXPECT_EQ(recovered.micAudioPath, (folder / "mic.wav").string());
    EXPECT_EQ(recovered.systemAudioPath, (folder / "system.wav").string());
    // Every frame the tracks hold, also a tail the cut left unwritten (the file system's zeros).
    const std::size_t frames = std::max(recordingtest::readWav(folder / "mic.wav").samples.size(),
                                        recordingtest::readWav(folder / "system.wav").samples.size());
    EXPECT_GE(frames, std::size_t(kRate));
    EXPECT_DOUBLE_EQ(recovered.duration, double(frames) / kRate);

    // Every track on the disk lies in the folder of a listed meeting.
    std::set<std::filesystem::path> owned;
    for (const Meeting& m : vm.meetings()) owned.insert(h.services->storage().audioDirectoryPath(m.id));
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder.parent_path())) {
        if (entry.is_regular_file()) {
            EXPECT_TRUE(owned.contains(entry.path().parent_path())) << entry.path() << " belongs to no meeting";
        }
    }
}

// Whose tracks a folder no meeting names holds, by when they last changed: before this run began, a
// recording that ended, dated from them; between the run's start and the look, a recording of this
// run, left to it (and the log says so, not that the folder holds no track); ahead of the clock, a
// recording made while the clock was ahead, taken up and dated no later than the run that finds it.
TEST(UnnamedAudio, AFoldersTracksAreTakenUpByWhenTheyLastChanged) {
    using namespace std::chrono_literals;
    const Folders folders;
    const Date now = std::chrono::system_clock::now();
    const Date before = now - 10min; // when this run began
    const auto dated = [](Date ended) { return std::chrono::floor<std::chrono::seconds>(ended - 2s); };
    struct Case {
        const char* name;
        Date lastChange;
        std::optional<Date> date; // none: not adopted
        std::string log;          // what the log says of the folder; empty: nothing
    };
    const Case cases[] = {
        {"a recording that ended before this run", before - 1h, dated(before - 1h), ""},
        {"a recording of this run", now - 5min, std::nullopt, "belongs to no meeting and holds tracks a recording of this run wrote: left as it is"},
        {"a recording stamped a day ahead of the clock", now + 24h, dated(before), ""},
    };
    std::map<Uuid, const Case*> byId;
    for (const Case& c : cases) {
        const Uuid id = Uuid::random();
        byId[id] = &c;
        folders.leaveTrack(id, c.lastChange);
    }

    platform::LogCapture log;
    const std::vector<Meeting> found = UnnamedAudio::find(folders.audio, folders.meetings, {}, before);
    for (const auto& [id, c] : byId) {
        SCOPED_TRACE(c->name);
        const auto meeting = std::find_if(found.begin(), found.end(), [&](const Meeting& m) { return m.id == id; });
        EXPECT_EQ(meeting != found.end(), c->date.has_value());
        if (meeting != found.end() && c->date) {
            EXPECT_EQ(meeting->date, *c->date);
            EXPECT_DOUBLE_EQ(meeting->duration, 2.0);
            EXPECT_EQ(meeting->micAudioPath, (folders.audio / id.uuidString() / "mic.wav").string());
        }
        const std::string folder = "audio folder " + (folders.audio / id.uuidString()).string() + " ";
        EXPECT_EQ(log.contains(folder + c->log), !c->log.empty()) << folder + c->log;
        EXPECT_FALSE(log.contains(folder + "belongs to no meeting and holds no track"));
    }
}

// A meeting file nested 200,000 deep (a hand's edit, a damaged disk) among those asked which folders
// they name: it is read as an unreadable one (its text still names the folder it holds the id of, which
// keeps its audio), without a crash; it stays as it is, and a folder nobody names is taken up still.
TEST(UnnamedAudio, AMeetingFileNested200000DeepIsReadAsAnUnreadableOne) {
    namespace fs = std::filesystem;
    using namespace std::chrono_literals;
    const Folders folders;
    const Date before = std::chrono::system_clock::now() - 10min;
    const Uuid named = Uuid::random();
    const Uuid unnamed = Uuid::random();
    for (const Uuid& id : {named, unnamed})
        folders.leaveTrack(id, before - 1h);
    constexpr std::size_t levels = 200'000;
    const std::string deep = R"({"id": ")" + named.uuidString() + R"(", "extra": )" + std::string(levels, '[') +
                             std::string(levels, ']') + "}";
    testsupport::writeFile(folders.meetings / "Besprechung.json", deep);

    const std::vector<Meeting> found = UnnamedAudio::find(folders.audio, folders.meetings, {}, before);
    ASSERT_EQ(found.size(), 1U) << "the folder the deep file names is taken up, or the other is not";
    EXPECT_EQ(found[0].id, unnamed);
    EXPECT_TRUE(fs::exists(folders.audio / named.uuidString() / "mic.wav"));
    EXPECT_EQ(testsupport::readFile(folders.meetings / "Besprechung.json"), deep);
}
