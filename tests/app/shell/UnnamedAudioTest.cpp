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
