// A recording's tracks reach the disk while they are recorded, and all of them at the stop: tested
// with real power cuts on a loop-mounted ext4, and on a folder whose every sync takes seconds.
#include "app/services/recording/AudioCaptureService.h"

#include "app/model/MeetingStorage.h"
#include "app/services/recording/TrackWriter.h"
#include "testing/ChildProcess.h"
#include "tests/app/services/recording/RecordingTestSupport.h"
#include "tests/support/HangingFolder.h"
#include "tests/support/PowerCutDisk.h"
#include "tests/support/SkipUnlessCI.h"

#include <QSignalSpy>
#include <QTimer>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <thread>

using namespace parlora;
using namespace std::chrono_literals;
using recordingtest::readWav;
using testsupport::waitForEvents;

namespace {

constexpr std::uint64_t kRate = 16000;

// Frame n of every test recording: a ramp through all 16-bit values, so a file shows any frame that
// was lost, doubled or put out of order.
float rampValue(std::uint64_t n) { return float(std::int64_t(n % 65536) - 32768) / 32768.0f; }

// A test source in place of the sound server. It produces frames as the clock passes, and its
// delivery thread takes them through TrackWriter as SourceRecorder does. A buffer that takes long
// makes it fall behind, never lose a frame (the server's ring holds them meanwhile), so the longest
// buffer is what the capture would have been held up.
class RampRecorder final : public TrackRecorder {
public:
    ~RampRecorder() override { stop(); }

    void start(const std::filesystem::path& url, LevelHandler levelHandler, SamplesHandler samplesHandler) override {
        stop();
        writer_ = std::make_unique<TrackWriter>(url, double(kRate));
        level_ = std::move(levelHandler);
        samples_ = std::move(samplesHandler);
        delivered_ = 0;
        longestBuffer_ = 0;
        stopping_ = false;
        thread_ = std::thread([this] { deliver(); });
    }
    void stop() override {
        if (!writer_) return;
        stopping_ = true;
        thread_.join();
        writer_->finish();
        writer_.reset();
    }
    void setPaused(bool paused) override { paused_ = paused; }
    bool isPaused() const override { return paused_; }

    // Frames handed to the file so far.
    std::uint64_t delivered() const { return delivered_.load(); }
    // The longest time one buffer kept the delivery thread, in seconds.
    double longestBuffer() const { return longestBuffer_.load(); }

private:
    void deliver() {
        const auto begin = std::chrono::steady_clock::now();
        std::vector<float> buffer;
        while (!stopping_) {
            const auto due = std::uint64_t(std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count() * kRate);
            for (std::uint64_t at = delivered_; at < due && !stopping_; at = delivered_) {
                buffer.resize(std::min<std::uint64_t>(due - at, kRate / 10));
                for (std::size_t i = 0; i < buffer.size(); ++i) buffer[i] = rampValue(at + i);
                const auto started = std::chrono::steady_clock::now();
                const auto result = writer_->process(buffer);
                const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
                if (took > longestBuffer_) longestBuffer_ = took;
                delivered_ += buffer.size();
                if (result.level && level_) level_(*result.level);
                if (result.frames && samples_) samples_(result.samples);
            }
            std::this_thread::sleep_for(10ms);
        }
    }

    std::unique_ptr<TrackWriter> writer_;
    LevelHandler level_;
    SamplesHandler samples_;
    std::thread thread_;
    std::atomic<bool> stopping_{false}, paused_{false};
    std::atomic<std::uint64_t> delivered_{0};
    std::atomic<double> longestBuffer_{0};
};

// How many frames the track holds from its start as the ramp has them, in order and without a gap;
// a frame that breaks the ramp is added to the trace.
std::size_t rampFrames(const std::filesystem::path& track) {
    const auto wav = readWav(track);
    for (std::size_t i = 0; i < wav.samples.size(); ++i)
        if (wav.samples[i] != rampValue(i)) {
            ADD_FAILURE() << track.filename() << " breaks the ramp at frame " << i << " of " << wav.samples.size();
            return i;
        }
    return wav.samples.size();
}

// The capture service recording two ramp sources into a storage, as the application runs it.
struct Recording {
    explicit Recording(const std::filesystem::path& data) : storage(data) {
        auto m = std::make_unique<RampRecorder>();
        auto s = std::make_unique<RampRecorder>();
        mic = m.get();
        system = s.get();
        service = std::make_unique<AudioCaptureService>(
            AudioCaptureService::Collaborators{nullptr, std::move(m), std::move(s), &storage, {}, {}});
    }
    std::filesystem::path track(const Uuid& id, const char* name) const { return storage.audioDirectoryPath(id) / name; }

    MeetingStorage storage;
    RampRecorder* mic = nullptr;
    RampRecorder* system = nullptr;
    std::unique_ptr<AudioCaptureService> service;
};

class PowerCut : public ::testing::Test {
protected:
    void SetUp() override {
        if (!disk.available()) SKIP_UNLESS_CI("no disk whose power can be cut: " << disk.reason());
        recording = std::make_unique<Recording>(disk.folder());
    }
    // Cuts the power, lets the program end as a killed one would leave its files (closed, nothing more
    // reaching the disk), and mounts the disk again.
    void cutAndComeBack() {
        ASSERT_TRUE(disk.cut()) << disk.reason();
        recording.reset();
        ASSERT_TRUE(disk.comeBack()) << disk.reason();
    }

    testsupport::PowerCutDisk disk;
    std::unique_ptr<Recording> recording;
};

} // namespace

// Cut in the middle of a recording: each track keeps all but its last two seconds.
TEST_F(PowerCut, DuringARecordingEachTrackKeepsAllButTheLastTwoSeconds)
{
    const Uuid id = Uuid::random();
    recording->service->startCapture(id);
    ASSERT_TRUE(waitForEvents([&] { return recording->mic->delivered() >= 5 * kRate && recording->system->delivered() >= 5 * kRate; }));
    const std::uint64_t micWritten = recording->mic->delivered();
    const std::uint64_t systemWritten = recording->system->delivered();
    cutAndComeBack();

    const struct {
        const char* name;
        std::uint64_t written;
    } tracks[] = {{"mic.wav", micWritten}, {"system.wav", systemWritten}};
    for (const auto& track : tracks) {
        SCOPED_TRACE(track.name);
        const std::size_t kept = rampFrames(Recording(disk.folder()).track(id, track.name));
        EXPECT_GE(kept + 2 * kRate, track.written) << "kept " << kept << " of " << track.written << " frames";
        EXPECT_LE(kept, track.written);
    }
}

// Cut a second after the stop: the tracks keep every frame, and the meeting file has the status it
// was given last, after the tracks were on the disk.
TEST_F(PowerCut, ASecondAfterTheStopEverythingIsKept)
{
    Meeting meeting = Meeting::startingNow("Stromausfall");
    ASSERT_TRUE(recording->storage.save(meeting));
    QSignalSpy synced(recording->service.get(), &AudioCaptureService::recordingSynced);
    recording->service->startCapture(meeting.id);
    ASSERT_TRUE(waitForEvents([&] { return recording->mic->delivered() >= 3 * kRate; }));
    recording->service->stopCapture();
    const auto stopped = std::chrono::steady_clock::now();
    const std::uint64_t micWritten = recording->mic->delivered();
    const std::uint64_t systemWritten = recording->system->delivered();
    ASSERT_TRUE(waitForEvents([&] { return synced.count() == 1; }, 900ms)) << "the stop's sync is not done";
    EXPECT_EQ(synced.at(0).at(0).value<Uuid>(), meeting.id);
    // As the application goes on: the recording ended, and its processing failed at once.
    for (const MeetingStatus status : {MeetingStatus::transcribing, MeetingStatus::failed}) {
        meeting.status = status;
        ASSERT_TRUE(recording->storage.save(meeting));
    }
    std::this_thread::sleep_until(stopped + 1s);
    cutAndComeBack();

    const Recording after(disk.folder());
    EXPECT_EQ(rampFrames(after.track(meeting.id, "mic.wav")), micWritten);
    EXPECT_EQ(rampFrames(after.track(meeting.id, "system.wav")), systemWritten);
    const auto meetings = after.storage.loadAll();
    ASSERT_EQ(meetings.size(), 1u);
    EXPECT_EQ(meetings[0].status, MeetingStatus::failed);
}

// Cut as soon as the recording's folder was made and its first sync done: the folder and its two
// tracks are there afterwards.
TEST_F(PowerCut, RightAfterTheMeetingsFolderWasMadeItIsThere)
{
    QSignalSpy synced(recording->service.get(), &AudioCaptureService::tracksSynced);
    const Uuid id = Uuid::random();
    recording->service->startCapture(id);
    // Waited for no longer than the first round may take on a loaded machine: the folder must not
    // wait for the file system's own commit, seconds later.
    const bool roundDone = waitForEvents([&] { return synced.count() > 0; }, 2s);
    cutAndComeBack();

    EXPECT_TRUE(roundDone) << "no sync within two seconds of the start";
    const Recording after(disk.folder());
    EXPECT_TRUE(std::filesystem::is_directory(after.storage.audioDirectoryPath(id)));
    for (const char* name : {"mic.wav", "system.wav"}) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(std::filesystem::is_regular_file(after.track(id, name)));
        rampFrames(after.track(id, name));
    }
}

// A folder whose every sync takes three seconds (a slow USB stick, a network share): the tracks are
// synced while recording all the same, every frame is kept in order and without a gap, and the
// window's thread goes on meanwhile. The stop's sync is said once it is done.
TEST(SlowSync, EveryFrameIsKeptAndTheWindowGoesOn)
{
    testsupport::FuseHangingFolder slow(testsupport::toolPath("hung_folder"), 3s);
    if (!slow.available()) SKIP_UNLESS_CI("no FUSE test folder: " << slow.reason());
    Recording recording(slow.folder());
    QSignalSpy synced(recording.service.get(), &AudioCaptureService::recordingSynced);
    QSignalSpy levels(recording.service.get(), &AudioCaptureService::micLevelChanged);

    // The window's thread: how long it was kept from its timer at most.
    QTimer tick;
    tick.setInterval(20);
    auto last = std::chrono::steady_clock::now();
    double longestTick = 0;
    QObject::connect(&tick, &QTimer::timeout, [&] {
        const auto now = std::chrono::steady_clock::now();
        longestTick = std::max(longestTick, std::chrono::duration<double>(now - last).count());
        last = now;
    });

    const Uuid id = Uuid::random();
    recording.service->startCapture(id);
    tick.start();
    last = std::chrono::steady_clock::now();
    // Long enough for the first round (three folders, two tracks) to be done.
    ASSERT_TRUE(waitForEvents([&] { return slow.syncsDone() >= 5 && recording.mic->delivered() >= 8 * kRate; }, 30s))
        << slow.syncsDone() << " syncs done";
    const int syncsWhileRecording = slow.syncsDone();
    const auto stopping = std::chrono::steady_clock::now();
    recording.service->stopCapture();
    const double stopSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - stopping).count();
    const std::uint64_t micWritten = recording.mic->delivered();
    const std::uint64_t systemWritten = recording.system->delivered();
    const int levelsWhileRecording = int(levels.count());
    EXPECT_TRUE(synced.isEmpty()) << "the stop's sync cannot be done yet on this disk";
    ASSERT_TRUE(waitForEvents([&] { return synced.count() == 1; }, 30s));
    tick.stop();

    EXPECT_GE(syncsWhileRecording, 5) << "the folders and both tracks";
    EXPECT_GT(slow.syncsDone(), syncsWhileRecording) << "the stop synced the tracks once more";
    EXPECT_LT(longestTick, 1.0) << "the window's thread waited for the disk";
    EXPECT_LT(stopSeconds, 1.0) << "the stop waited for the disk";
    EXPECT_GT(levelsWhileRecording, 20) << "the meter went on";
    EXPECT_EQ(rampFrames(recording.track(id, "mic.wav")), micWritten);
    EXPECT_EQ(rampFrames(recording.track(id, "system.wav")), systemWritten);
    EXPECT_TRUE(recording.service->errorMessage().isEmpty());
    // Where a sync locks the file against writes (FUSE does), a buffer waits for it on the delivery
    // thread; the sound server's ring keeps the frames meanwhile. Said, for the figures.
    std::printf("longest buffer: mic %.3f s, system %.3f s; stop %.3f s; longest UI tick %.3f s\n",
                recording.mic->longestBuffer(), recording.system->longestBuffer(), stopSeconds, longestTick);
}
