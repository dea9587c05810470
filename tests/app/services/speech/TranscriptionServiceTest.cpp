/*
 * Drives a transcription service with a scripted engine, a stub installer and model folders in a
 * temporary directory. The fixture passes these in as options; a load then picks a complete model
 * folder or has one installed, builds an engine from it, and the fixture's vectors record what was
 * asked for. Progress and errors go to a status object. Changes made on a worker thread reach it
 * through the event loop, so tests that load elsewhere serve events before reading it. The last
 * tests of each group check the status, the fixed values and the folder rules directly.
 */
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <QSignalSpy>

#include "app/services/speech/LoadStatus.h"
#include "app/services/speech/ModelInstallGate.h"
#include "app/services/speech/StreamingTranscriber.h"
#include "app/services/speech/SpeechModelProblem.h"
#include "app/services/speech/TranscriptionService.h"
#include "platform/audio/WavWriter.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/dispatch/Cancellation.h"
#include "platform/ml/MLError.h"
#include "tests/app/services/speech/SpeechTestSupport.h"
#include "testing/TempDir.h"

namespace fs = std::filesystem;
using namespace parlora;

namespace {

// An engine that answers with prepared results per file and records the options it was given.
class ScriptedEngine : public SpeechEngine {
public:
    // Looked up by the exact path. A path that is not listed counts as an unreadable file and
    // throws, while a listed path with an empty vector is a file in which nothing was heard.
    std::map<fs::path, std::vector<auralex::TranscriptionResult>> files;
    // Filled by file calls alone; calls with samples leave it untouched.
    std::vector<std::optional<std::string>> languages;

    std::vector<auralex::TranscriptionResult> transcribeFile(const fs::path& path, const auralex::DecodingOptions& options,
                                                             std::stop_token) override {
        // Recorded before the lookup, so a call that ends in an exception is counted as well.
        languages.push_back(options.language);
        const auto found = files.find(path);
        if (found == files.end()) throw std::runtime_error("unreadable " + path.string());
        return found->second;
    }
    // What every call with samples answers, and how many samples each was given.
    std::vector<auralex::TranscriptionResult> samplesResults;
    std::vector<std::size_t> samplesGiven;
    std::vector<auralex::TranscriptionResult> transcribeSamples(const std::vector<float>& samples,
                                                                const auralex::DecodingOptions&, std::stop_token) override {
        samplesGiven.push_back(samples.size());
        return samplesResults;
    }
};

// Builds a model folder in which each named model holds weights/weight.bin of the given size. A
// size of 0 gives an empty weight file, which makes the folder incomplete, and an empty list
// creates just the folder itself.
void makeModel(const fs::path& folder, std::initializer_list<std::pair<const char*, std::size_t>> models) {
    fs::create_directories(folder);
    for (const auto& [name, bytes] : models) {
        fs::create_directories(folder / name / "weights");
        testsupport::writeFile(folder / name / "weights" / "weight.bin", std::string(bytes, 'w'));
    }
}

class TranscriptionServiceTest : public ::testing::Test {
protected:
    TranscriptionServiceTest() : defaults(temp / "defaults.json") {}

    // The callbacks capture the fixture and read its members when they run, so a test can change
    // failWith, duringLoad or duringInstall after the service was built. Other fields must be
    // changed in the returned value before it goes to the constructor.
    TranscriptionService::Options options() {
        TranscriptionService::Options o;
        o.bundledModelsFolder = temp / "bundle";
        o.modelCacheFolder = temp / "cache";
        o.defaults = &defaults;
        o.status = &status;
        o.progressInterval = std::chrono::milliseconds(5);
        o.engineFactory = [this](const auralex::AuralexConfig& config) -> std::shared_ptr<SpeechEngine> {
            // The config is noted before anything can throw, so configs counts attempted loads and
            // not just successful ones. duringLoad comes before failWith so that a test can throw
            // an exception type of its own.
            configs.push_back(config);
            repairingDuringLoad.push_back(status.isRepairing());
            if (duringLoad) duringLoad(config);
            if (failWith) throw std::runtime_error(*failWith);
            return engine;
        };
        o.installer = [this](const std::string& modelName, const fs::path& target, std::stop_token,
                             const WhisperModelInstaller::ProgressHandler& progress) {
            // Whether the target exists has to be noted before makeModel creates it.
            // symlink_status does not follow links, so a dangling link would count as existing
            // too.
            installs.push_back({modelName, target, fs::exists(fs::symlink_status(target))});
            if (duringInstall) duringInstall(progress);
            // Leaves a complete model behind, so that a load that had to install can go on to the
            // engine.
            makeModel(target, {{"A.mlmodelc", 3}});
        };
        return o;
    }

    struct Install {
        std::string modelName;
        fs::path target;
        bool targetExisted;
    };

    // Must stay ahead of defaults: members are initialised in the order of their declaration, and
    // the path of defaults.json is taken from this folder.
    testsupport::TempDir temp;
    platform::UserDefaults defaults;
    LoadStatus status;
    // The factory hands out this same object for each load, so comparing it with pipeline() shows
    // that the service has an engine, but not which load it came from. configs tells that.
    std::shared_ptr<ScriptedEngine> engine = std::make_shared<ScriptedEngine>();
    std::vector<auralex::AuralexConfig> configs;
    // Sampled inside the engine factory, because the flag is already cleared again by the time
    // ensureLoaded returns.
    std::vector<bool> repairingDuringLoad;
    std::function<void(const auralex::AuralexConfig&)> duringLoad;
    // When set, the factory throws a runtime_error with this text in place of returning the
    // engine.
    std::optional<std::string> failWith;
    std::vector<Install> installs;
    std::function<void(const WhisperModelInstaller::ProgressHandler&)> duringInstall;
};

TEST_F(TranscriptionServiceTest, ChoosesBundledThenCachedThenDownload) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& bundle, const fs::path& cache)> prepare;
        const char* expect; // "bundle", "cache" or "download"
        // True where something lies at the cache path but is not a usable model. A missing cache
        // is a first download, and a broken bundle beside a complete cache needs no repair either.
        bool repairing;
    };
    const std::vector<Case> cases{
        {"complete bundle", [](auto& b, auto& c) { makeModel(b, {{"A.mlmodelc", 3}}); makeModel(c, {{"A.mlmodelc", 3}}); },
         "bundle", false},
        {"bundle missing a weight file",
         [](auto& b, auto& c) {
             // A is complete, but B has no weight file. One such entry rules out the whole bundle,
             // so the cached copy is taken.
             makeModel(b, {{"A.mlmodelc", 3}});
             fs::create_directories(b / "B.mlmodelc");
             makeModel(c, {{"A.mlmodelc", 3}});
         },
         "cache", false},
        {"bundle with an empty weight file",
         [](auto& b, auto& c) { makeModel(b, {{"A.mlmodelc", 3}, {"B.mlmodelc", 0}}); makeModel(c, {{"A.mlmodelc", 1}}); },
         "cache", false},
        {"nothing anywhere", [](auto&, auto&) {}, "download", false},
        {"cache without compiled models", [](auto&, auto& c) { makeModel(c, {}); testsupport::writeFile(c / "x", "1"); },
         "download", true},
        {"cache folder is a plain file",
         [](auto&, auto& c) { fs::create_directories(c.parent_path()); testsupport::writeFile(c, "x"); }, "download", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one fixture, so records and folders of the case before have to go;
        // otherwise the counts below would add up and an earlier model would be found.
        configs.clear();
        installs.clear();
        repairingDuringLoad.clear();
        fs::remove_all(temp / "bundle");
        fs::remove_all(temp / "cache");
        TranscriptionService service(options());
        // No model is stored in the settings here, and the service then uses openai_whisper-base.
        const fs::path bundle = temp / "bundle" / "openai_whisper-base";
        const fs::path cache = service.modelCacheURL("openai_whisper-base");
        EXPECT_EQ(cache, temp / "cache" / "openai_whisper-base");
        // The folders are filled after the service was built, so it has to look at them during the
        // load and not in its constructor.
        c.prepare(bundle, cache);
        service.ensureLoaded();
        ASSERT_EQ(configs.size(), 1u);
        const auralex::AuralexConfig& config = configs[0];
        const std::string expect = c.expect;
        if (expect == "download") {
            ASSERT_EQ(installs.size(), 1u);
            EXPECT_EQ(installs[0].modelName, "openai_whisper-base");
            EXPECT_EQ(installs[0].target, cache);
            EXPECT_FALSE(installs[0].targetExisted) << "an incomplete install is wiped first";
            EXPECT_EQ(config.modelFolder, cache.string()) << "the engine loads the installed folder";
            // The engine is given a folder and no model name, with its own download switched off:
            // fetching is the installer's work, for an installed model as for one already on disk.
            EXPECT_FALSE(config.model);
            EXPECT_FALSE(config.download);
        } else {
            EXPECT_TRUE(installs.empty());
            EXPECT_EQ(config.modelFolder, (expect == "bundle" ? bundle : cache).string());
            EXPECT_FALSE(config.model);
            EXPECT_FALSE(config.download);
        }
        EXPECT_TRUE(config.verbose);
        EXPECT_EQ(config.prewarm, std::optional<bool>(true));
        EXPECT_EQ(config.load, std::optional<bool>(true));
        EXPECT_FALSE(config.downloadBase);
        EXPECT_EQ(repairingDuringLoad[0], c.repairing);
        EXPECT_FALSE(status.isRepairing());
        EXPECT_EQ(status.lastFinished(), "openai_whisper-base");
        EXPECT_FALSE(status.loadingModel());
        EXPECT_EQ(service.loadedModelName(), "openai_whisper-base");
        EXPECT_EQ(service.pipeline(), engine);
    }
}

TEST_F(TranscriptionServiceTest, LoadsOnceAndAgainForAnotherModelOrAfterUnload) {
    makeModel(temp / "bundle" / "openai_whisper-base", {{"A.mlmodelc", 1}});
    makeModel(temp / "bundle" / "openai_whisper-small", {{"A.mlmodelc", 1}});
    TranscriptionService service(options());
    int statusChanges = 0;
    // Counts changes of the model being loaded, both when it is set and when it is cleared, so the
    // test compares with the count after the first load instead of a fixed number.
    QObject::connect(&status, &LoadStatus::loadingModelChanged, [&] { ++statusChanges; });
    service.ensureLoaded();
    const int afterFirst = statusChanges;
    service.ensureLoaded();
    EXPECT_EQ(configs.size(), 1u);
    EXPECT_EQ(statusChanges, afterFirst) << "an early return leaves the status alone";

    // Storing another name does nothing by itself. The next ensureLoaded reads the setting, finds
    // that it differs from the loaded model and builds a new engine.
    defaults.set("whisperModel", "openai_whisper-small");
    service.ensureLoaded();
    ASSERT_EQ(configs.size(), 2u);
    EXPECT_EQ(configs[1].modelFolder, (temp / "bundle" / "openai_whisper-small").string());
    EXPECT_EQ(service.loadedModelName(), "openai_whisper-small");

    // Unloading drops the name along with the engine. If the name stayed, the next ensureLoaded
    // would take the model for loaded and return early.
    service.unloadSpeechModel();
    EXPECT_FALSE(service.pipeline());
    EXPECT_FALSE(service.loadedModelName());
    service.ensureLoaded();
    EXPECT_EQ(configs.size(), 3u);
}

TEST_F(TranscriptionServiceTest, FailedLoadReportsAndKeepsTheEngineItHad) {
    makeModel(temp / "bundle" / "openai_whisper-base", {{"A.mlmodelc", 1}});
    TranscriptionService service(options());
    service.ensureLoaded();
    // This model is in neither folder, so the stub installer places it first and the failure comes
    // from the engine factory.
    defaults.set("whisperModel", "openai_whisper-tiny");
    failWith = "Modell kaputt";
    // The screens and a failed meeting show the German words, with the engine's own as the detail.
    const std::string expected = SpeechModelProblem::make("openai_whisper-tiny", SpeechModelProblem::Cause::unreadable,
                                                          service.modelCacheURL("openai_whisper-tiny"), "Modell kaputt")
                                     .text();
    // Written out instead of EXPECT_THROW because the message is compared: the caller and the
    // status must be given the same text.
    try {
        service.ensureLoaded();
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()), expected);
    }
    EXPECT_EQ(status.lastError(), expected);
    EXPECT_EQ(status.lastFailedModel(), "openai_whisper-tiny");
    // Three names are kept apart: the model that failed, the last one that finished and the one in
    // memory. A failed change of model moves only the first, so transcription can go on with the
    // base model.
    EXPECT_EQ(status.lastFinished(), "openai_whisper-base");
    EXPECT_FALSE(status.loadingModel());
    EXPECT_EQ(status.progress(), 0);
    EXPECT_EQ(service.loadedModelName(), "openai_whisper-base");
    EXPECT_EQ(service.pipeline(), engine);

    // The setting still names the tiny model, so the same call tries it again although another
    // engine is loaded.
    failWith.reset();
    service.ensureLoaded();
    EXPECT_FALSE(status.lastError()) << "a new load clears the old error";
    EXPECT_EQ(service.loadedModelName(), "openai_whisper-tiny");
}

// An install killed between moving the old model aside and the new one in left the old model
// hidden, and a partial folder; the load puts the old one back instead of fetching the model again.
TEST_F(TranscriptionServiceTest, AModelAKilledInstallHidIsPutBackAndItsLeftoversCleared) {
    defaults.set("whisperModel", "openai_whisper-base");
    const fs::path cacheRoot = temp / "cache";
    // The folder ending in .previous holds the complete old model, and its sibling has an empty
    // weight file. Nothing lies under the plain model name, so without putting the old one back
    // the load would have to install.
    makeModel(cacheRoot / ".openai_whisper-base.partial-Q1w2E3.previous", {{"A.mlmodelc", 3}});
    makeModel(cacheRoot / ".openai_whisper-base.partial-Q1w2E3", {{"A.mlmodelc", 0}});
    makeModel(cacheRoot / ".openai_whisper-small.partial-R4t5Y6", {{"A.mlmodelc", 3}});
    TranscriptionService service(options());
    service.ensureLoaded();
    EXPECT_TRUE(installs.empty()) << "nothing fetched";
    ASSERT_EQ(configs.size(), 1u);
    EXPECT_EQ(configs[0].modelFolder, (cacheRoot / "openai_whisper-base").string());
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(cacheRoot)) left.push_back(entry.path().filename().string());
    // directory_iterator gives no fixed order, so the names are sorted before they are compared.
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"openai_whisper-base"})) << "another model's leftovers go too";
}

// A model folder that was placed but does not load (a tokenizer the engine cannot read) used to fail
// every start the same way; it is set aside and the next attempt installs it afresh. A shipped model
// that does not load stays where it is.
TEST_F(TranscriptionServiceTest, AnInstalledModelThatDoesNotLoadIsSetAsideAndInstalledAfresh) {
    defaults.set("whisperModel", "openai_whisper-base");
    TranscriptionService service(options());
    const fs::path cache = service.modelCacheURL("openai_whisper-base");
    makeModel(cache, {{"A.mlmodelc", 3}});
    failWith = "tokenizer.json: the tokenizer cannot be loaded";
    // The factory throws a plain runtime_error, and the load turns it into a ModelInstallError.
    // Callers can thus catch one type for a failed install and for a model that does not load.
    EXPECT_THROW(service.ensureLoaded(), ModelInstallError);
    // Looks at the path itself without following a link. It has to be free after the failure,
    // since the next attempt decides by what lies there whether it must install.
    EXPECT_FALSE(fs::exists(fs::symlink_status(cache)));
    // The failed attempt does not install at once; that is left to the next call.
    EXPECT_TRUE(installs.empty());

    failWith.reset();
    service.ensureLoaded();
    ASSERT_EQ(installs.size(), 1u);
    EXPECT_FALSE(installs[0].targetExisted);
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(cache.parent_path())) left.push_back(entry.path().filename().string());
    EXPECT_EQ(left, (std::vector<std::string>{"openai_whisper-base"})) << "the folder set aside goes with the next attempt";

    const fs::path bundled = temp / "bundle" / "openai_whisper-small";
    makeModel(bundled, {{"A.mlmodelc", 3}});
    // The same kind of failure with a model from the bundle: the load still throws, but the weight
    // file must be in its place afterwards.
    defaults.set("whisperModel", "openai_whisper-small");
    failWith = "unreadable";
    EXPECT_THROW(service.ensureLoaded(), ModelInstallError);
    EXPECT_TRUE(fs::is_regular_file(bundled / "A.mlmodelc" / "weights" / "weight.bin"));
}

// Without the runtime module no model loads at all, which says nothing about the installed one: it
// stays for the next start, and nothing is fetched again.
TEST_F(TranscriptionServiceTest, AnInstalledModelStaysWhenTheRuntimeModuleCannotBeOpened) {
    defaults.set("whisperModel", "openai_whisper-base");
    TranscriptionService service(options());
    const fs::path cache = service.modelCacheURL("openai_whisper-base");
    makeModel(cache, {{"A.mlmodelc", 3}});
    // Thrown from duringLoad because failWith can only produce a runtime_error, and the error's
    // kind is what separates this case from a damaged model.
    duringLoad = [](const auralex::AuralexConfig&) {
        throw platform::MLError(platform::MLError::Kind::runtimeUnavailable,
                                "The model runtime /nowhere/parlora-ml-runtime.so cannot be used: gone");
    };
    EXPECT_THROW(service.ensureLoaded(), ModelInstallError);
    EXPECT_TRUE(fs::is_regular_file(cache / "A.mlmodelc" / "weights" / "weight.bin"));
    // The second attempt matters: had the first one set the folder aside, this one would find no
    // model and call the installer.
    EXPECT_THROW(service.ensureLoaded(), ModelInstallError);
    EXPECT_TRUE(installs.empty()) << "fetched again";
    EXPECT_TRUE(fs::is_regular_file(cache / "A.mlmodelc" / "weights" / "weight.bin"));
}

TEST_F(TranscriptionServiceTest, InstallProgressIsTheLoadsProgressCapped) {
    defaults.set("whisperModel", "openai_whisper-tiny");
    std::vector<double> seen;
    // The status emits on the test's own thread while that serves events, so seen needs no lock
    // even though the load runs on another one.
    QObject::connect(&status, &LoadStatus::progressChanged, [&] { seen.push_back(status.progress()); });
    duringInstall = [](const WhisperModelInstaller::ProgressHandler& progress) {
        // The 0.0 leaves the value as it was and so causes no signal; 0.2 and 0.7 pass unchanged,
        // and 1.0 arrives as 0.99. With the reset at the end that makes four changes.
        for (double fraction : {0.0, 0.2, 0.7, 1.0}) progress(fraction);
    };
    auto o = options();
    // The fractions are reported back to back, so the fixture's pause of 5 ms between reports has
    // to go for each of them to count.
    o.progressInterval = std::chrono::milliseconds(0);
    TranscriptionService service(o);
    // The load runs off the UI thread, as in the program; the status changes arrive through the event loop.
    auto load = std::async(std::launch::async, [&] { service.ensureLoaded(); });
    ASSERT_TRUE(testsupport::waitForEvents([&] { return load.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    // Rethrows whatever the load threw on its thread, which would otherwise go unnoticed.
    load.get();
    QCoreApplication::processEvents(); // the status changes the finished load queued
    EXPECT_EQ(seen, (std::vector<double>{0.2, 0.7, 0.99, 0.0})) << "capped, then reset by the finished load";
    EXPECT_FALSE(status.loadingModel());
    EXPECT_EQ(status.lastFinished(), "openai_whisper-tiny");
}

TEST_F(TranscriptionServiceTest, ACancelledInstallFailsTheLoadAndKeepsNothing) {
    defaults.set("whisperModel", "openai_whisper-tiny");
    auto o = options();
    std::stop_source stop;
    o.installer = [&](const std::string&, const fs::path&, std::stop_token token, const WhisperModelInstaller::ProgressHandler&) {
        // The stop comes from inside the installer, when the install is under way. The next line
        // sees it only if the token given to ensureLoaded is connected to the one the installer
        // gets.
        stop.request_stop();
        if (token.stop_requested()) throw ModelInstallError(ModelInstallError::Kind::cancelled, "cancelled");
    };
    TranscriptionService service(o);
    try {
        service.ensureLoaded(stop.get_token());
        FAIL() << "loaded although the install was cancelled";
    } catch (const ModelInstallError& error) {
        EXPECT_EQ(error.kind(), ModelInstallError::Kind::cancelled);
    }
    EXPECT_TRUE(configs.empty()) << "no engine is built without a model";
    EXPECT_FALSE(service.pipeline());
    // A cancelled install has a cause of its own, with no engine message as a detail, unlike the
    // unreadable model further up.
    EXPECT_EQ(status.lastError(), SpeechModelProblem::make("openai_whisper-tiny", SpeechModelProblem::Cause::cancelled,
                                                           service.modelCacheURL("openai_whisper-tiny"))
                                      .text());
}

// A stopped meeting processing stops the download it waits for, and the program's end stops one at
// work and refuses later loads: no worker keeps the program waiting for a download.
TEST_F(TranscriptionServiceTest, AStoppedProcessingAndTheProgramsEndStopTheInstallAtWork) {
    defaults.set("whisperModel", "openai_whisper-tiny");
    // Raised when an install begins and lowered when its wait ends, so the second waitForEvents
    // below waits for the second install and cannot be satisfied by the first. Atomic because
    // workers write it while the test thread reads.
    std::atomic<bool> installing{false};
    std::atomic<int> installCalls{0};
    auto o = options();
    o.installer = [&](const std::string&, const fs::path&, std::stop_token token, const WhisperModelInstaller::ProgressHandler&) {
        ++installCalls;
        installing = true;
        std::mutex sleepMutex;
        std::condition_variable_any sleeper;
        // The predicate is never true, so the wait ends through the stop token or the time limit.
        // The token check after it tells the two apart.
        std::unique_lock lock(sleepMutex);
        // A bound only so that a missing stop fails the test instead of hanging it.
        sleeper.wait_for(lock, token, std::chrono::seconds(60), [] { return false; });
        installing = false;
        if (token.stop_requested()) throw ModelInstallError(ModelInstallError::Kind::cancelled, "cancelled");
        throw std::runtime_error("the install was never stopped");
    };
    TranscriptionService service(o);
    // get() rethrows what the work threw. The narrower type is caught first, so another exception
    // is reported with its text instead of passing for a cancellation.
    const auto expectCancelled = [](std::future<void>& work) {
        try {
            work.get();
            ADD_FAILURE() << "finished although stopped";
        } catch (const ModelInstallError& error) {
            EXPECT_EQ(error.kind(), ModelInstallError::Kind::cancelled) << error.what();
        } catch (const std::exception& error) {
            ADD_FAILURE() << error.what();
        }
    };

    std::stop_source processing;
    std::future<void> meeting = std::async(std::launch::async, [&] {
        // mic.wav does not exist, which does not matter: the model is loaded before a track is
        // read, and this call is stopped while it waits for the install.
        service.transcribeRecording(temp / "mic.wav", std::nullopt, std::string("en"), processing.get_token(), {});
    });
    ASSERT_TRUE(testsupport::waitForEvents([&] { return installing.load(); }));
    processing.request_stop();
    expectCancelled(meeting);

    // This load is given no stop token, so shutDown has to reach the install by itself.
    std::future<void> warmUp = std::async(std::launch::async, [&] { service.ensureLoaded(); });
    ASSERT_TRUE(testsupport::waitForEvents([&] { return installing.load(); }));
    service.shutDown();
    expectCancelled(warmUp);
    const int calls = installCalls;
    // Deferred work runs inside get() on this thread, hence after shutDown. It is wrapped in a
    // future merely so that expectCancelled can check it too.
    std::future<void> later = std::async(std::launch::deferred, [&] { service.ensureLoaded(); });
    expectCancelled(later);
    EXPECT_EQ(installCalls, calls) << "no install after the end";
}

// A load on a worker never waits for the status's thread, which may itself be waiting for a pool
// the worker holds: it ends while that thread serves no events, and the changes it queued arrive
// afterwards in the order they happened, with the values they had then.
TEST_F(TranscriptionServiceTest, ALoadOnAWorkerQueuesItsStatusChangesWithoutWaitingForThem) {
    struct Case {
        const char* name;
        std::function<void()> prepare;
        std::optional<std::string> failWith;
        // What the handlers below write down, in order. "loading " with nothing after it means
        // that the loading model was cleared.
        std::vector<std::string> changes;
    };
    const std::vector<Case> cases{
        {"a bundled model", [&] { makeModel(temp / "bundle" / "openai_whisper-base", {{"A.mlmodelc", 1}}); },
         std::nullopt, {"loading openai_whisper-base", "loading ", "finished openai_whisper-base"}},
        {"a broken download repaired, the new one failing",
         [&] { testsupport::writeFile(temp / "cache" / "openai_whisper-base" / "partial", "1"); }, "offline",
         {"loading openai_whisper-base", "repairing 1", "loading ", "repairing 0",
          "error " + SpeechModelProblem::make("openai_whisper-base", SpeechModelProblem::Cause::unreadable,
                                              temp / "cache" / "openai_whisper-base", "offline")
                         .text()}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(temp / "bundle");
        fs::remove_all(temp / "cache");
        c.prepare();
        failWith = c.failWith;
        // A status of its own for each case, so that no change of the case before is mixed in. The
        // factory still reads the fixture's status for repairingDuringLoad, which is not looked at
        // here.
        LoadStatus fresh;
        TranscriptionService::Options o = options();
        o.status = &fresh;
        TranscriptionService service(o);
        std::vector<std::string> changes;
        // Each handler reads the value at the moment the signal arrives. If queued changes carried
        // only the latest state, the first entry would be "loading " and not "loading
        // openai_whisper-base".
        QObject::connect(&fresh, &LoadStatus::loadingModelChanged,
                         [&] { changes.push_back("loading " + fresh.loadingModel().value_or("")); });
        QObject::connect(&fresh, &LoadStatus::isRepairingChanged,
                         [&] { changes.push_back("repairing " + std::to_string(fresh.isRepairing())); });
        QObject::connect(&fresh, &LoadStatus::lastFinishedChanged,
                         [&] { changes.push_back("finished " + fresh.lastFinished().value_or("")); });
        QObject::connect(&fresh, &LoadStatus::lastErrorChanged,
                         [&] { changes.push_back("error " + fresh.lastError().value_or("")); });

        auto load = std::async(std::launch::async, [&] {
            try {
                service.ensureLoaded();
            } catch (const std::runtime_error&) {
            }
        });
        const auto ended = [&](std::chrono::seconds wait) { return load.wait_for(wait) == std::future_status::ready; };
        // This thread serves no events meanwhile; the bound only keeps a load that waits for it from
        // hanging the run, and serving events afterwards lets such a load end.
        const bool endedAlone = ended(std::chrono::seconds(10));
        ASSERT_TRUE(testsupport::waitForEvents([&] { return ended(std::chrono::seconds(0)); }));
        EXPECT_TRUE(endedAlone) << "the load waited for the status's thread to serve it";
        QCoreApplication::processEvents();
        // For the failed repair the order is: model set, repair on, model cleared, repair off,
        // error last. Whoever reacts to the error thus finds the loading already over.
        EXPECT_EQ(changes, c.changes);
    }
}

// A recording hands a chunk of each track to the live transcriber every few seconds. An install that
// failed is not started again by each of them: they wait for a pause that grows with each failure,
// while a retry someone asks for goes ahead at once.
TEST_F(TranscriptionServiceTest, LiveChunksDoNotRestartAFailedInstallUntilThePauseEndsOrSomeoneAsks) {
    defaults.set("whisperModel", "openai_whisper-base");
    // A clock that stands still unless the test moves it, so the pause does not depend on how long
    // the run takes or on how many seconds of audio are fed in.
    std::chrono::steady_clock::time_point now{};
    ModelInstallGate gate({std::chrono::seconds(30), std::chrono::minutes(10), [&] { return now; }});
    std::atomic<int> installCalls{0};
    auto o = options();
    o.installGate = &gate;
    o.installer = [&](const std::string&, const fs::path&, std::stop_token, const WhisperModelInstaller::ProgressHandler&) {
        ++installCalls;
        // Each attempt fails, so no engine ever comes about and a chunk that is let through the
        // gate shows up as one more install call.
        throw ModelInstallError(ModelInstallError::Kind::damagedDownload, "tensor \"model.encoder.conv1.weight\" is cut short");
    };
    TranscriptionService service(o);
    SpeakerDirectory directory(temp.path());
    DiarizationService::Options diarizerOptions;
    diarizerOptions.directory = &directory;
    diarizerOptions.modelLoader = testsupport::loadDiarizerModels;
    DiarizationService diarization(diarizerOptions);

    QThreadPool workers;
    std::atomic<int> started{0};
    StreamingTranscriber::Backend backend = StreamingTranscriber::servicesBackend(service, diarization, workers);
    // The capture copies the original function before the assignment replaces it. Calling
    // backend.transcribe from inside the lambda instead would not reach that original.
    backend.transcribe = [&, chunk = backend.transcribe](const std::vector<float>& samples, const auralex::DecodingOptions& options) {
        ++started;
        return chunk(samples, options);
    };
    StreamingTranscriber transcriber("de", backend);
    transcriber.startStreaming();
    const auto record = [&](int seconds) {
        // One second of silence at 16000 samples a second, given to both tracks in turn as a
        // recording would.
        const std::vector<float> second(16000, 0.0f);
        for (int i = 0; i < seconds; ++i) {
            for (AudioSource source : {AudioSource::microphone, AudioSource::system}) transcriber.appendSamples(second, source);
            // Until no chunk is queued or running and each result has reached the transcriber (a
            // result may queue the channel's next chunk): a chunk queued but not begun yet would
            // otherwise run after the counts below are read.
            do {
                workers.waitForDone();
                QCoreApplication::processEvents();
            } while (!workers.waitForDone(0));
        }
    };

    record(30);
    // Makes the next check mean something: with no chunks started, a low install count would prove
    // nothing about the gate.
    EXPECT_GE(started, 10);
    EXPECT_EQ(installCalls, 1) << "chunks of both tracks, one install";
    EXPECT_NE(transcriber.lastError().find("der Download ist beschädigt"), std::string::npos) << transcriber.lastError();

    // "Erneut versuchen": at once, and a second failure in a row doubles the pause.
    EXPECT_THROW(service.ensureLoaded(), ModelInstallError);
    EXPECT_EQ(installCalls, 2);
    // Two failures in a row turn the pause of 30 seconds into 60. At 59 seconds the chunks are
    // still held back; the one second added further down makes exactly 60, which already counts as
    // over.
    now += std::chrono::seconds(59);
    record(10);
    EXPECT_EQ(installCalls, 2);
    now += std::chrono::seconds(1);
    record(10);
    EXPECT_EQ(installCalls, 3) << "the pause is over: the network may be back";

    // Streaming ends and the pool runs empty while the service, the gate and the counters used by
    // the chunks still exist.
    transcriber.stopStreaming();
    EXPECT_TRUE(transcriber.waitUntilFlushed(std::chrono::seconds(20)));
    workers.waitForDone();
}

TEST(LoadStatusTest, ProgressAndFinishOnlyTouchTheirOwnModel) {
    LoadStatus status;
    status.beginLoading("a");
    // A report for a model that is not being loaded is ignored. For the right one the value is
    // capped, so 2.0 becomes 0.99.
    status.reportProgress("b", 0.5);
    EXPECT_EQ(status.progress(), 0);
    status.reportProgress("a", 2.0);
    EXPECT_EQ(status.progress(), 0.99);
    status.beginRepair("a");
    // The end of b's load leaves a's name and progress alone, yet it does set the error and end
    // the repair, since those two are not tied to a model here.
    status.finishLoading("b", false, "kaputt");
    EXPECT_EQ(status.loadingModel(), "a") << "a newer load keeps its entries";
    EXPECT_EQ(status.progress(), 0.99);
    EXPECT_FALSE(status.isRepairing());
    EXPECT_EQ(status.lastError(), "kaputt");
    // A successful end clears the error that b's failure left behind.
    status.finishLoading("a", true, std::nullopt);
    EXPECT_FALSE(status.loadingModel());
    EXPECT_FALSE(status.lastError());
    EXPECT_EQ(status.lastFinished(), "a");
}

// A download of unknown size is told by what it received; the next load, or a report with a size,
// knows nothing of it.
TEST(LoadStatusTest, TheBytesOfADownloadOfUnknownSizeLastAsLongAsItRuns) {
    LoadStatus status;
    status.beginLoading("a");
    // Created after beginLoading, so it counts the changes made by reports and not those made by
    // the start.
    QSignalSpy changed(&status, &LoadStatus::progressChanged);
    // The fraction stays at 0 and just the byte count is new. A check that compared fractions
    // alone would send no signal, and a display would stand still during such a download.
    status.reportProgress("a", {0, 12'345'678});
    EXPECT_EQ(status.receivedBytes(), 12'345'678);
    EXPECT_EQ(changed.count(), 1) << "the bytes alone are a change";
    status.reportProgress("b", {0, 99});
    EXPECT_EQ(status.receivedBytes(), 12'345'678);
    // A bare fraction carries no byte count, so the old one is dropped instead of standing beside
    // a progress it does not belong to.
    status.reportProgress("a", 0.7);
    EXPECT_EQ(status.receivedBytes(), std::nullopt);
    status.reportProgress("a", {0.7, 5});
    // Starting the same model again is a new load: the 0.7 reported just before must not carry
    // over.
    status.beginLoading("a");
    EXPECT_EQ(status.receivedBytes(), std::nullopt);
    EXPECT_EQ(status.progress(), 0);
}

TEST(TranscriptionServiceValuesTest, ExpectedSizesAndDecodingOptions) {
    const std::vector<std::pair<std::string, std::int64_t>> sizes{
        {"openai_whisper-tiny", 75'000'000},      {"openai_whisper-base", 145'000'000},
        {"openai_whisper-small", 480'000'000},    {"openai_whisper-medium", 1'500'000'000},
        {"openai_whisper-large-v3-turbo", 1'600'000'000}, {"openai_whisper-huge", 200'000'000}};
    // Whisper has no size called "huge", so the last entry shows what an unknown name gets:
    // 200'000'000 bytes.
    for (const auto& [name, bytes] : sizes) EXPECT_EQ(TranscriptionService::expectedModelBytes(name), bytes) << name;

    const auralex::DecodingOptions options = TranscriptionService::decodingOptions("en");
    // Starts from the engine's defaults and changes three fields, so the comparison of the whole
    // struct also notices an option that nobody thought to check singly.
    auralex::DecodingOptions expected;
    expected.language = "en";
    expected.skipSpecialTokens = true;
    expected.suppressBlank = true;
    EXPECT_EQ(options, expected) << "only these differ from the engine's defaults";
    // The comparison above would still hold if a default of the engine changed, because both sides
    // would move together. These fixed values catch that.
    EXPECT_EQ(options.task, auralex::DecodingTask::transcribe);
    EXPECT_EQ(options.temperatureFallbackCount, 5);
    EXPECT_EQ(options.compressionRatioThreshold, 2.4f);
    EXPECT_EQ(options.noSpeechThreshold, 0.6f);
    EXPECT_FALSE(options.chunkingStrategy);
}

class RecordingTranscriptionTest : public TranscriptionServiceTest {
protected:
    // With the model in the bundle, the loads in these tests need no installer and go straight to
    // the scripted engine.
    void SetUp() override { makeModel(temp / "bundle" / "openai_whisper-base", {{"A.mlmodelc", 1}}); }
};

TEST_F(RecordingTranscriptionTest, LanguageComesFromTheArgumentOrTheSetting) {
    struct Case {
        const char* name;
        std::optional<std::string> stored; // absent: key missing
        std::optional<std::string> argument;
        // What the engine is told and what the transcript says can differ: with an empty setting
        // the engine gets no language at all, while a transcript without files still reports "de".
        std::optional<std::string> engineSees;
        std::string resultWithoutFiles;
    };
    const std::vector<Case> cases{
        {"missing key", std::nullopt, std::nullopt, "de", "de"},
        {"stored empty", "", std::nullopt, std::nullopt, "de"},
        {"stored en", "en", std::nullopt, "en", "en"},
        {"argument wins", "en", "fr", "fr", "fr"},
    };
    testsupport::writeFile(temp / "mic.wav", "");
    engine->files[temp / "mic.wav"] = {testsupport::result({{0, 1, "Hallo"}}, "xx")};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A missing key and a stored empty string are different cases, so the key is removed here
        // and not set to "".
        if (c.stored) defaults.set("whisperLanguage", *c.stored); else defaults.remove("whisperLanguage");
        engine->languages.clear();
        TranscriptionService service(options());
        const Transcript none = service.transcribeRecording(std::nullopt, std::nullopt, c.argument);
        EXPECT_TRUE(none.segments.empty());
        EXPECT_EQ(none.language, c.resultWithoutFiles);
        EXPECT_TRUE(service.pipeline()) << "the model is loaded even without files";
        service.transcribeRecording(temp / "mic.wav", std::nullopt, c.argument);
        ASSERT_EQ(engine->languages.size(), 1u);
        EXPECT_EQ(engine->languages[0], c.engineSees);
    }
}

TEST_F(RecordingTranscriptionTest, MergesBothTracksSortedWithMicrophoneFirstOnTies) {
    const fs::path mic = temp / "mic.wav", system = temp / "system.wav";
    engine->files[mic] = {testsupport::result({{0, 2, " Hallo. "}, {4, 5, "Tschüss."}}, "de")};
    engine->files[system] = {testsupport::result({{1, 3, "Guten Tag."}, {4, 6, "Bis bald."}, {7, 8, "[BLANK_AUDIO]"}}, "en")};
    struct Case {
        std::optional<std::string> language;
        std::string expected;
    };
    // With "de" stored, the setting decides. With an empty one the files' own languages count, and
    // the system track's "en" goes before the microphone's "de".
    for (const Case& c : {Case{std::nullopt, "de"}, Case{"", "en"}}) {
        defaults.set("whisperLanguage", c.language.value_or("de"));
        TranscriptionService service(options());
        const Transcript transcript = service.transcribeRecording(mic, system);
        std::vector<std::string> order;
        for (const auto& s : transcript.segments) order.push_back(s.text + "|" + s.speakerLabel.value_or("-"));
        // Ordered by start time 0, 1, 4 and 4; at the tie the microphone's line comes first. The
        // blank marker at 7 is dropped, and system lines have no speaker label.
        EXPECT_EQ(order, (std::vector<std::string>{"Hallo.|You", "Guten Tag.|-", "Tschüss.|You", "Bis bald.|-"}));
        EXPECT_EQ(transcript.segments[2].source, AudioSource::microphone);
        EXPECT_EQ(transcript.language, c.expected) << "without a language the system file's decides";
    }
    TranscriptionService service(options());
    EXPECT_EQ(service.transcribeRecording(mic, std::nullopt, "").language, "de") << "microphone only";
    // The scripted engine does not know missing.wav and throws. The microphone's finished result
    // is not returned as half a transcript.
    EXPECT_THROW(service.transcribeRecording(mic, temp / "missing.wav"), std::runtime_error)
        << "a failing file fails the whole call";

    // Progress after each track; a stop request is a cancellation, not a transcript.
    std::vector<double> fractions;
    service.transcribeRecording(mic, system, "", {}, [&](double f) { fractions.push_back(f); });
    EXPECT_EQ(fractions, (std::vector<double>{0.5, 1.0}));
    std::stop_source stopped;
    // Requested before the call, and the model is loaded by now, so the stop shows as a
    // CancellationError and not as a cancelled install.
    stopped.request_stop();
    EXPECT_THROW(service.transcribeRecording(mic, system, "", stopped.get_token()), platform::CancellationError);
}

// A stretch is heard with context on either side: its chunk is that window, with every segment
// heard in it timed from the window's start, for the live lines beside it to be stitched to.
TEST_F(RecordingTranscriptionTest, AStretchIsAChunkOfItsWindowWithEverySegmentHeardInIt) {
    const fs::path mic = temp / "mic.wav";
    // Twelve seconds of sound, long enough that the window around the stretch is not cut short at
    // either end of the file.
    const std::vector<float> silence(12 * 16000, 0.0f);
    platform::WavWriter::writeFile(mic, silence.data(), silence.size(), 16000, 1);
    // Read from 4 s to 11 s around the stretch from 6 s to 9 s; times from 4 s. The engine's last
    // time reaches past what it was given.
    engine->samplesResults = {testsupport::result({{0.0f, 0.8f, "Ja."},
                                                   {0.8f, 2.4f, "Wir fangen an mit dem Budget."},
                                                   {3.0f, 4.0f, "Dann die Zahlen."},
                                                   {4.6f, 6.0f, "Und die Kosten."},
                                                   {6.0f, 7.4f, "Tschüss."}})};
    TranscriptionService service(options());
    const TranscriptionService::HeardStretches heard =
        service.transcribeStretches({{mic, AudioSource::microphone, {TranscriptCoverage::Stretch{6.0, 9.0}}}}, "de");
    // Two seconds are added on either side: 6 - 2 = 4 and 9 + 2 = 11, so 7 seconds or 112000
    // samples reach the engine.
    EXPECT_EQ(engine->samplesGiven, std::vector<std::size_t>{7 * 16000});
    EXPECT_EQ(heard.language, "de");
    ASSERT_EQ(heard.chunks.size(), 1u);
    const HeardChunk& chunk = heard.chunks[0];
    EXPECT_EQ(chunk.source, AudioSource::microphone);
    EXPECT_NEAR(chunk.start, 4.0, 1e-9);
    EXPECT_NEAR(chunk.end, 11.0, 1e-9);
    struct Kept {
        std::string text;
        double start, end;
    };
    // Each time is the engine's plus the window's start of 4 s, so 0.8 becomes 4.8. The last end
    // would be 4 + 7.4 = 11.4 and is cut to the window's end at 11. "Ja." lies wholly before the
    // stretch and is kept all the same.
    const std::vector<Kept> expected{{"Ja.", 4.0, 4.8},
                                     {"Wir fangen an mit dem Budget.", 4.8, 6.4},
                                     {"Dann die Zahlen.", 7.0, 8.0},
                                     {"Und die Kosten.", 8.6, 10.0},
                                     {"Tschüss.", 10.0, 11.0}};
    ASSERT_EQ(chunk.lines.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(expected[i].text);
        const TranscriptSegment& s = chunk.lines[i].segment;
        EXPECT_EQ(s.text, expected[i].text);
        // The engine's times are floats, and a value such as 0.8 is not exact in them, hence the
        // tolerance.
        EXPECT_NEAR(s.startTime, expected[i].start, 1e-4);
        EXPECT_NEAR(s.endTime, expected[i].end, 1e-4);
        EXPECT_EQ(s.source, AudioSource::microphone);
    }
}

TEST_F(RecordingTranscriptionTest, NoEngineNoFile) {
    TranscriptionService service(options());
    try {
        // Unlike transcribeRecording, this call does not load a model itself. It needs an earlier
        // ensureLoaded and reports modelUnavailable without one.
        service.transcribeFile(temp / "mic.wav", AudioSource::microphone, std::nullopt);
        ADD_FAILURE() << "no error";
    } catch (const TranscriptionError& error) {
        EXPECT_EQ(error.kind(), TranscriptionError::Kind::modelUnavailable);
    }
    // Listed with no results, so the file can be read but nothing was heard. That gives an empty
    // transcript in the default language and is no error.
    engine->files[temp / "empty.wav"] = {};
    service.ensureLoaded();
    const Transcript empty = service.transcribeFile(temp / "empty.wav", AudioSource::system, std::nullopt);
    EXPECT_TRUE(empty.segments.empty());
    EXPECT_EQ(empty.language, "de");
}

TEST(ModelFolderTest, CompletenessRules) {
    testsupport::TempDir temp;
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;
        bool complete;
    };
    // A folder is complete when it has at least one .mlmodelc entry and each of those has a weight
    // file that is not empty. Other entries do not count for or against it.
    const std::vector<Case> cases{
        {"one complete model", [](auto& f) { makeModel(f, {{"A.mlmodelc", 1}}); }, true},
        {"other entries beside", [](auto& f) { makeModel(f, {{"A.mlmodelc", 1}}); testsupport::writeFile(f / "config.json", "{}"); }, true},
        {"no compiled model", [](auto& f) { makeModel(f, {}); testsupport::writeFile(f / "config.json", "{}"); }, false},
        {"one weight empty", [](auto& f) { makeModel(f, {{"A.mlmodelc", 1}, {"B.mlmodelc", 0}}); }, false},
        {"weight missing", [](auto& f) { makeModel(f, {{"A.mlmodelc", 1}}); fs::create_directories(f / "C.mlmodelc"); }, false},
        {"a plain file", [](auto& f) { testsupport::writeFile(f, "x"); }, false},
        {"nothing", [](auto&) {}, false},
    };
    int i = 0;
    for (const Case& c : cases) {
        // A new path for each case. The one for "nothing" is never created, so the check has to
        // answer false for a missing folder instead of throwing.
        const fs::path folder = temp / std::to_string(i++);
        c.make(folder);
        EXPECT_EQ(TranscriptionService::isModelFolderComplete(folder), c.complete) << c.name;
    }
}

} // namespace
