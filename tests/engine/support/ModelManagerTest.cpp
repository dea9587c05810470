/*
 * Drives ModelManager through its states with two loaders and checks the transitions, the path and
 * the loader calls that result. ScriptedLoader records its calls and fails on demand, without disk
 * or network, while RepositoryLoader fetches a generated model from the fake repository and loads
 * it. The fixture's callback notes the transitions the manager announces, and startIn puts the
 * manager into a state without such a notice. Two tests send ten threads through loadIfNeeded to
 * show that they share one download and one load.
 */
#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "CapturedLogLines.h"
#include "FakeRepositoryFixture.h"
#include "engine/support/ModelManager.h"
#include "engine/support/VantorCoreError.h"
#include "platform/ml/MLModel.h"
#include "tests/support/Polling.h"
#include "testing/TestPaths.h"

using namespace vantor;
namespace fs = std::filesystem;
using Transition = std::pair<ModelState, ModelState>;
using S = ModelState;

namespace {

// A loader whose every step is scripted.
class ScriptedLoader : public ModelLoader {
public:
    // No value sends the manager to download; a value makes it skip that and use this path.
    std::optional<std::string> folder;
    std::string downloadedFolder = "/downloads/models";
    bool failDownload = false;
    bool failLoad = false;
    // Runs inside download before it fails or returns, so a test can hold a download open while
    // other threads arrive.
    std::function<void()> duringDownload;
    std::atomic<int> downloads{0}, unloads{0};
    std::mutex mutex;
    std::vector<std::pair<std::string, bool>> loads;

    std::optional<std::string> modelFolder() const override { return folder; }
    std::string download(const ModelDownloader&, const ProgressCallback&) override {
        ++downloads;
        if (duringDownload) duringDownload();
        if (failDownload) throw std::runtime_error("host unreachable");
        return downloadedFolder;
    }
    void load(const std::string& path, bool prewarm) override {
        {
            std::lock_guard<std::mutex> lock(mutex);
            loads.emplace_back(path, prewarm);
        }
        if (failLoad) throw std::runtime_error("corrupt weights");
    }
    void unload() override { ++unloads; }
};

class ModelManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        loader = std::make_shared<ScriptedLoader>();
        // The scripted loader ignores the downloader, so this endpoint is not contacted. The
        // loader stays shared with the test, which changes its script after the manager exists.
        manager = std::make_unique<ModelManager>(loader, ModelDownloader("http://127.0.0.1:1", "a/b", std::nullopt, "main", false));
        manager->setModelStateCallback([this](ModelState from, ModelState to) {
            std::lock_guard<std::mutex> lock(mutex);
            transitions.emplace_back(from, to);
            // Asked from inside the notification, so the manager must allow calls to itself here.
            // Entry n is the path as it stood at transition n.
            pathAtNotification.push_back(manager->modelPath());
        });
    }
    // Puts the manager into a state without notifying.
    void startIn(ModelState state, std::optional<std::string> path = "/models") {
        // setModelState would report the change, so the callback is taken off and put back. The
        // path goes to the loader, not to the manager, so modelPath() stays as it was;
        // std::nullopt leaves the loader's folder alone.
        auto callback = manager->modelStateCallback();
        manager->setModelStateCallback(nullptr);
        manager->setModelState(state);
        manager->setModelStateCallback(callback);
        if (path) loader->folder = path;
    }
    bool logged(const std::string& line) const { return lines.contains(line); }

    std::shared_ptr<ScriptedLoader> loader;
    std::unique_ptr<ModelManager> manager;
    std::mutex mutex;
    std::vector<Transition> transitions;
    std::vector<std::optional<fs::path>> pathAtNotification;
    CapturedLogLines lines;
};

} // namespace

TEST_F(ModelManagerTest, LoaderWithAFolderNeverDownloads) {
    loader->folder = "/opt/models/whisper";
    manager->loadModels();
    EXPECT_EQ(loader->downloads, 0);
    EXPECT_EQ(transitions, (std::vector<Transition>{{S::unloaded, S::downloaded}, {S::downloaded, S::loading},
                                                    {S::loading, S::loaded}}));
    EXPECT_EQ(manager->modelPath(), fs::path("/opt/models/whisper"));
    EXPECT_EQ(manager->modelFolderURL(), fs::path("/opt/models/whisper"));
    EXPECT_EQ(loader->loads, (std::vector<std::pair<std::string, bool>>{{"/opt/models/whisper", false}}));
    EXPECT_TRUE(logged("[ModelManager] modelFolder is set, skipping download"));
    EXPECT_TRUE(logged("[ModelManager] Models loaded successfully"));
}

TEST_F(ModelManagerTest, DownloadSetsThePathBeforeAnnouncingIt) {
    manager->loadModels();
    ASSERT_EQ(transitions.size(), 4u);
    EXPECT_EQ(transitions[0], Transition(S::unloaded, S::downloading));
    EXPECT_EQ(transitions[1], Transition(S::downloading, S::downloaded));
    EXPECT_EQ(pathAtNotification[0], std::nullopt);
    // A listener that reacts to downloaded can read the path at once; setting it after the state
    // change would give std::nullopt here.
    EXPECT_EQ(pathAtNotification[1], fs::path("/downloads/models"));
    EXPECT_EQ(transitions[3], Transition(S::loading, S::loaded));
    EXPECT_TRUE(logged("[ModelManager] Starting download process..."));
    EXPECT_TRUE(logged("[ModelManager] Models downloaded to /downloads/models"));
    // modelFolderURL() reports the folder the loader brings along, so it stays empty after a
    // download though modelPath() is set.
    EXPECT_FALSE(manager->modelFolderURL().has_value());
}

TEST_F(ModelManagerTest, FailingDownloadEndsTheLoad) {
    loader->failDownload = true;
    EXPECT_EQ(failureOf([&] { manager->loadModels(); }), "host unreachable");
    // The state falls back to unloaded, and the loader's exception comes out with its own text,
    // without load being tried.
    EXPECT_EQ(transitions, (std::vector<Transition>{{S::unloaded, S::downloading}, {S::downloading, S::unloaded}}));
    EXPECT_TRUE(loader->loads.empty());
    EXPECT_TRUE(logged("[ModelManager] Failed to download models: host unreachable"));
}

TEST_F(ModelManagerTest, PrewarmThenLoad) {
    startIn(S::downloaded);
    manager->prewarmModels();
    manager->prewarmModels(); // already prewarmed: skipped
    manager->loadModels();
    manager->loadModels(); // already loaded: skipped
    EXPECT_EQ(transitions, (std::vector<Transition>{{S::downloaded, S::prewarming}, {S::prewarming, S::prewarmed},
                                                    {S::prewarmed, S::loading}, {S::loading, S::loaded}}));
    // Four calls reach the loader only twice, with the same path: prewarming passes true, the real
    // load false.
    EXPECT_EQ(loader->loads, (std::vector<std::pair<std::string, bool>>{{"/models", true}, {"/models", false}}));
    EXPECT_TRUE(logged("[ModelManager] Models already prewarmed, skipping"));
    EXPECT_TRUE(logged("[ModelManager] Models already loaded, skipping"));
    EXPECT_TRUE(logged("[ModelManager] Models prewarmed successfully"));
}

TEST_F(ModelManagerTest, FailingLoadsReturnToUnloaded) {
    loader->failLoad = true;
    startIn(S::downloaded);
    EXPECT_EQ(failureOf([&] { manager->prewarmModels(); }), "corrupt weights");
    EXPECT_EQ(manager->modelState(), S::unloaded);
    EXPECT_TRUE(logged("[ModelManager] Failed to prewarm models: corrupt weights"));
    // The failed prewarm left the manager in unloaded, so the second half sets its own start.
    // Loading from prewarmed also ends in unloaded on failure.
    startIn(S::prewarmed);
    EXPECT_EQ(failureOf([&] { manager->loadModels(); }), "corrupt weights");
    EXPECT_EQ(manager->modelState(), S::unloaded);
    EXPECT_TRUE(logged("[ModelManager] Failed to load models: corrupt weights"));
}

TEST_F(ModelManagerTest, OperationsByState) {
    struct Case {
        ModelState state;
        std::string prewarm, load; // expected failure text, "no failure" or "skip"
    };
    // Downloading, prewarming, loading and unloading refuse both calls. Repeating a call in the
    // state it leads to is skipped and counts as "no failure", as with load in loaded and prewarm
    // in prewarmed. The messages use a display text, in which prewarming reads "Specializing".
    const Case cases[] = {
        {S::downloading, "Cannot prewarm in state: Downloading", "Cannot load in state: Downloading"},
        {S::prewarming, "Cannot prewarm in state: Specializing", "Cannot load in state: Specializing"},
        {S::loading, "Cannot prewarm in state: Loading", "Cannot load in state: Loading"},
        {S::unloading, "Cannot prewarm in state: Unloading", "Cannot load in state: Unloading"},
        {S::loaded, "Cannot prewarm in state: Loaded", "no failure"},
        {S::prewarmed, "no failure", "no failure"},
    };
    for (const auto& c : cases) {
        startIn(c.state);
        transitions.clear();
        EXPECT_EQ(failureOf([&] { manager->prewarmModels(); }), c.prewarm) << description(c.state);
        EXPECT_EQ(manager->modelState(), c.state);
        // None of these states starts a new download, downloading itself included: the call
        // returns without an error or a state change. The loader has a folder here too, yet the
        // log names the state, so the state is checked first.
        manager->downloadModels();
        EXPECT_EQ(manager->modelState(), c.state);
        EXPECT_TRUE(logged("[ModelManager] Models already downloaded (state: " + description(c.state) +
                           "), skipping download"));
        EXPECT_EQ(failureOf([&] { manager->loadModels(); }), c.load) << description(c.state);
        if (c.load != "no failure") {
            EXPECT_TRUE(transitions.empty()) << description(c.state);
        }
    }
    try {
        startIn(S::loading);
        manager->loadModels();
    } catch (const VantorCoreError& error) {
        EXPECT_EQ(error.kind(), VantorCoreError::Kind::invalidConfiguration);
    }
}

TEST_F(ModelManagerTest, UnloadOnlyFromLoadedOrPrewarmed) {
    // Unloading from these states is silently ignored: no error, no state change and no call to
    // the loader.
    for (ModelState state : {S::downloaded, S::unloaded, S::loading, S::downloading}) {
        startIn(state);
        manager->unloadModels();
        EXPECT_EQ(manager->modelState(), state);
    }
    EXPECT_EQ(loader->unloads, 0);
    for (ModelState state : {S::loaded, S::prewarmed}) {
        startIn(state);
        transitions.clear();
        manager->unloadModels();
        EXPECT_EQ(transitions, (std::vector<Transition>{{state, S::unloading}, {S::unloading, S::unloaded}}));
    }
    EXPECT_EQ(loader->unloads, 2);
    EXPECT_EQ(manager->modelPath(), std::nullopt); // unloading keeps what was there: nothing was set
}

TEST_F(ModelManagerTest, StateRulesAndPredicates) {
    // Setting the state it already has announces nothing; setting a new one does. The jump from
    // unloaded to loaded shows that setModelState enforces no order.
    manager->setModelState(S::unloaded);
    EXPECT_TRUE(transitions.empty());
    manager->setModelState(S::loaded);
    EXPECT_EQ(transitions, (std::vector<Transition>{{S::unloaded, S::loaded}}));
    // Loaded from outside with no path anywhere: the missing-path error, not a skip.
    EXPECT_EQ(failureOf([&] { manager->loadModels(); }),
              "No model path available. Call downloadModels() first, or provide modelFolder.");

    struct Case {
        ModelState state;
        bool downloaded, loaded;
    };
    // isDownloaded() holds for downloaded, loading and loaded, but not for prewarming or
    // prewarmed, although downloadModels() skips in those states as well. It therefore does not
    // predict whether a download will be skipped.
    const Case cases[] = {{S::unloading, false, false}, {S::unloaded, false, false}, {S::loading, true, false},
                          {S::loaded, true, true},      {S::prewarming, false, false}, {S::prewarmed, false, false},
                          {S::downloading, false, false}, {S::downloaded, true, false}};
    for (const auto& c : cases) {
        manager->setModelState(c.state);
        EXPECT_EQ(manager->isDownloaded(), c.downloaded) << description(c.state);
        EXPECT_EQ(manager->isLoaded(), c.loaded) << description(c.state);
    }
    EXPECT_EQ(manager->loggerName(), "ModelManager");
}

namespace {
// Adds nothing but its type, so the name in the log can only come from the object's runtime type.
class WhisperModelManager : public ModelManager {
public:
    using ModelManager::ModelManager;
};
} // namespace

TEST_F(ModelManagerTest, LogLinesCarryTheDerivedTypeName) {
    WhisperModelManager derived(loader, manager->downloader());
    loader->folder = "/models";
    derived.downloadModels();
    EXPECT_EQ(derived.loggerName(), "WhisperModelManager");
    EXPECT_TRUE(logged("[WhisperModelManager] modelFolder is set, skipping download"));
}

TEST_F(ModelManagerTest, ConcurrentLoadIfNeededShareOneFailure) {
    constexpr int callers = 10;
    loader->failLoad = true;
    // Ten callers make one that runs the load and nine that join it. Holding the download until
    // nine have joined keeps a late thread from arriving after the failure and starting a second
    // attempt, which would make the counts below depend on timing.
    loader->duringDownload = [this] {
        testsupport::waitFor([this] { return manager->coordinator().joinedCallers() >= callers - 1; });
    };
    // Sized before the threads start: each thread writes only its own element, so no lock is
    // needed. The index is captured by value because the loop goes on changing it.
    std::vector<std::string> outcomes(callers);
    std::vector<std::thread> threads;
    for (int i = 0; i < callers; ++i)
        threads.emplace_back([&, i] { outcomes[static_cast<std::size_t>(i)] = failureOf([&] { manager->loadIfNeeded(); }); });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(outcomes, std::vector<std::string>(callers, "corrupt weights"));
    EXPECT_EQ(loader->downloads, 1);
    EXPECT_EQ(loader->loads.size(), 1u);
    EXPECT_EQ(manager->modelState(), S::unloaded);
    EXPECT_FALSE(manager->coordinator().hasInflightLoad());

    // The coordinator is free for a new attempt.
    loader->failLoad = false;
    // The next attempt has a lone caller, so the hook that waits for nine others has to go.
    loader->duringDownload = nullptr;
    manager->loadIfNeeded();
    EXPECT_TRUE(manager->isLoaded());
    manager->loadIfNeeded(); // loaded: returns at once
    EXPECT_EQ(loader->loads.size(), 2u);
}

namespace {

// Downloads from the fake repository and loads the generated model it holds.
class RepositoryLoader : public ModelLoader {
public:
    std::function<void()> duringDownload;
    std::atomic<int> downloads{0}, loads{0};
    std::shared_ptr<platform::MLModel> model;

    std::optional<std::string> modelFolder() const override { return std::nullopt; }
    std::string download(const ModelDownloader& downloader, const ProgressCallback& progress) override {
        ++downloads;
        if (duringDownload) duringDownload();
        fs::path snapshot = downloader.downloadModels({"whisper/v2/fp16/*"}, std::nullopt, true, progress);
        // downloadModels returns the repository's root in the cache, so the folder of the model is
        // added before the path goes to load.
        return (snapshot / "whisper/v2/fp16").string();
    }
    void load(const std::string& folder, bool) override {
        ++loads;
        model = platform::MLModel::load(fs::path(folder) / "SupportShapeProbe.mlmodelc");
    }
    void unload() override { model.reset(); }
};

class ModelManagerDownloadTest : public FakeRepositoryFixture {};

} // namespace

TEST_F(ModelManagerDownloadTest, TenConcurrentLoadIfNeededDownloadOnceAndLoadOnce) {
    const fs::path generated = testsupport::testModelsDir() / "SupportShapeProbe.mlmodelc";
    ASSERT_TRUE(fs::exists(generated)) << generated;
    // fs::copy creates the target folder itself but not its parents.
    fs::create_directories(repoRoot / "whisper/v2/fp16");
    fs::copy(generated, repoRoot / "whisper/v2/fp16/SupportShapeProbe.mlmodelc", fs::copy_options::recursive);
    int modelFiles = 0;
    // Directories add 0 and regular files 1, which gives the number of file requests a single
    // download needs.
    for (const auto& entry : fs::recursive_directory_iterator(generated)) modelFiles += entry.is_regular_file();

    constexpr int callers = 10;
    auto loader = std::make_shared<RepositoryLoader>();
    ModelManager manager(loader, ModelDownloader(ModelDownloadConfig{cache.path(), repo, std::nullopt, std::nullopt,
                                                                     false, endpoint(), "main"}));
    std::mutex mutex;
    std::vector<Transition> transitions;
    manager.setModelStateCallback([&](ModelState from, ModelState to) {
        std::lock_guard<std::mutex> lock(mutex);
        transitions.emplace_back(from, to);
    });
    loader->duringDownload = [&] {
        testsupport::waitFor([&manager] { return manager.coordinator().joinedCallers() >= callers - 1; });
    };

    std::vector<std::string> outcomes(callers);
    std::vector<std::thread> threads;
    for (int i = 0; i < callers; ++i)
        threads.emplace_back([&, i] { outcomes[static_cast<std::size_t>(i)] = failureOf([&] { manager.loadIfNeeded(); }); });
    for (auto& thread : threads) thread.join();

    EXPECT_EQ(outcomes, std::vector<std::string>(callers, "no failure"));
    EXPECT_EQ(loader->downloads, 1);
    EXPECT_EQ(loader->loads, 1);
    // Equal, not at least: a second download or a repeated fetch of one file would raise the
    // count.
    EXPECT_EQ(fileRequestCount(), modelFiles);
    // One plain run through the states for ten callers: those that join announce nothing of their
    // own.
    EXPECT_EQ(transitions, (std::vector<Transition>{{S::unloaded, S::downloading}, {S::downloading, S::downloaded},
                                                    {S::downloaded, S::loading}, {S::loading, S::loaded}}));
    ASSERT_TRUE(loader->model);
    EXPECT_EQ(loader->model->modelDescription().outputDescriptionsByName.count("logits"), 1u);
    EXPECT_EQ(manager.modelPath(), cache.path() / "models" / repo / "whisper/v2/fp16");
}
