// The sound server is reached without the person's settings folder, where libpulse keeps the cookie it
// authenticates with: a share that stops answering there must not hold the start of a recording.
#include "platform/audio/AudioCapture.h"
#include "platform/audio/SoundSources.h"

#include "testing/ChildProcess.h"
#include "testing/FuseHangingFolder.h"
#include "testing/PulseAudioDaemon.h"
#include "testing/TempDir.h"
#include "tests/support/HangingFolder.h"
#include "tests/support/Polling.h"
#include "tests/support/ScopedEnvironment.h"
#include "tests/support/SkipUnlessCI.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <vector>

namespace {

using namespace std::chrono_literals;

// 0.3 s windows of what the capture delivered that hold the fed tone.
int windowsWithSound(const std::vector<float>& samples, std::size_t window) {
    int loud = 0;
    for (std::size_t at = 0; at + window <= samples.size(); at += window) {
        double sum = 0;
        for (std::size_t i = at; i < at + window; ++i) sum += double(samples[i]) * samples[i];
        if (std::sqrt(sum / double(window)) > 0.05) ++loud;
    }
    return loud;
}

// The settings folder (XDG_CONFIG_HOME) answers nothing from before the lookup on: the default source
// is found and its stream opened and heard at once, and nothing of the folder is looked at. Only a
// watchdog lets the folder go at last, so that a fault fails the test instead of hanging it.
TEST(PulseConnectionTest, TheMicrophoneIsFoundAndHeardWhileTheSettingsFolderAnswersNothing) {
    testsupport::FuseHangingFolder settings(testsupport::toolPath("hung_folder"), 0ms);
    if (!settings.available()) SKIP_UNLESS_CI(settings.reason());
    testsupport::PulseAudioDaemon daemon;
    if (!daemon.available()) SKIP_UNLESS_CI(daemon.reason());
    testsupport::SignalFeeder microphone("micfeed", [](long n) { return 0.3f * float(std::sin(n * 0.05)); });
    // The feeder is a client of the sound server too: connected before its settings folder changes.
    ASSERT_TRUE(testsupport::waitFor([&] { return microphone.framesWritten() > 1600; }));
    testsupport::ScopedEnvironment environment;
    environment.set("XDG_CONFIG_HOME", settings.folder().string());

    settings.hold();
    testsupport::LetGoAtLast watchdog(settings, 30s);
    const auto source = platform::defaultInputSource();
    ASSERT_TRUE(source.has_value());
    std::mutex mutex;
    std::vector<float> heard;
    platform::AudioCapture capture;
    platform::AudioCapture::Options options;
    options.sourceIndex = source->index;
    options.sampleRate = 16000;
    capture.start(options, [&](std::span<const float> samples) {
        std::lock_guard lock(mutex);
        heard.insert(heard.end(), samples.begin(), samples.end());
    });
    // A second of the tone, whatever came before the stream's first sample.
    const bool toneHeard = testsupport::waitFor([&] {
        std::lock_guard lock(mutex);
        return windowsWithSound(heard, 4800) >= 3 || watchdog.fired();
    }, 60s);
    capture.stop();
    EXPECT_TRUE(toneHeard);
    EXPECT_FALSE(watchdog.fired()) << "the lookup or the stream waited for the settings folder";
    EXPECT_EQ(settings.held(), 0) << "the sound server's client looked into the settings folder";
}

// A server that takes clients only with the person's own cookie (one reached over the network) refuses
// the program's own: the connection is made again with the person's, as before.
TEST(PulseConnectionTest, AServerThatWantsThePersonsCookieIsReachedWithIt) {
    testsupport::TempDir config;
    testsupport::ScopedEnvironment environment;
    // The daemon makes its cookie there, and a client that looks for the person's finds it there.
    environment.set("XDG_CONFIG_HOME", config.path().string());
    environment.set("PULSE_COOKIE", std::nullopt);
    testsupport::PulseAudioDaemon daemon;
    if (!daemon.available()) SKIP_UNLESS_CI(daemon.reason());
    const int port = testsupport::freeLoopbackPort();
    const std::string loaded =
        daemon.pactl("load-module module-native-protocol-tcp listen=127.0.0.1 port=" + std::to_string(port));
    ASSERT_NE(loaded.find_first_of("0123456789"), std::string::npos) << loaded;
    testsupport::ScopedEnvironment overNetwork; // back to the daemon's own address before the daemon goes
    overNetwork.set("PULSE_SERVER", "tcp:127.0.0.1:" + std::to_string(port));

    std::optional<platform::AudioSourceInfo> source;
    ASSERT_NO_THROW(source = platform::defaultInputSource());
    ASSERT_TRUE(source.has_value());
    EXPECT_EQ(source->name, "mic");
}


// A runtime folder others may write into (mode 1777) is no place for the cookie: someone else could
// have put a link there, through which libpulse would write its cookie into a folder of theirs or
// over a file of the person's. The connection is made all the same, and nothing goes there.
TEST(PulseConnectionTest, ARuntimeFolderOpenToOthersGetsNoCookie) {
    testsupport::TempDir config;
    testsupport::ScopedEnvironment environment;
    environment.set("XDG_CONFIG_HOME", config.path().string());
    environment.set("PULSE_COOKIE", std::nullopt);
    testsupport::PulseAudioDaemon daemon;
    if (!daemon.available()) SKIP_UNLESS_CI(daemon.reason());
    const char* daemonRuntime = std::getenv("XDG_RUNTIME_DIR");
    ASSERT_NE(daemonRuntime, nullptr);
    testsupport::TempDir open;
    testsupport::TempDir elsewhere;
    std::filesystem::permissions(open.path(), std::filesystem::perms::all | std::filesystem::perms::sticky_bit);
    std::filesystem::create_directory_symlink(elsewhere.path(), open.path() / "parlora-sound-server");
    testsupport::ScopedEnvironment openRuntime; // back to the daemon's own before the daemon goes
    openRuntime.set("PULSE_SERVER", std::string("unix:") + daemonRuntime + "/pulse/native");
    openRuntime.set("XDG_RUNTIME_DIR", open.path().string());

    std::optional<platform::AudioSourceInfo> source;
    ASSERT_NO_THROW(source = platform::defaultInputSource());
    ASSERT_TRUE(source.has_value());
    EXPECT_TRUE(std::filesystem::is_empty(elsewhere.path())) << "a cookie went through the link";
    EXPECT_TRUE(std::filesystem::is_symlink(open.path() / "parlora-sound-server"));
}

} // namespace
