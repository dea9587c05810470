#include "platform/audio/AudioCapture.h"
#include "platform/audio/AudioDevices.h"
#include "platform/audio/AudioError.h"

#include "tests/support/Polling.h"
#include "tests/support/PressTone.h"
#include "testing/PulseAudioDaemon.h"
#include "testing/TempDir.h"
#include "tests/support/SkipUnlessCI.h"

#include <gtest/gtest.h>

#include <pulse/stream.h>

#include <array>
#include <atomic>
#include <memory>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <cmath>
#include <mutex>
#include <numbers>
#include <thread>

#include <deque>
#include <set>

#include <dlfcn.h>
#include <poll.h>
#include <time.h>
#include <fcntl.h>
#include <unistd.h>

// The server's answers to a capture's timing questions, held back on request: this program's own
// definition stands in for the sound-server library's, and passes each question on to it. Holding the
// answer holds the library's thread, as a loaded machine that does not run it does.
namespace {
std::atomic<int> timingAnswersToHold{0};
std::atomic<std::chrono::milliseconds> heldTimingAnswer{std::chrono::milliseconds(1800)};
// While an answer is held, the wall clock steps this far (a time sync that corrects it).
std::atomic<std::int64_t> wallClockStepDuringHold{0};
std::atomic<std::int64_t> wallClockStep{0};
struct HeldAnswer {
    pa_stream_success_cb_t callback;
    void* userdata;
};
} // namespace

// The wall clock as this process reads it, stepped on request.
extern "C" int clock_gettime(clockid_t clock, struct timespec* time) noexcept {
    using Library = int (*)(clockid_t, struct timespec*);
    static const auto library = reinterpret_cast<Library>(dlsym(RTLD_NEXT, "clock_gettime"));
    const int result = library(clock, time);
    if (result == 0 && clock == CLOCK_REALTIME) time->tv_sec += wallClockStep.load();
    return result;
}

// The library's own thread held before it reads the server's answer to a timing question, as a loaded
// machine that does not run it then does: each question asked while holds are queued takes the next,
// and the thread that asked it (the library's, for the question a stream asks when its first samples
// come) waits that long in its next poll that would wait for the server. The library sends what it
// queued on the turn after, whose poll does not wait; by the poll that waits the question is out, and
// the server answers it while the thread is held.
namespace {
std::mutex parseHoldsMutex;
std::deque<std::chrono::milliseconds> parseHolds;
std::atomic<int> parseHoldsTaken{0};
thread_local std::optional<std::chrono::milliseconds> parseHeldBy;
} // namespace

extern "C" int poll(struct pollfd* fds, nfds_t count, int timeout) {
    using Library = int (*)(struct pollfd*, nfds_t, int);
    static const auto library = reinterpret_cast<Library>(dlsym(RTLD_NEXT, "poll"));
    if (parseHeldBy && timeout != 0) std::this_thread::sleep_for(*std::exchange(parseHeldBy, std::nullopt));
    return library(fds, count, timeout);
}

extern "C" pa_operation* pa_stream_update_timing_info(pa_stream* stream, pa_stream_success_cb_t callback, void* userdata) {
    using Library = pa_operation* (*)(pa_stream*, pa_stream_success_cb_t, void*);
    static const auto library = reinterpret_cast<Library>(dlsym(RTLD_NEXT, "pa_stream_update_timing_info"));
    if (callback) {
        std::lock_guard lock(parseHoldsMutex);
        if (!parseHolds.empty()) {
            if (parseHolds.front() > std::chrono::milliseconds(0)) parseHeldBy = parseHolds.front();
            parseHolds.pop_front();
            ++parseHoldsTaken;
        }
    }
    // The library's own updates (a player's, without a callback) go on as they are.
    int hold = callback ? timingAnswersToHold.load() : 0;
    while (hold > 0 && !timingAnswersToHold.compare_exchange_weak(hold, hold - 1)) {}
    if (hold <= 0) return library(stream, callback, userdata);
    return library(stream, [](pa_stream* answered, int success, void* held) {
        const std::unique_ptr<HeldAnswer> answer(static_cast<HeldAnswer*>(held));
        std::this_thread::sleep_for(heldTimingAnswer.load());
        wallClockStep += wallClockStepDuringHold.exchange(0);
        answer->callback(answered, success, answer->userdata);
    }, new HeldAnswer{callback, userdata});
}

// A server whose own threads have not run yet when it answers, right after it stood still: the next
// answers about a recording stream tell what its source had heard when the server stopped, stamped when
// they are given. The server stopped at `stoodStillAt` (wall clock, microseconds).
namespace {
std::atomic<int> answersFromWhereTheSourceStood{0};
std::atomic<std::int64_t> stoodStillAt{0};
std::mutex recordingStreamsMutex;
std::set<pa_stream*> recordingStreams;
} // namespace

extern "C" int pa_stream_connect_record(pa_stream* stream, const char* device, const pa_buffer_attr* attributes,
                                        pa_stream_flags_t flags) {
    using Library = int (*)(pa_stream*, const char*, const pa_buffer_attr*, pa_stream_flags_t);
    static const auto library = reinterpret_cast<Library>(dlsym(RTLD_NEXT, "pa_stream_connect_record"));
    {
        std::lock_guard lock(recordingStreamsMutex);
        recordingStreams.insert(stream);
    }
    return library(stream, device, attributes, flags);
}

extern "C" int pa_stream_disconnect(pa_stream* stream) {
    using Library = int (*)(pa_stream*);
    static const auto library = reinterpret_cast<Library>(dlsym(RTLD_NEXT, "pa_stream_disconnect"));
    {
        std::lock_guard lock(recordingStreamsMutex);
        recordingStreams.erase(stream);
    }
    return library(stream);
}

extern "C" const pa_timing_info* pa_stream_get_timing_info(pa_stream* stream) {
    using Library = const pa_timing_info* (*)(pa_stream*);
    static const auto library = reinterpret_cast<Library>(dlsym(RTLD_NEXT, "pa_stream_get_timing_info"));
    const pa_timing_info* timing = library(stream);
    int left = answersFromWhereTheSourceStood.load();
    if (!timing || left <= 0) return timing;
    {
        std::lock_guard lock(recordingStreamsMutex);
        if (!recordingStreams.contains(stream)) return timing;
    }
    while (left > 0 && !answersFromWhereTheSourceStood.compare_exchange_weak(left, left - 1)) {}
    if (left <= 0) return timing;
    thread_local pa_timing_info stood;
    stood = *timing;
    const std::int64_t stamped = std::int64_t(timing->timestamp.tv_sec) * 1000000 + timing->timestamp.tv_usec;
    const auto since = pa_usec_t(std::max<std::int64_t>(0, stamped - stoodStillAt.load()));
    stood.write_index -= std::min<std::int64_t>(stood.write_index, std::int64_t(pa_usec_to_bytes(since, pa_stream_get_sample_spec(stream))));
    return &stood;
}

namespace {

using platform::AudioCapture;
using platform::AudioError;

using testsupport::waitFor;

float rms(const std::vector<float>& samples, std::size_t from, std::size_t to) {
    double sum = 0;
    for (std::size_t i = from; i < to; ++i) sum += double(samples[i]) * samples[i];
    return float(std::sqrt(sum / double(to - from)));
}

class AudioCaptureTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!daemon.available()) SKIP_UNLESS_CI("No PulseAudio test daemon: " << daemon.reason());
    }
    testsupport::PulseAudioDaemon daemon;
};

TEST_F(AudioCaptureTest, listsSourcesButNoMonitors) {
    const auto devices = platform::listAudioInputDevices();
    std::vector<std::string> names;
    for (const auto& device : devices) names.push_back(device.name);
    EXPECT_NE(std::find(names.begin(), names.end(), "mic"), names.end());
    for (const auto& name : names) EXPECT_EQ(name.find(".monitor"), std::string::npos) << name;
}

TEST_F(AudioCaptureTest, recordsAToneInFixedFragments) {
    testsupport::SignalFeeder feeder("micfeed", [](long n) { return 0.5f * std::sin(2 * std::numbers::pi_v<float> * 440.0f * float(n) / 16000.0f); });
    std::mutex mutex;
    std::vector<float> recorded;
    std::vector<std::size_t> fragmentSizes;
    AudioCapture capture;
    capture.start({}, [&](std::span<const float> samples) {
        std::lock_guard lock(mutex);
        recorded.insert(recorded.end(), samples.begin(), samples.end());
        fragmentSizes.push_back(samples.size());
    });
    EXPECT_TRUE(capture.isRunning());
    // A second of what the stream heard, after the silence that stands for the time before its first samples.
    ASSERT_TRUE(waitFor([&] { std::lock_guard lock(mutex); return recorded.size() >= capture.leadFrames() + 16000; }));
    capture.stop();
    EXPECT_FALSE(capture.isRunning());

    std::lock_guard lock(mutex);
    for (std::size_t i = 0; i + 1 < fragmentSizes.size(); ++i) EXPECT_EQ(fragmentSizes[i], 1600u);
    EXPECT_EQ(capture.deliveredFrames(), recorded.size());
    // The last half second is steady tone: its RMS is the amplitude over root two.
    EXPECT_NEAR(rms(recorded, recorded.size() - 8000, recorded.size()), 0.5f / std::sqrt(2.0f), 0.03f);
}

TEST_F(AudioCaptureTest, opensAChosenDeviceAndRefusesAMissingOne) {
    const auto devices = platform::listAudioInputDevices();
    const auto mic = std::find_if(devices.begin(), devices.end(), [](const auto& d) { return d.name == "mic"; });
    ASSERT_NE(mic, devices.end());

    AudioCapture capture;
    std::atomic<std::size_t> frames{0};
    capture.start({.sourceIndex = mic->index}, [&](std::span<const float> samples) { frames += samples.size(); });
    EXPECT_TRUE(waitFor([&] { return frames.load() >= 3200; }));
    capture.pause();
    EXPECT_TRUE(capture.isPaused());
    capture.resume();
    EXPECT_FALSE(capture.isPaused());
    capture.stop();
    capture.stop(); // stopping twice is harmless

    try {
        capture.start({.sourceIndex = 999999}, nullptr);
        ADD_FAILURE() << "a missing device opened";
    } catch (const AudioError& error) {
        EXPECT_EQ(error.kind(), AudioError::Kind::deviceUnavailable);
    }
    EXPECT_FALSE(capture.isRunning());
}

// A recording holds the time from its start to its stop: a stop takes everything the source heard
// before it, also what the sound server has not handed over yet, and nothing it hears after (the
// marker played in the last two seconds before the press lies whole at the end of what was recorded,
// and the tone played after the press is not in it), and what the stream did not hear after it opened
// is silence. On the microphone, and on the monitor of the speakers, whose sink plays ahead of what it
// has heard.
TEST_F(AudioCaptureTest, aStopKeepsWhatWasHeardUpToItAndNothingAfter) {
    for (const char* const sink : {"micfeed", "speakers"}) {
        SCOPED_TRACE(sink);
        const auto sources = platform::listAudioInputDevices();
        std::optional<std::uint32_t> source;
        if (std::string(sink) == "speakers") {
            // The speakers' monitor: asked of the server by name, as the system audio is.
            for (const auto& line : {daemon.pactl("list short sources")}) {
                const auto at = line.find("speakers.monitor");
                ASSERT_NE(at, std::string::npos) << line;
                const auto start = line.rfind('\n', at);
                source = std::uint32_t(std::stoul(line.substr(start == std::string::npos ? 0 : start + 1)));
            }
        }
        std::mutex mutex;
        std::vector<float> recorded;
        AudioCapture capture;
        // Opened while nothing plays: an idle null sink renders seconds ahead, and its monitor hears
        // nothing of that, so the stream's first samples come a good while after it opened.
        const auto started = std::chrono::steady_clock::now();
        capture.start({.sourceIndex = source}, [&](std::span<const float> samples) {
            std::lock_guard lock(mutex);
            recorded.insert(recorded.end(), samples.begin(), samples.end());
        });
        testsupport::PressTone signal{.press = started + std::chrono::seconds(5)};
        testsupport::TimedSignalFeeder feeder(sink, signal);
        std::this_thread::sleep_until(signal.press);
        const auto pressed = std::chrono::steady_clock::now();
        const double late = std::chrono::duration<double>(pressed - signal.press).count();
        capture.stop();

        std::lock_guard lock(mutex);
        const testsupport::PressToneEnd end = testsupport::readPressToneEnd(recorded);
        EXPECT_GE(end.markerSeconds, signal.markerSeconds - 0.1) << "the marker before the press is not whole";
        EXPECT_LE(end.afterMarkerSeconds, late + 0.1) << "the recording runs on past the press";
        EXPECT_LE(end.afterToneSeconds, late + 0.1) << "what was played after the press was recorded";
        // What the stream did not hear after it opened is silence, so the recording keeps the clock's time.
        EXPECT_NEAR(double(recorded.size()) / 16000.0, std::chrono::duration<double>(pressed - started).count(), 0.2);
    }
}

// A sound server that stalls right before the stop hands over the last of what it heard only once it
// goes on: the stop waits for that, and still keeps nothing heard after the press. The server answers the
// stop's questions as soon as it goes on, before its source has caught up with the time it stood, and
// may answer a few more before its source has moved at all: those answers do not say where the press
// lies. The marker's blocks are read to 10 ms at either end, so a stop that loses the last tenth of a
// second before the press (a block of the server's) falls short of both demands.
TEST_F(AudioCaptureTest, aStopWaitsForWhatAStalledServerHeardBeforeIt) {
    const struct Case {
        const char* name;
        int answersBeforeTheSourceMoves;
    } cases[] = {{"the server as it answers", 0}, {"three answers before its source moves", 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::mutex mutex;
        std::vector<float> recorded;
        AudioCapture capture;
        const auto started = std::chrono::steady_clock::now();
        testsupport::PressTone signal{.press = started + std::chrono::seconds(5)};
        // Written a second ahead: what the sink plays while the server stands still is with it already.
        testsupport::TimedSignalFeeder feeder("micfeed", signal, std::chrono::milliseconds(1000));
        capture.start({}, [&](std::span<const float> samples) {
            std::lock_guard lock(mutex);
            recorded.insert(recorded.end(), samples.begin(), samples.end());
        });
        std::this_thread::sleep_until(signal.press - std::chrono::milliseconds(500));
        stoodStillAt = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
        answersFromWhereTheSourceStood = c.answersBeforeTheSourceMoves;
        daemon.freeze();
        std::jthread thaw([&] {
            std::this_thread::sleep_until(signal.press + std::chrono::milliseconds(300));
            daemon.thaw();
        });
        std::this_thread::sleep_until(signal.press);
        const auto pressed = std::chrono::steady_clock::now();
        const double late = std::chrono::duration<double>(pressed - signal.press).count();
        capture.stop();
        const double stopTook = std::chrono::duration<double>(std::chrono::steady_clock::now() - pressed).count();
        EXPECT_EQ(answersFromWhereTheSourceStood.exchange(0), 0) << "the stop asked the server fewer times than planned";

        std::lock_guard lock(mutex);
        const testsupport::PressToneEnd end = testsupport::readPressToneEnd(recorded);
        EXPECT_GE(end.markerSeconds, signal.markerSeconds - 0.05) << "what the server heard before the stop is lost";
        EXPECT_NEAR(double(recorded.size()) / 16000.0, std::chrono::duration<double>(pressed - started).count(), 0.05)
            << "not the time from start to stop";
        EXPECT_LE(end.afterMarkerSeconds, late + 0.1) << "the recording runs on past the press";
        EXPECT_LE(end.afterToneSeconds, late + 0.1) << "what was played after the press was recorded";
        EXPECT_LT(stopTook, std::chrono::duration<double>(AudioCapture::drainPatience).count() + 0.5);
    }
}

// A server that never goes on does not hold the stop longer than its patience.
TEST_F(AudioCaptureTest, aStopDoesNotWaitLongForAServerThatHangs) {
    AudioCapture capture;
    std::atomic<std::size_t> frames{0};
    capture.start({}, [&](std::span<const float> samples) { frames += samples.size(); });
    ASSERT_TRUE(waitFor([&] { return frames.load() >= 3200; }));
    daemon.freeze();
    const auto pressed = std::chrono::steady_clock::now();
    capture.stop();
    const auto took = std::chrono::steady_clock::now() - pressed;
    daemon.thaw();
    EXPECT_LT(took, AudioCapture::drainPatience + std::chrono::milliseconds(500));
    EXPECT_FALSE(capture.isRunning());
}

// The index of the source the server knows by `name`, from `pactl list short sources`.
std::optional<std::uint32_t> sourceIndex(const testsupport::PulseAudioDaemon& daemon, const std::string& name) {
    std::istringstream lines(daemon.pactl("list short sources"));
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string index, sourceName;
        if (fields >> index >> sourceName && sourceName == name) return std::uint32_t(std::stoul(index));
    }
    return std::nullopt;
}

// A source's samples written into a pipe source at the pace of the clock, each when it is due: the
// server hears sample n at `begin` + n / 16000 s, so a signal that changes at a planned moment is heard
// changing then.
class PipeFeeder {
public:
    using Clock = std::chrono::steady_clock;
    PipeFeeder(const std::filesystem::path& pipe, std::function<float(Clock::time_point)> sample) {
        fd_ = ::open(pipe.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd_ < 0) return;
        thread_ = std::jthread([this, sample = std::move(sample)](std::stop_token stop) {
            const auto begin = Clock::now();
            std::uint64_t written = 0;
            std::vector<float> block;
            while (!stop.stop_requested()) {
                const auto due = std::uint64_t(std::chrono::duration<double>(Clock::now() - begin).count() * 16000);
                block.clear();
                for (; written + block.size() < due;)
                    block.push_back(sample(begin + std::chrono::duration_cast<Clock::duration>(
                                                       std::chrono::duration<double>(double(written + block.size()) / 16000))));
                if (!block.empty() && ::write(fd_, block.data(), block.size() * sizeof(float)) < 0) return;
                written += block.size();
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
    }
    ~PipeFeeder() {
        thread_ = {};
        if (fd_ >= 0) ::close(fd_);
    }
    bool available() const { return fd_ >= 0; }

private:
    int fd_ = -1;
    std::jthread thread_;
};

// A recording keeps what the sound server stamps between its start and its stop, whatever pace the
// source hands its samples over at: a sine source hands two seconds ahead of time at once (which the
// server stamps as heard before they were handed over), a pipe source what it is fed when it comes.
// The recording is as long as the time from start to stop, and of a signal that changes at the press
// it holds what came before whole and nothing after.
TEST_F(AudioCaptureTest, aSourceThatHandsOverAheadOfTimeIsRecordedByItsServersClock) {
    testsupport::TempDir dir;
    const std::filesystem::path pipe = dir.path() / "pipe";
    const struct Case {
        const char* name;
        std::string module;
        bool changesAtThePress; // the sine source plays one tone throughout
    } cases[] = {{"a sine source", "module-sine-source source_name=sine rate=16000 frequency=300", false},
                 {"a pipe source", "module-pipe-source source_name=pipe file=" + pipe.string()
                                       + " format=float32le rate=16000 channels=1",
                  true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string module = daemon.pactl("load-module " + c.module);
        const std::string name = c.module.substr(c.module.find("source_name=") + 12,
                                                 c.module.find(' ', c.module.find("source_name=")) - c.module.find("source_name=") - 12);
        const std::optional<std::uint32_t> source = sourceIndex(daemon, name);
        ASSERT_TRUE(source) << module;
        const auto started = std::chrono::steady_clock::now();
        testsupport::PressTone signal{.press = started + std::chrono::seconds(4)};
        std::optional<PipeFeeder> feeder;
        if (c.changesAtThePress) {
            feeder.emplace(pipe, signal);
            ASSERT_TRUE(feeder->available());
        }
        std::mutex mutex;
        std::vector<float> recorded;
        AudioCapture capture;
        capture.start({.sourceIndex = source, .startedAt = started}, [&](std::span<const float> samples) {
            std::lock_guard lock(mutex);
            recorded.insert(recorded.end(), samples.begin(), samples.end());
        });
        std::this_thread::sleep_until(signal.press);
        const auto pressed = std::chrono::steady_clock::now();
        capture.stop();
        feeder.reset();
        daemon.pactl("unload-module " + module);

        std::lock_guard lock(mutex);
        EXPECT_NEAR(double(recorded.size()) / 16000.0, std::chrono::duration<double>(pressed - started).count(), 0.2)
            << "not the time from start to stop";
        if (c.changesAtThePress) {
            const double late = std::chrono::duration<double>(pressed - signal.press).count();
            const testsupport::PressToneEnd end = testsupport::readPressToneEnd(recorded);
            EXPECT_GE(end.markerSeconds, signal.markerSeconds - 0.1) << "the marker before the press is not whole";
            EXPECT_LE(end.afterToneSeconds, late + 0.1) << "what the source heard after the press was recorded";
        } else {
            EXPECT_GT(capture.skippedFrames(), 16000u) << "the server stamped the first seconds before the start";
        }
    }
}

// The server's word on where the stream began counts however late a loaded machine lets it come: the
// silence for the time before the first samples is written, and what the capture says it wrote is
// what it wrote.
TEST_F(AudioCaptureTest, aTimingAnswerThatComesLateStillPlacesTheFirstSamples) {
    testsupport::SignalFeeder feeder("micfeed", [](long n) { return 0.5f * std::sin(2 * std::numbers::pi_v<float> * 440.0f * float(n) / 16000.0f); });
    std::mutex mutex;
    std::vector<float> recorded;
    AudioCapture capture;
    // Counted from two seconds before the start, as a press whose stream took that long to open.
    const auto started = std::chrono::steady_clock::now() - std::chrono::seconds(2);
    heldTimingAnswer = std::chrono::milliseconds(1800);
    timingAnswersToHold = 1;
    capture.start({.sourceIndex = std::nullopt, .startedAt = started}, [&](std::span<const float> samples) {
        std::lock_guard lock(mutex);
        recorded.insert(recorded.end(), samples.begin(), samples.end());
    });
    std::this_thread::sleep_for(heldTimingAnswer.load() + std::chrono::seconds(1));
    const auto pressed = std::chrono::steady_clock::now();
    capture.stop();
    timingAnswersToHold = 0;

    std::lock_guard lock(mutex);
    EXPECT_NEAR(double(recorded.size()) / 16000.0, std::chrono::duration<double>(pressed - started).count(), 0.2)
        << "not the time from start to stop";
    std::size_t silent = 0;
    while (silent < recorded.size() && recorded[silent] == 0.0f) ++silent;
    EXPECT_GT(capture.leadFrames(), 2u * 16000u);
    // The tone's own zero crossings may follow the silence by a sample.
    EXPECT_NEAR(double(silent), double(capture.leadFrames()), 2.0) << "the silence said to be written is not what was written";
}

// The wall clock stepping an hour ahead (a time sync) between the server's timing and the moment the
// capture reads it moves nothing: the first samples still lie where the server heard them.
TEST_F(AudioCaptureTest, aStepOfTheWallClockDoesNotMoveTheFirstSamples) {
    testsupport::SignalFeeder feeder("micfeed", [](long n) { return 0.5f * std::sin(2 * std::numbers::pi_v<float> * 440.0f * float(n) / 16000.0f); });
    std::mutex mutex;
    std::vector<float> recorded;
    AudioCapture capture;
    const auto started = std::chrono::steady_clock::now() - std::chrono::seconds(2);
    heldTimingAnswer = std::chrono::milliseconds(300);
    wallClockStepDuringHold = 3600;
    timingAnswersToHold = 1;
    capture.start({.sourceIndex = std::nullopt, .startedAt = started}, [&](std::span<const float> samples) {
        std::lock_guard lock(mutex);
        recorded.insert(recorded.end(), samples.begin(), samples.end());
    });
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const auto pressed = std::chrono::steady_clock::now();
    capture.stop();
    timingAnswersToHold = 0;
    wallClockStepDuringHold = 0;
    wallClockStep = 0;

    std::lock_guard lock(mutex);
    EXPECT_NEAR(double(recorded.size()) / 16000.0, std::chrono::duration<double>(pressed - started).count(), 0.2)
        << "not the time from start to stop";
    // At least the two seconds before the start, as the server heard nothing of them.
    EXPECT_GT(capture.leadFrames(), 2u * 16000u) << "the silence before the first samples is not the time before them";
}

// Where a track's 1-kHz marker begins, in seconds: the first 10-ms block of the run of blocks in which
// it outweighs the 400-Hz tone before it; negative when it never does.
double markerOnset(const std::vector<float>& samples) {
    constexpr std::size_t block = testsupport::toneBlock;
    const auto amplitude = [&](std::size_t from, double hz) { return testsupport::toneAmplitude(samples, from, hz); };
    constexpr std::size_t none = ~std::size_t(0);
    std::size_t onset = none;
    for (std::size_t at = 0; at + block <= samples.size(); at += block) {
        const double marker = amplitude(at, 1000);
        if (marker <= 0.1 || marker <= amplitude(at, 400)) onset = none;
        else if (onset == none) onset = at;
    }
    return onset == none ? -1.0 : double(onset) / 16000.0;
}

// A loaded machine that lets the library's thread read the server's word on where a stream began late
// moves nothing: the first samples lie where the source heard them. A microphone (a source that hears
// as it is fed) and the system audio (the speakers' monitor) record one signal that turns to the marker
// 1.5 s after the press, each track's word read late by its own delay: in every one the marker begins
// at 1.5 s and the track holds the time from the press to the stop, so the two kinds of track agree.
// The speakers play the marker then only when neither their feeder nor the server stands still
// meanwhile: the feeder plans each block by the latency the server tells, and a stall breaks its plan
// (the stream runs dry, the sink plays silence and the rest of the signal later, where the monitor
// rightly records it, by a latency the server then misstates by up to its sink's). A round whose plan
// broke proves nothing and is run again. The tone keeps its phase from sample to sample: the feeder
// corrects its plan by a fraction of a millisecond now and then (the server tells its latency anew), and
// a tone read off the clock would step its phase there, by half a turn of the marker at half a
// millisecond, which cancels the marker in the 10-ms block around the step.
TEST_F(AudioCaptureTest, theServersWordReadLateStillPlacesTheFirstSamplesWhereTheyWereHeard) {
    testsupport::TempDir dir;
    const std::filesystem::path pipe = dir.path() / "pipe";
    const std::string module = daemon.pactl("load-module module-pipe-source source_name=pipe file=" + pipe.string()
                                            + " format=float32le rate=16000 channels=1");
    const std::optional<std::uint32_t> microphone = sourceIndex(daemon, "pipe");
    const std::optional<std::uint32_t> system = sourceIndex(daemon, "speakers.monitor");
    ASSERT_TRUE(microphone) << module;
    ASSERT_TRUE(system);

    using Clock = std::chrono::steady_clock;
    constexpr double markerAt = 1.5, stopAt = 3.5;
    std::atomic<Clock::time_point> markerFrom{Clock::time_point::max()};
    // What the speakers' feeder planned from the press to the stop: when the marker's first sample was
    // to be played, and whether the plan broke off (a block planned more than a few milliseconds from
    // where the one before ended, which a feeder or a server that stood still leaves: the sink played
    // silence meanwhile, and three quarters of a 10-ms block of it hide the marker there).
    struct Plan {
        std::mutex mutex;
        Clock::time_point pressed = Clock::time_point::max(), previous = Clock::time_point::min();
        Clock::time_point firstMarker = Clock::time_point::max();
        bool broken = false;
    } plan;
    // Each feeder plays a copy of its own, turned on sample by sample in the order it plays them, so
    // that no correction of the feeder's plan steps the tone's phase.
    auto signal = [&markerFrom, turn = 0.0](Clock::time_point at) mutable {
        turn = std::fmod(turn + (at >= markerFrom.load() ? 1000.0 : 400.0) / 16000.0, 1.0);
        return 0.4f * float(std::sin(2 * std::numbers::pi * turn));
    };
    std::optional<PipeFeeder> microphoneFeeder(std::in_place, pipe, signal);
    ASSERT_TRUE(microphoneFeeder->available());
    testsupport::TimedSignalFeeder systemFeeder("speakers", [&plan, &markerFrom, signal](Clock::time_point at) mutable {
        std::lock_guard lock(plan.mutex);
        if (at >= plan.pressed && at < plan.pressed + std::chrono::milliseconds(int(stopAt * 1000))) {
            // The stream's latency as the server tells it wavers by up to a few milliseconds between blocks.
            if (plan.previous != Clock::time_point::min()
                && (at - plan.previous > std::chrono::milliseconds(5) || plan.previous - at > std::chrono::milliseconds(5)))
                plan.broken = true;
            if (at >= markerFrom.load()) plan.firstMarker = std::min(plan.firstMarker, at);
        }
        plan.previous = at;
        return signal(at);
    });
    // Both sources heard before the press, as a desktop's are: a pipe source nobody records keeps what
    // it is fed in the pipe, and an idle sink renders seconds ahead, which its monitor never hears.
    std::array<AudioCapture, 2> before;
    std::atomic<std::size_t> framesBefore[2]{0, 0};
    for (std::size_t i = 0; i < 2; ++i)
        before[i].start({.sourceIndex = i == 0 ? microphone : system},
                        [&framesBefore, i](std::span<const float> samples) { framesBefore[i] += samples.size(); });
    ASSERT_TRUE(waitFor([&] { return framesBefore[0].load() > 0 && framesBefore[1].load() > 0; }));

    struct Track {
        const char* kind;
        std::optional<std::uint32_t> source;
        std::chrono::milliseconds held;
        std::mutex mutex;
        std::vector<float> recorded;
        AudioCapture capture;
        Clock::time_point cutAt;
    };
    using std::chrono::milliseconds;
    constexpr int rounds = 5;
    bool played = false;
    for (int round = 1; round <= rounds && !played; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::deque<Track> tracks;
        for (const auto held : {milliseconds(0), milliseconds(150), milliseconds(300), milliseconds(700)})
            for (const auto& [kind, source] : {std::pair{"microphone", microphone}, std::pair{"system audio", system}})
                tracks.emplace_back(kind, source, held);

        const Clock::time_point pressed = Clock::now();
        {
            std::lock_guard lock(plan.mutex);
            plan.pressed = pressed;
            plan.firstMarker = Clock::time_point::max();
            plan.broken = false;
        }
        markerFrom = pressed + std::chrono::milliseconds(int(markerAt * 1000));
        int asked = parseHoldsTaken.load();
        for (Track& track : tracks) {
            // One after the other, so that the hold goes to this track's question.
            {
                std::lock_guard lock(parseHoldsMutex);
                parseHolds.assign(1, track.held);
            }
            track.capture.start({.sourceIndex = track.source, .startedAt = pressed}, [&track](std::span<const float> samples) {
                std::lock_guard lock(track.mutex);
                track.recorded.insert(track.recorded.end(), samples.begin(), samples.end());
            });
            ASSERT_TRUE(waitFor([&] { return parseHoldsTaken.load() > asked; }))
                << track.kind << " never asked where its stream began";
            asked = parseHoldsTaken.load();
        }
        // Each stream heard its first samples before the marker, or the marker would begin where it did.
        ASSERT_LT(Clock::now(), markerFrom.load() - std::chrono::milliseconds(100)) << "the streams opened too late for the test";
        std::this_thread::sleep_until(pressed + std::chrono::milliseconds(int(stopAt * 1000)));
        for (Track& track : tracks) {
            track.cutAt = Clock::now();
            track.capture.cut();
        }
        for (Track& track : tracks) track.capture.stop();
        markerFrom = Clock::time_point::max();

        // Only once the feeder has planned past the stop is its plan for the round complete.
        ASSERT_TRUE(waitFor([&] {
            std::lock_guard lock(plan.mutex);
            return plan.previous >= pressed + std::chrono::milliseconds(int(stopAt * 1000));
        }));
        {
            std::lock_guard lock(plan.mutex);
            const auto planned = std::chrono::milliseconds(int(markerAt * 1000));
            played = !plan.broken && plan.firstMarker >= pressed + planned
                     && plan.firstMarker - (pressed + planned) < std::chrono::milliseconds(5);
        }
        if (!played) continue;

        double earliest = 1e9, latest = -1e9;
        for (Track& track : tracks) {
            SCOPED_TRACE(std::string(track.kind) + ", read " + std::to_string(track.held.count()) + " ms late");
            std::lock_guard lock(track.mutex);
            const double onset = markerOnset(track.recorded);
            EXPECT_NEAR(onset, markerAt, 0.03) << "the marker is not where it was heard";
            EXPECT_NEAR(double(track.recorded.size()) / 16000.0, std::chrono::duration<double>(track.cutAt - pressed).count(), 0.03)
                << "not the time from the press to the stop";
            earliest = std::min(earliest, onset);
            latest = std::max(latest, onset);
        }
        EXPECT_LE(latest - earliest, 0.03) << "the tracks do not agree on when the marker was heard";
    }
    for (AudioCapture& capture : before) capture.stop();
    microphoneFeeder.reset();
    daemon.pactl("unload-module " + module);
    EXPECT_TRUE(played) << "the speakers' feeder or the server stood still in each of " << rounds
                        << " rounds, so the marker was never played where it was planned";
}

} // namespace
