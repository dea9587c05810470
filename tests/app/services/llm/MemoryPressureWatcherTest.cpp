/*
 * Checks how memory pressure leads to unloading models: the quiet period between events, the
 * requests sent to the model server, the level read from meminfo text, and the two ways of
 * watching. The unload callbacks are replaced by recorders, so a test compares the list of calls
 * with the one it expects. Event timing uses a manual clock, while the two watching tests run a
 * started watcher, which has to be stopped before they end. The server test talks to a fake Ollama
 * server on the loopback interface.
 */
#include "app/services/llm/MemoryPressureWatcher.h"

#include <gtest/gtest.h>
#include <mutex>

#include "app/services/llm/OllamaService.h"
#include "platform/log/LogCapture.h"
#include "tests/app/services/llm/LlmTestSupport.h"
#include "tests/support/Polling.h"
#include "tests/support/SkipUnlessCI.h"
#include "testing/TempDir.h"
#include "tools/fake_ollama/FakeOllamaServer.h"

namespace parlora {
namespace {

using namespace std::chrono_literals;

// Collects the names of unload calls. While a watcher runs, calls may come from another thread
// than the one that polls, so both sides take the lock and get() returns a copy.
struct Recorder {
    std::mutex mutex;
    std::vector<std::string> calls;
    void add(const std::string& call) {
        std::lock_guard lock(mutex);
        calls.push_back(call);
    }
    std::vector<std::string> get() {
        std::lock_guard lock(mutex);
        return calls;
    }
};

TEST(MemoryPressureWatcherTest, DebouncesEventsAndUnloadsByLevel) {
    platform::ManualClock clock;
    testsupport::InlineExecutor inline_;
    Recorder unloads;
    MemoryPressureWatcher::Options options;
    options.clock = &clock;
    // Work runs inside handlePressureEvent(), so the unloads are already recorded when it returns.
    options.executor = &inline_;
    options.unloadOllamaModels = [&] { unloads.add("ollama"); };
    options.unloadSpeechModel = [&] { unloads.add("speech"); };
    MemoryPressureWatcher watcher(options);
    platform::LogCapture log;

    // The quiet period counts from the last handled event; ignored events do not extend it. The
    // steps fall at 0, 10, 30 and 31 s: the events at 10 and 30 s are dropped, and the one at 31 s
    // is handled. A warning unloads the Ollama models only, a critical level the speech model as
    // well.
    struct Step {
        std::chrono::seconds advance;
        MemoryPressureLevel level;
        bool handled;
        std::vector<std::string> unloadsSoFar;
    } steps[] = {
        {0s, MemoryPressureLevel::warning, true, {"ollama"}},
        {10s, MemoryPressureLevel::warning, false, {"ollama"}},
        {20s, MemoryPressureLevel::critical, false, {"ollama"}}, // exactly 30 s after the handled one
        {1s, MemoryPressureLevel::critical, true, {"ollama", "ollama", "speech"}},
    };
    for (const auto& step : steps) {
        clock.advance(step.advance);
        EXPECT_EQ(watcher.handlePressureEvent(step.level), step.handled);
        EXPECT_EQ(unloads.get(), step.unloadsSoFar);
    }
    // Four events give two messages, because ignored events are not logged.
    EXPECT_EQ(log.messages(), (std::vector<std::string>{"[Parlora] Memory pressure (warning) — releasing resources",
                                                        "[Parlora] Memory pressure (critical) — releasing resources"}));
}

TEST(MemoryPressureWatcherTest, UnloadsLoadedModelsOfTheServer) {
    testsupport::FakeOllamaScript script;
    // Holds a name both with and without its tag, to show that the model to keep is matched by its
    // exact name: keeping "a" still unloads "a:latest".
    script.loaded = {"a:latest", "a", "b"};
    testsupport::FakeOllamaServer server(script);
    if (server.start() < 0) FAIL() << "cannot bind a loopback port for the fake server";
    OllamaService::Options options;
    options.defaultHost = server.baseUrl();
    OllamaService ollama(options);

    // Returns the models named in generate requests since the last call and then clears the
    // record, so each check sees only its own requests. A keep_alive of 0 tells Ollama to unload
    // the model at once.
    auto unloaded = [&] {
        std::vector<std::string> names;
        for (auto& r : server.requestsTo("/api/generate")) {
            auto body = nlohmann::json::parse(r.body);
            EXPECT_EQ(body["keep_alive"], 0);
            EXPECT_TRUE(body["keep_alive"].is_number());
            names.push_back(body["model"]);
        }
        server.clearRequests();
        return names;
    };
    MemoryPressureWatcher::unloadOtherOllamaModels(ollama, "a");
    EXPECT_EQ(unloaded(), (std::vector<std::string>{"a:latest", "b"}));
    // No loaded model has this name, so nothing is spared.
    MemoryPressureWatcher::unloadOtherOllamaModels(ollama, "c");
    EXPECT_EQ(unloaded(), (std::vector<std::string>{"a:latest", "a", "b"}));
    MemoryPressureWatcher::unloadAllOllamaModels(ollama);
    EXPECT_EQ(unloaded(), (std::vector<std::string>{"a:latest", "a", "b"}));
    // A shut-down that has to end now stops the unload before its next model.
    std::stop_source quit;
    quit.request_stop();
    MemoryPressureWatcher::unloadAllOllamaModels(ollama, quit.get_token());
    EXPECT_TRUE(unloaded().empty());

    server.stop();
    MemoryPressureWatcher::unloadAllOllamaModels(ollama); // an absent server: nothing, no error
    EXPECT_TRUE(unloaded().empty());
}

TEST(MemoryPressureWatcherTest, LevelFromAvailableMemory) {
    // The level is MemAvailable as a share of MemTotal, with limits of 10 % and 5 %: 500 of 1000
    // gives none, 99 (9.9 %) a warning, 49 (4.9 %) critical. The low MemFree in the first row must
    // not count, and without MemAvailable there is no level.
    struct Case {
        const char* meminfo;
        std::optional<MemoryPressureLevel> level;
    } cases[] = {
        {"MemTotal:       1000 kB\nMemFree:  10 kB\nMemAvailable:    500 kB\n", std::nullopt},
        {"MemTotal:       1000 kB\nMemAvailable:     99 kB\n", MemoryPressureLevel::warning},
        {"MemTotal:       1000 kB\nMemAvailable:     49 kB\n", MemoryPressureLevel::critical},
        {"MemTotal:       1000 kB\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(MemoryPressureWatcher::levelFromMeminfo(c.meminfo, 0.10, 0.05), c.level) << c.meminfo;
}

TEST(MemoryPressureWatcherTest, FallsBackToPollingWhereTriggersAreRefused) {
    testsupport::TempDir dir;
    // 20 of 1000 kB is 2 %, which is critical, so both unload callbacks are expected.
    testsupport::writeFile(dir / "meminfo", "MemTotal: 1000 kB\nMemAvailable: 20 kB\n");
    testsupport::InlineExecutor inline_;
    Recorder unloads;
    MemoryPressureWatcher::Options options;
    // This path does not exist, which forces the watcher to poll meminfo.
    options.psiPath = dir / "no-pressure-file";
    options.meminfoPath = dir / "meminfo";
    options.fallbackPollInterval = 10ms;
    options.executor = &inline_;
    options.unloadOllamaModels = [&] { unloads.add("ollama"); };
    options.unloadSpeechModel = [&] { unloads.add("speech"); };
    MemoryPressureWatcher watcher(options);
    platform::LogCapture log;

    watcher.startWatching();
    EXPECT_FALSE(watcher.usesPressureTriggers());
    // Waits for the two calls of one critical event. At one poll every 10 ms, further polls are
    // likely to follow before the stop.
    EXPECT_TRUE(testsupport::waitFor([&] { return unloads.get().size() == 2; }));
    watcher.stopWatching();
    EXPECT_FALSE(watcher.isWatching());
    // The repeated polls within 30 seconds were ignored.
    EXPECT_EQ(unloads.get(), (std::vector<std::string>{"ollama", "speech"}));
}

TEST(MemoryPressureWatcherTest, UsesKernelTriggersWhereAvailable) {
    MemoryPressureWatcher::Options options;
    options.unloadOllamaModels = [] {};
    MemoryPressureWatcher watcher(options);
    watcher.startWatching();
    // Whether triggers work depends on the kernel and its settings, so a refusal skips the test
    // instead of failing it. The watcher is stopped first, because it is then polling.
    if (!watcher.usesPressureTriggers()) {
        watcher.stopWatching();
        SKIP_UNLESS_CI("this kernel refuses pressure-stall triggers on /proc/pressure/memory");
    }
    EXPECT_TRUE(watcher.isWatching());
    watcher.stopWatching(); // returns although no event ever came
    EXPECT_FALSE(watcher.isWatching());
}

} // namespace
} // namespace parlora
