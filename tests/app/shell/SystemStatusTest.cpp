#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <QSignalSpy>
#include <gtest/gtest.h>

#include "app/shell/SystemStatus.h"
#include "conversion/fetch/ModelInstallError.h"
#include "app/services/speech/TranscriptionService.h"
#include "tests/app/shell/ShellTestSupport.h"
#include "tests/support/SystemLogLines.h"
#include "tests/support/HeldThreadPool.h"
#include "tools/fake_ollama/FakeOllamaServer.h"

namespace shelltest {
namespace {

using State = SystemStatus::State;

// The recorder's log lines while it lives.
using LogLines = testsupport::SystemLogLines;

// A root whose speech model and diarizer cannot load (the model ends as off, the diarizer as
// standby) and whose language model is the fake server, or nothing at all.
void engines(ShellHarness& h, const std::string& ollamaHost) {
    h.options.ollama.defaultHost = ollamaHost;
    h.options.ollama.binaryCandidates = {h.temp / "no-ollama"};
    h.options.ollama.foreignServerProbes = 0;
}

TEST(SystemStatus, FollowsTheServerGoingUpAndDownWithItsLoadedModels) {
    testsupport::FakeOllamaServer server;
    const int port = server.start();
    if (port < 0) FAIL() << "cannot bind a loopback port for the fake server";
    ShellHarness h;
    engines(h, server.baseUrl());
    AppServices& services = h.build();
    SystemStatus status(services, {std::chrono::milliseconds(40)});
    EXPECT_EQ(status.whisper(), State::standby);
    EXPECT_EQ(status.ollama(), State::off);
    EXPECT_EQ(status.diarizer(), State::standby);

    LogLines log;
    status.startMonitoring();
    EXPECT_EQ(status.whisper(), State::busy);
    EXPECT_EQ(status.ollama(), State::busy);
    EXPECT_EQ(status.diarizer(), State::busy);
    ASSERT_TRUE(waitForEvents([&] { return status.pollCount() > 0; }, 10s));
    // The harness's stand-in model folder holds nothing its engine can load: the chosen model failed,
    // and the state says so.
    EXPECT_EQ(status.whisper(), State::off);
    EXPECT_TRUE(status.whisperError().starts_with(
        "Sprachmodell „Base“ konnte nicht geladen werden: die Modelldateien lassen sich nicht laden."))
        << status.whisperError();
    EXPECT_EQ(status.diarizer(), State::standby);
    EXPECT_TRUE(log.contains("Whisper warm failed: "));
    EXPECT_TRUE(log.contains("Diarizer warm failed: "));
    // Reachable, nothing loaded: the configured model (here the default) is shown as active.
    EXPECT_EQ(status.ollama(), State::ok);
    EXPECT_EQ(status.ollamaModelsLoaded(), 0);
    EXPECT_EQ(status.ollamaActiveTag(), "llama3.2:3b");
    // The configured model was preloaded with a one-token generation.
    EXPECT_TRUE(waitForEvents([&] { return !server.requestsTo("/api/generate").empty(); }, 5s));

    h.defaults().set("ollamaModel", "mistral:7b");
    ASSERT_TRUE(waitForEvents([&] { return status.ollamaActiveTag() == "mistral:7b"; }, 5s));

    testsupport::FakeOllamaScript loaded;
    loaded.loaded = {"qwen2.5:7b", "llama3.2:3b"};
    server.setScript(loaded);
    ASSERT_TRUE(waitForEvents([&] { return status.ollamaModelsLoaded() == 2; }, 5s));
    EXPECT_EQ(status.ollamaActiveTag(), "qwen2.5:7b");

    server.stop();
    ASSERT_TRUE(waitForEvents([&] { return status.ollama() == State::off; }, 5s));
    EXPECT_EQ(status.ollamaModelsLoaded(), 0);
    EXPECT_EQ(status.ollamaActiveTag(), "");

    testsupport::FakeOllamaServer again(loaded);
    if (again.start(port) < 0) FAIL() << "the fake server cannot listen on port " << port << " again: it was taken in between";
    ASSERT_TRUE(waitForEvents([&] { return status.ollama() == State::ok; }, 5s));
    EXPECT_EQ(status.ollamaModelsLoaded(), 2);
    status.stopMonitoring();
}

// The speaker models cannot be fetched: the bubble turns off with the German words of what to do, and
// a poll keeps them until the models load.
TEST(SystemStatus, SpeakerModelsThatCannotBeFetchedTurnTheDiarizerOffWithWhatToDo) {
    ShellHarness h;
    engines(h, "http://127.0.0.1:9");
    h.withOfflineSpeakerModels();
    AppServices& services = h.build();
    SystemStatus status(services, {std::chrono::milliseconds(40)});
    EXPECT_EQ(status.diarizerError(), "");
    bool warmed = false;
    status.warmDiarization([&] { warmed = true; });
    EXPECT_EQ(status.diarizer(), State::busy);
    ASSERT_TRUE(waitForEvents([&] { return warmed; }, 10s));
    EXPECT_EQ(status.diarizer(), State::off);
    EXPECT_TRUE(status.diarizerError().starts_with(
        "Sprecher-Modell konnte nicht geladen werden: keine Verbindung zum Modell-Server.\nErneut versuchen, sobald du online bist."))
        << status.diarizerError();
    bool polled = false;
    status.refreshStatus([&] { polled = true; });
    ASSERT_TRUE(waitForEvents([&] { return polled; }, 5s));
    EXPECT_EQ(status.diarizer(), State::off);
    EXPECT_EQ(status.diarizerError(), *services.diarizerModelStatus().problem());

    // While an install runs, the bubble is busy with its progress.
    services.diarizerModelStatus().beginInstall();
    services.diarizerModelStatus().reportProgress(0.4);
    EXPECT_EQ(status.diarizer(), State::busy);
    EXPECT_EQ(status.diarizerProgress(), 0.4);
    EXPECT_EQ(status.diarizerError(), "");
    services.diarizerModelStatus().finish(std::nullopt);
    EXPECT_EQ(status.diarizer(), State::standby);
    EXPECT_EQ(status.diarizerProgress(), 0.0);
}

TEST(SystemStatus, NoServerInstalledWarmsUpToOffAndLogsWhy) {
    ShellHarness h;
    engines(h, "http://127.0.0.1:9");
    AppServices& services = h.build();
    SystemStatus status(services, {std::chrono::milliseconds(40)});
    std::vector<State> seen;
    QObject::connect(&status, &SystemStatus::ollamaChanged, [&] { seen.push_back(status.ollama()); });
    LogLines log;
    status.startMonitoring();
    ASSERT_TRUE(waitForEvents([&] { return status.pollCount() > 1; }, 10s));
    EXPECT_EQ(seen, (std::vector<State>{State::busy, State::off}));
    EXPECT_TRUE(log.contains("Ollama warm failed: "));
    EXPECT_EQ(status.ollamaActiveTag(), "");
}

// The local server's address cannot be used: the language model is off with the address and what is
// wrong with it, at once; no server is asked, looked for or started. A remote back end has no such fault.
TEST(SystemStatus, AnUnusableLocalAddressTurnsTheLanguageModelOffNamingIt) {
    testsupport::FakeOllamaServer server;
    if (server.start() < 0) FAIL() << "cannot bind a loopback port for the fake server";
    for (const std::string& address : {std::string("htp:/127.0.0.1::11476x"), std::string(10000, 'h') + ":11434"}) {
        SCOPED_TRACE(address.substr(0, 40));
        ShellHarness h;
        engines(h, server.baseUrl());
        h.options.ollama.useServerAddress(address);
        AppServices& services = h.build();
        ASSERT_TRUE(services.ollama().options().addressFault);
        const std::string fault = services.ollama().options().addressFault->what();
        SystemStatus status(services, {std::chrono::milliseconds(40)});
        EXPECT_EQ(status.ollamaError(), fault) << "said before the first check";
        const auto started = std::chrono::steady_clock::now();
        bool warmed = false;
        status.warmLanguage([&] { warmed = true; });
        EXPECT_EQ(status.ollama(), State::busy);
        EXPECT_EQ(status.ollamaError(), "") << "only while off";
        ASSERT_TRUE(waitForEvents([&] { return warmed; }, 10s));
        EXPECT_LT(std::chrono::steady_clock::now() - started, 2s) << "refused at once";
        EXPECT_EQ(status.ollama(), State::off);
        EXPECT_EQ(status.ollamaError(), fault);
        EXPECT_EQ(status.property("ollamaError").toString().toStdString(), fault);
        EXPECT_TRUE(fault.starts_with("Die Ollama-Adresse „")) << fault;
        bool polled = false;
        status.refreshStatus([&] { polled = true; });
        ASSERT_TRUE(waitForEvents([&] { return polled; }, 5s));
        EXPECT_EQ(status.ollamaError(), fault);
        EXPECT_EQ(services.ollama().serverProcess(), nullptr);

        // The remote back end is asked at its own address: nothing to say about the local one.
        h.defaults().set("llmBackend", std::string("remoteOllama"));
        h.defaults().set("remoteOllamaURL", server.baseUrl());
        polled = false;
        status.refreshStatus([&] { polled = true; });
        ASSERT_TRUE(waitForEvents([&] { return polled && status.ollama() == State::ok; }, 5s));
        EXPECT_EQ(status.ollamaError(), "");
    }
    EXPECT_TRUE(server.requestsTo("/api/generate").empty()) << "no model was preloaded through the local address";
}

TEST(SystemStatus, ARemoteServerIsAskedAndNeverStartedHere) {
    // The local address answers nothing; the remote server is the one chosen.
    testsupport::FakeOllamaScript script;
    script.loaded = {"qwen2.5:7b"};
    testsupport::FakeOllamaServer remote(script);
    if (remote.start() < 0) FAIL() << "cannot bind a loopback port for the fake server";
    ShellHarness h;
    engines(h, "http://127.0.0.1:9");
    AppServices& services = h.build();
    h.defaults().set("llmBackend", std::string("remoteOllama"));
    h.defaults().set("remoteOllamaURL", remote.baseUrl());
    SystemStatus status(services, {std::chrono::milliseconds(40)});
    LogLines log;
    status.startMonitoring();
    ASSERT_TRUE(waitForEvents([&] { return status.pollCount() > 1; }, 10s));
    EXPECT_EQ(status.ollama(), State::ok);
    EXPECT_EQ(status.backend(), LLMBackend::remoteOllama);
    EXPECT_EQ(status.property("backend").toString(), "remoteOllama");
    EXPECT_EQ(status.ollamaModelsLoaded(), 1);
    EXPECT_EQ(status.ollamaActiveTag(), "qwen2.5:7b");
    // The preload went to the remote server; no local server was looked for.
    EXPECT_TRUE(waitForEvents([&] { return !remote.requestsTo("/api/generate").empty(); }, 5s));
    EXPECT_FALSE(log.contains("Ollama warm failed: "));
    EXPECT_EQ(services.ollama().serverProcess(), nullptr);

    // The remote server goes away: off, and still nothing is started here.
    remote.stop();
    ASSERT_TRUE(waitForEvents([&] { return status.ollama() == State::off; }, 5s));
    status.warmLanguage({});
    const int polls = status.pollCount();
    ASSERT_TRUE(waitForEvents([&] { return status.pollCount() > polls + 1; }, 5s));
    EXPECT_EQ(status.ollama(), State::off);
    EXPECT_FALSE(log.contains("Ollama warm failed: "));
    status.stopMonitoring();
}

TEST(SystemStatus, AzureIsReadyWhenItsSettingsAreComplete) {
    ShellHarness h;
    engines(h, "http://127.0.0.1:9");
    AppServices& services = h.build();
    h.defaults().set("llmBackend", std::string("azureOpenAI"));
    SystemStatus status(services, {std::chrono::milliseconds(40)});
    LogLines log;
    status.startMonitoring();
    ASSERT_TRUE(waitForEvents([&] { return status.pollCount() > 1; }, 10s));
    EXPECT_EQ(status.backend(), LLMBackend::azureOpenAI);
    EXPECT_EQ(status.ollama(), State::off) << "no endpoint, deployment or key yet";
    h.defaults().set("azureEndpoint", std::string("https://firma.openai.azure.com"));
    h.defaults().set("azureDeployment", std::string("gpt-4o"));
    h.defaults().set("azureAPIKey", std::string("geheim"));
    ASSERT_TRUE(waitForEvents([&] { return status.ollama() == State::ok; }, 5s));
    EXPECT_FALSE(log.contains("Ollama warm failed: "));
    EXPECT_EQ(services.ollama().serverProcess(), nullptr);
    status.stopMonitoring();
}

TEST(SystemStatus, SpeechModelLoadingElsewhereShowsBusyWithNameAndProgress) {
    ShellHarness h;
    engines(h, "http://127.0.0.1:9");
    AppServices& services = h.build();
    SystemStatus status(services, {std::chrono::milliseconds(20)});
    services.loadStatus().beginLoading("openai_whisper-small");
    services.loadStatus().reportProgress("openai_whisper-small", 0.4);

    bool applied = false;
    status.refreshStatus([&] { applied = true; });
    ASSERT_TRUE(waitForEvents([&] { return applied; }, 5s));
    EXPECT_EQ(status.whisper(), State::busy);
    EXPECT_EQ(status.whisperLoadingModel(), "openai_whisper-small");
    EXPECT_DOUBLE_EQ(status.whisperProgress(), 0.4);

    // A warm-up while that load runs does not queue a second load behind it.
    bool warmed = false;
    status.warmTranscription([&] { warmed = true; });
    EXPECT_EQ(status.whisper(), State::busy);
    ASSERT_TRUE(waitForEvents([&] { return warmed; }, 5s));
    // The refresh's worker hands its answer over before it returns: wait for it to be gone, so that
    // only a second load queued behind the running one could still hold a worker.
    EXPECT_TRUE(waitForEvents([&] { return services.workers().activeThreadCount() == 0; }, 5s))
        << "a worker still holds a load behind the one that runs elsewhere";
    EXPECT_EQ(status.whisper(), State::busy);

    services.loadStatus().finishLoading("openai_whisper-small", false, std::string("kaputt"));
    applied = false;
    status.refreshStatus([&] { applied = true; });
    ASSERT_TRUE(waitForEvents([&] { return applied; }, 5s));
    EXPECT_EQ(status.whisper(), State::standby) << "Small is not the chosen model: nothing is wrong with Base";
    EXPECT_FALSE(status.whisperLoadingModel());
    EXPECT_EQ(status.whisperError(), "");

    // The chosen model failed and nothing is loaded: off, with the words of the failure.
    services.loadStatus().beginLoading("openai_whisper-base");
    services.loadStatus().finishLoading("openai_whisper-base", false, std::string("Sprachmodell „Base“ kaputt"));
    applied = false;
    status.refreshStatus([&] { applied = true; });
    ASSERT_TRUE(waitForEvents([&] { return applied; }, 5s));
    EXPECT_EQ(status.whisper(), State::off);
    EXPECT_EQ(status.whisperError(), "Sprachmodell „Base“ kaputt");
    // A new load shows busy without the old words.
    services.loadStatus().beginLoading("openai_whisper-base");
    applied = false;
    status.refreshStatus([&] { applied = true; });
    ASSERT_TRUE(waitForEvents([&] { return applied; }, 5s));
    EXPECT_EQ(status.whisper(), State::busy);
    EXPECT_EQ(status.whisperError(), "");
}

// The first warm-up installs the speech model; no poll runs until the warm-ups are done, so its
// progress reaches the bubble from the load status itself. Cancelled, the download is not started
// again when the monitor starts afresh (home shown again): only a tap on the bubble starts it.
TEST(SystemStatus, AFirstInstallShowsItsProgressAndACancelledOneWaitsForATap) {
    ShellHarness h;
    engines(h, "http://127.0.0.1:9");
    std::atomic<int> installs{0};
    h.options.transcription.installer = [&installs](const std::string&, const std::filesystem::path&,
                                                    std::stop_token stop,
                                                    const WhisperModelInstaller::ProgressHandler& progress) {
        ++installs;
        progress(0.3);
        while (!stop.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        throw ModelInstallError(ModelInstallError::Kind::cancelled, "stopped");
    };
    AppServices& services = h.build();
    SystemStatus status(services, {std::chrono::milliseconds(20)});
    status.startMonitoring();
    ASSERT_TRUE(waitForEvents([&] { return status.whisperProgress() == 0.3; }, 10s)) << status.whisperProgress();
    EXPECT_EQ(status.whisper(), State::busy);
    EXPECT_EQ(status.whisperLoadingModel(), "openai_whisper-base");
    EXPECT_EQ(status.pollCount(), 0) << "the progress came before any poll";

    services.transcription().cancelLoading();
    ASSERT_TRUE(waitForEvents([&] { return status.whisper() == State::off && status.pollCount() > 1; }, 10s));
    EXPECT_TRUE(status.whisperError().starts_with("Sprachmodell „Base“ wurde nicht geladen: der Download wurde abgebrochen."))
        << status.whisperError();

    // The home screen shows again (or another one opens): its monitor starts afresh.
    SystemStatus again(services, {std::chrono::milliseconds(20)});
    again.startMonitoring();
    ASSERT_TRUE(waitForEvents([&] { return again.pollCount() > 2; }, 10s));
    EXPECT_EQ(installs.load(), 1);
    EXPECT_EQ(again.whisper(), State::off);
    EXPECT_EQ(again.whisperError(), status.whisperError());

    // A tap on the bubble is the user asking: the download starts from the beginning.
    again.warmTranscriptionModel();
    ASSERT_TRUE(waitForEvents([&] { return installs.load() == 2 && again.whisperProgress() == 0.3; }, 10s));
    EXPECT_EQ(again.whisper(), State::busy);
    services.transcription().cancelLoading();
    ASSERT_TRUE(waitForEvents([&] { return again.whisper() == State::off; }, 10s));
    status.stopMonitoring();
    again.stopMonitoring();
}

TEST(SystemStatus, DiarizerStaysBusyWhileItsWarmUpRunsThenStandbyWhenItFails) {
    ShellHarness h;
    engines(h, "http://127.0.0.1:9");
    std::mutex mutex;
    std::condition_variable released;
    bool release = false;
    std::atomic<bool> loading{false};
    h.options.diarization.modelLoader = [&]() -> sonexa::DiarizerModels {
        loading = true;
        std::unique_lock lock(mutex);
        released.wait(lock, [&] { return release; });
        throw std::runtime_error("kein Diarizer");
    };
    AppServices& services = h.build();
    SystemStatus status(services, {std::chrono::milliseconds(20)});

    bool warmed = false;
    status.warmDiarization([&] { warmed = true; });
    ASSERT_TRUE(waitForEvents([&] { return loading.load(); }, 5s));
    bool polled = false;
    status.refreshStatus([&] { polled = true; });
    ASSERT_TRUE(waitForEvents([&] { return polled; }, 5s));
    EXPECT_EQ(status.diarizer(), State::busy) << "a poll does not end a running warm-up";

    {
        std::lock_guard lock(mutex);
        release = true;
    }
    released.notify_all();
    ASSERT_TRUE(waitForEvents([&] { return warmed; }, 5s));
    EXPECT_EQ(status.diarizer(), State::standby);
    polled = false;
    status.refreshStatus([&] { polled = true; });
    ASSERT_TRUE(waitForEvents([&] { return polled; }, 5s));
    EXPECT_EQ(status.diarizer(), State::standby);
}

TEST(SystemStatus, StartingTwiceLeavesOnePollingAndStoppingEndsIt) {
    ShellHarness h;
    engines(h, "http://127.0.0.1:9");
    AppServices& services = h.build();
    {
        // A long interval: each running monitoring polls once after its warm-ups, then waits.
        SystemStatus status(services, {std::chrono::hours(1)});
        status.startMonitoring();
        status.startMonitoring();
        ASSERT_TRUE(waitForEvents([&] { return status.pollCount() > 0; }, 10s));
        waitForEvents([] { return false; }, std::chrono::milliseconds(300));
        EXPECT_EQ(status.pollCount(), 1);
    }
    SystemStatus status(services, {std::chrono::milliseconds(20)});
    status.startMonitoring();
    ASSERT_TRUE(waitForEvents([&] { return status.pollCount() >= 3; }, 10s));
    status.stopMonitoring();
    EXPECT_FALSE(status.isMonitoring());
    const int stoppedAt = status.pollCount();
    waitForEvents([] { return false; }, std::chrono::milliseconds(200));
    EXPECT_LE(status.pollCount(), stoppedAt + 1) << "at most the poll already under way";
}

// A poll and a warm-up of the remote server, both asked before the back end is switched to the
// local one and answered after: the remote answers (a server with a model loaded) describe a back
// end no longer chosen and are dropped; the local one is shown as being checked, then as it is.
TEST(SystemStatus, AnswersForTheBackEndChosenBeforeASwitchAreDropped) {
    testsupport::FakeOllamaScript script;
    script.loaded = {"qwen2.5:7b"};
    testsupport::FakeOllamaServer remote(script);
    if (remote.start() < 0) FAIL() << "cannot bind a loopback port for the fake server";
    ShellHarness h;
    engines(h, "http://127.0.0.1:9");
    AppServices& services = h.build();
    h.defaults().set("llmBackend", std::string("remoteOllama"));
    h.defaults().set("remoteOllamaURL", remote.baseUrl());
    SystemStatus status(services, {std::chrono::hours(1)});

    struct Case {
        const char* name;
        bool warmUp; // else a poll
    };
    for (const Case& c : {Case{"poll", false}, Case{"warm-up", true}}) {
        SCOPED_TRACE(c.name);
        h.defaults().set("llmBackend", std::string("remoteOllama"));
        bool landed = false;
        State shown = State::ok;
        LLMBackend shownBackend = LLMBackend::remoteOllama;
        int shownModels = -1;
        // Read as the answer has been handled, before anything else runs.
        const auto done = [&] {
            landed = true;
            shown = status.ollama();
            shownBackend = status.backend();
            shownModels = status.ollamaModelsLoaded();
        };
        {
            testsupport::HeldThreadPool held(services.workers());
            if (c.warmUp) status.warmLanguage(done);
            else status.refreshStatus(done);
            h.defaults().set("llmBackend", std::string("localOllama"));
        }
        ASSERT_TRUE(waitForEvents([&] { return landed; }, 10s));
        EXPECT_FALSE(remote.requestsTo("/api/tags").empty()) << "the remote server was asked";
        EXPECT_EQ(shownBackend, LLMBackend::localOllama);
        EXPECT_NE(shown, State::ok) << "the remote server's answer was shown for the local back end";
        EXPECT_EQ(shownModels, 0);
        ASSERT_TRUE(waitForEvents([&] { return status.ollama() == State::off; }, 10s)) << "the local server is checked";
        EXPECT_EQ(status.backend(), LLMBackend::localOllama);
        remote.clearRequests();
    }
}

} // namespace
} // namespace shelltest
