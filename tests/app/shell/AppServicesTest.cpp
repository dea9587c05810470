#include "app/shell/AppServices.h"

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>

#include <gtest/gtest.h>

#include "tests/app/shell/ShellTestSupport.h"
#include "tests/support/Polling.h"

namespace shelltest {
namespace {

using Kind = ModelInstallError::Kind;

// The live transcriber the root hands to a recording asks for the model with every chunk; after an
// install failed, the chunks wait for the pause instead of starting it again, and a retry goes ahead.
TEST(AppServicesTest, TheRootsLiveChunksDoNotRestartAFailedInstallButARetryDoes) {
    ShellHarness h;
    std::atomic<int> installs{0};
    h.options.transcription.installer = [&](const std::string&, const std::filesystem::path&, std::stop_token,
                                            const WhisperModelInstaller::ProgressHandler&) {
        ++installs;
        throw ModelInstallError(Kind::noConnection, "Could not connect to 127.0.0.1:1");
    };
    AppServices& services = h.build();
    const StreamingTranscriber::Backend live = services.speechBackend();
    for (int chunk = 0; chunk < 5; ++chunk) {
        try {
            live.transcribe(std::vector<float>(16000, 0.0f), TranscriptionService::decodingOptions("de"));
            ADD_FAILURE() << "a chunk was transcribed without a model";
        } catch (const ModelInstallError& error) {
            EXPECT_EQ(error.kind(), Kind::noConnection);
            EXPECT_NE(std::string(error.what()).find("keine Verbindung zum Modell-Server"), std::string::npos) << error.what();
        }
    }
    EXPECT_EQ(installs, 1) << "five chunks, one install";
    EXPECT_THROW(services.transcription().ensureLoaded(), ModelInstallError);
    EXPECT_EQ(installs, 2) << "the user's retry";
}

// The speech model's install and the speaker models' share the root's gate: the second waits for the first.
TEST(AppServicesTest, TheSpeakerModelsWaitWhileTheSpeechModelInstalls) {
    ShellHarness h;
    h.withOfflineSpeakerModels();
    std::mutex mutex;
    std::condition_variable released;
    bool release = false;
    std::atomic<bool> installing{false};
    h.options.transcription.installer = [&](const std::string&, const std::filesystem::path&, std::stop_token,
                                            const WhisperModelInstaller::ProgressHandler&) {
        installing = true;
        std::unique_lock lock(mutex);
        released.wait(lock, [&] { return release; });
        throw ModelInstallError(Kind::damagedDownload, "tensor \"model.encoder.conv1.weight\" is cut short");
    };
    AppServices& services = h.build();
    std::future<void> speech = std::async(std::launch::async, [&] { services.transcription().ensureLoaded(); });
    ASSERT_TRUE(testsupport::waitFor([&] { return installing.load(); }));
    std::future<void> speakers = std::async(std::launch::async, [&] { services.diarization().loadModels(); });
    ASSERT_TRUE(testsupport::waitFor([&] { return services.installGate().waiting() == 1; }));
    {
        std::lock_guard lock(mutex);
        release = true;
    }
    released.notify_all();
    EXPECT_THROW(speech.get(), ModelInstallError);
    try {
        speakers.get();
        ADD_FAILURE() << "the speaker models loaded offline";
    } catch (const ModelInstallError& error) {
        EXPECT_EQ(error.kind(), Kind::noConnection) << "its own turn came, and met no network";
    }
    EXPECT_FALSE(services.installGate().busy());
}

} // namespace
} // namespace shelltest
