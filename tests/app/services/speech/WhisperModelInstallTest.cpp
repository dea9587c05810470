// The first use of a speech model as the program meets it: the service fetches the published
// checkpoint from a model hub (a real loopback server), converts it, loads it with the real engine,
// and afterwards needs no network; cancelled or damaged installs leave nothing behind.

// libtorch's headers come before Qt's.
#include "tests/conversion/whisper/WhisperReference.h"

#include <gtest/gtest.h>

#include <QObject>
#include <QThreadPool>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <unistd.h>
#include <sys/resource.h>
#include <atomic>
#include <set>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "FakeRepositoryServer.h"
#include "app/services/speech/LoadStatus.h"
#include "app/services/speech/TranscriptionService.h"
#include "app/services/speech/WhisperModelInstaller.h"
#include "engine/auralex/Auralex.h"
#include "platform/audio/WavWriter.h"
#include "platform/defaults/UserDefaults.h"
#include "conversion/common/FolderPlacement.h"
#include "conversion/fetch/CheckpointFetch.h"
#include "platform/net/HttpClient.h"
#include "tests/support/FileSizeLimit.h"
#include "tests/support/Polling.h"
#include "tests/support/SkipUnlessCI.h"
#include "tests/support/StopAfter.h"
#include "tests/support/SmallDisk.h"
#include "testing/TempDir.h"
#include "tests/support/PlainGreedy.h"

namespace fs = std::filesystem;
using namespace parlora;

namespace {

std::vector<std::string> entriesOf(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : fs::recursive_directory_iterator(folder, error))
        names.push_back(fs::relative(entry.path(), folder).string());
    std::sort(names.begin(), names.end());
    return names;
}

// The load fails as a full disk, in the German words the screens show.
void expectFullDisk(TranscriptionService& service, const char* success) {
    try {
        service.ensureLoaded();
        ADD_FAILURE() << success;
    } catch (const ModelInstallError& error) {
        EXPECT_EQ(error.kind(), ModelInstallError::Kind::noSpace) << error.what();
        EXPECT_EQ(std::string(error.what()).rfind("Sprachmodell „Tiny“ konnte nicht geladen werden: Speicher voll.", 0), 0u)
            << error.what();
    }
}

// A disk of its own on `folder` with room for a hub checkpoint (`model`'s files) and the model made
// from it twice over: the sizes of the checkpoint and of its weights, and the mounted disk.
struct DiskForTwoInstalls {
    DiskForTwoInstalls(const fs::path& model, const fs::path& folder)
        : checkpoint(sizeOfFiles(model)), weights(fs::file_size(model / "model.safetensors")),
          small(folder, 2 * checkpoint + 2 * weights + (4 << 20)) {}
    static std::uintmax_t sizeOfFiles(const fs::path& folder) {
        std::uintmax_t bytes = 0;
        for (const auto& entry : fs::directory_iterator(folder)) bytes += entry.file_size();
        return bytes;
    }
    const std::uintmax_t checkpoint;
    const std::uintmax_t weights;
    testsupport::SmallDisk small;
};

class WhisperModelInstallTest : public ::testing::Test {
protected:
    WhisperModelInstallTest() : defaults(temp / "defaults.json") {
        publish("openai/whisper-tiny", 11);
        testsupport::FakeRepositoryServer::Options serverOptions;
        serverOptions.root = hubRoot;
        server = std::make_unique<testsupport::FakeRepositoryServer>(serverOptions);
        EXPECT_TRUE(server->start());
        defaults.set("whisperModel", "openai_whisper-tiny");
    }

    void publish(const std::string& repo, uint64_t seed) {
        const whispertest::TinyShape shape;
        whispertest::writeCheckpoint(hubRoot / repo, shape, whispertest::randomWeights(shape, seed));
    }

    TranscriptionService::Options options() {
        TranscriptionService::Options o;
        o.bundledModelsFolder = temp / "bundle";
        o.modelCacheFolder = cache;
        o.defaults = &defaults;
        o.status = &status;
        o.progressInterval = std::chrono::milliseconds(0);
        o.hub.endpoint = server->baseURL();
        o.hub.downloadBase = snapshots;
        return o;
    }

    fs::path wav() {
        std::vector<float> samples(16000 * 2);
        for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<float>(0.2 * std::sin(0.05 * double(i)));
        const fs::path file = temp / "speech.wav";
        platform::WavWriter::writeFile(file, samples.data(), samples.size(), 16000, 1);
        return file;
    }

    testsupport::TempDir temp;
    const fs::path hubRoot = temp / "hub";
    const fs::path cache = temp / "cache";
    const fs::path snapshots = temp / "snapshots";
    platform::UserDefaults defaults;
    LoadStatus status;
    std::unique_ptr<testsupport::FakeRepositoryServer> server;
};

TEST(WhisperModelNames, MapToThePublishedCheckpoints) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases{
        {"openai_whisper-tiny", "openai/whisper-tiny"},
        {"openai_whisper-base", "openai/whisper-base"},
        {"openai_whisper-small", "openai/whisper-small"},
        {"openai_whisper-medium", "openai/whisper-medium"},
        {"openai_whisper-large-v3-turbo", "openai/whisper-large-v3-turbo"},
        {"openai_whisper-tiny.en", "openai/whisper-tiny.en"},
        {"openai_whisper-", std::nullopt},
        {"distil-whisper_large", std::nullopt},
        {"openai_whisper-../x", std::nullopt},
        {"openai_whisper-a/b", std::nullopt},
    };
    for (const auto& [name, repo] : cases) EXPECT_EQ(WhisperModelInstaller::hubRepository(name), repo) << name;
}

TEST_F(WhisperModelInstallTest, FirstLoadDownloadsConvertsWithProgressAndLoadsAndTheNextNeedsNoNetwork) {
    std::vector<double> seen;
    QObject::connect(&status, &LoadStatus::progressChanged, [&] { seen.push_back(status.progress()); });
    {
        TranscriptionService service(options());
        service.ensureLoaded();
        ASSERT_TRUE(service.pipeline());
        EXPECT_NO_THROW(service.transcribeFile(wav(), AudioSource::microphone, "en"));
    }
    EXPECT_TRUE(TranscriptionService::isModelFolderComplete(cache / "openai_whisper-tiny"));
    EXPECT_EQ(fs::directory_iterator(cache)->path().filename(), "openai_whisper-tiny");
    EXPECT_EQ(entriesOf(cache).front(), "openai_whisper-tiny") << "nothing hidden beside the model";
    EXPECT_TRUE(entriesOf(snapshots / "models").empty()) << "the fetched checkpoint is removed after conversion";
    // Download (below 0.6) and conversion (above) are one rising progress.
    ASSERT_GE(seen.size(), 3u);
    EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [](double p) { return p > 0 && p < 0.6; }));
    EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [](double p) { return p > 0.6 && p < 0.99; }));
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end() - 1));
    EXPECT_EQ(seen.back(), 0.0) << "reset by the finished load";
    EXPECT_EQ(status.lastFinished(), "openai_whisper-tiny");

    const int files = server->stats()["files"].get<int>();
    EXPECT_EQ(files, 5);
    server->stop();
    TranscriptionService again(options());
    again.ensureLoaded();
    EXPECT_TRUE(again.pipeline());
    EXPECT_EQ(again.loadedModelName(), "openai_whisper-tiny");
}

// A published checkpoint as the hub serves it, installed by its model name and loaded by the engine:
// (name, how the hub's files are made, the variant the engine recognises, the prompt it decodes).
struct HubCheckpointCase {
    std::string name;
    std::string modelName;
    bool englishOnly;
    std::optional<auralex::ModelVariant> variant; // absent: any multilingual one (a shape of no published size)
    std::vector<int64_t> prompt; // without timestamps, language "en"
};

void PrintTo(const HubCheckpointCase& c, std::ostream* out) { *out << c.name; }

class HubCheckpoint : public WhisperModelInstallTest, public ::testing::WithParamInterface<HubCheckpointCase> {
protected:
    // The real files of "openai/whisper-tiny.en" beside random weights of its shape.
    void publishEnglishOnly(const std::string& repo) {
        whispertest::publishTinyEnglish(hubRoot / repo, 21);
    }
};

TEST_P(HubCheckpoint, IsFetchedConvertedAndDecodedWithItsOwnControlTokens) {
    const HubCheckpointCase& c = GetParam();
    const std::string repo = *WhisperModelInstaller::hubRepository(c.modelName);
    if (c.englishOnly) {
        publishEnglishOnly(repo);
    } else {
        // Written here in the hub's layout, stored as float16 as the larger published checkpoints are.
        const whispertest::TinyShape shape;
        whispertest::writeCheckpoint(hubRoot / repo, shape, whispertest::randomWeights(shape, 13), torch::kHalf);
    }
    WhisperModelInstaller::Options hub;
    hub.endpoint = server->baseURL();
    hub.downloadBase = snapshots;
    std::vector<double> seen;
    const fs::path target = cache / c.modelName;
    WhisperModelInstaller(hub).install(c.modelName, target, {}, [&](const InstallProgress& progress) { seen.push_back(progress.fraction); });

    ASSERT_FALSE(seen.empty());
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
    EXPECT_EQ(seen.back(), 1.0);
    EXPECT_TRUE(TranscriptionService::isModelFolderComplete(target));
    EXPECT_EQ(entriesOf(snapshots / "models"), std::vector<std::string>{}) << "the fetched checkpoint is removed";
    std::set<std::string> requested;
    const nlohmann::json stats = server->stats();
    for (const auto& request : stats["requests"]) requested.insert(request["path"].get<std::string>());
    for (const std::string& file : WhisperModelInstaller::hubFiles())
        EXPECT_TRUE(requested.count("/" + repo + "/resolve/main/" + file)) << file << " fetched from " << repo;
    server->stop();

    // The engine loads the placed folder without any network and reads the checkpoint's vocabulary.
    auralex::AuralexConfig config;
    config.verbose = false;
    config.download = false;
    config.modelFolder = target.string();
    auralex::Auralex engine(config);
    if (c.variant) {
        EXPECT_EQ(engine.modelVariant(), *c.variant);
    }
    EXPECT_EQ(auralex::isMultilingual(engine.modelVariant()), !c.englishOnly);
    const auralex::DecodingOptions options = testsupport::plainGreedy(16);
    std::vector<int64_t> decoded;
    engine.transcribeFile(wav().string(), options,
                          [&decoded](const auralex::TranscriptionProgress& progress) -> std::optional<bool> {
                              decoded = progress.tokens;
                              return std::nullopt;
                          });
    ASSERT_GT(decoded.size(), c.prompt.size());
    EXPECT_EQ(std::vector<int64_t>(decoded.begin(), decoded.begin() + static_cast<std::ptrdiff_t>(c.prompt.size())), c.prompt);
}

INSTANTIATE_TEST_SUITE_P(
    Vocabularies, HubCheckpoint,
    ::testing::Values(
        // <|startoftranscript|> <|notimestamps|> of the English-only vocabulary: no language, no task.
        HubCheckpointCase{"EnglishOnly", "openai_whisper-tiny.en", true, auralex::ModelVariant::tinyEn, {50257, 50362}},
        // <|startoftranscript|> <|en|> <|transcribe|> <|notimestamps|>.
        HubCheckpointCase{"Multilingual", "openai_whisper-base", false, std::nullopt, {50258, 50259, 50359, 50363}}),
    [](const ::testing::TestParamInfo<HubCheckpointCase>& info) { return info.param.name; });

// A killed install left checkpoint files and a partial download in the snapshot; the next install
// removes them with its own, and keeps what was someone's own copy or a live download's.
TEST_F(WhisperModelInstallTest, FilesAKilledInstallLeftGoWithTheNextInstallsAndOwnFilesStay) {
    const fs::path snapshot = snapshots / "models" / "openai" / "whisper-tiny";
    fs::create_directories(snapshot);
    for (const char* file : {"model.safetensors", "config.json", "tokenizer.json"})
        fs::copy_file(hubRoot / "openai/whisper-tiny" / file, snapshot / file);
    std::ofstream(snapshot / ".parlora-fetching") << "model.safetensors\nconfig.json\n../../../../defaults.json\n";
    const std::string live = "model.safetensors.part-" + std::to_string(::getpid()) + "-0-1";
    for (const std::string& partial : {std::string("model.safetensors.part-2147483000-0-1"), live})
        std::ofstream(snapshot / partial) << "partial";

    WhisperModelInstaller::Options hub;
    hub.endpoint = server->baseURL();
    hub.downloadBase = snapshots;
    WhisperModelInstaller(hub).install("openai_whisper-tiny", cache / "openai_whisper-tiny");
    EXPECT_TRUE(TranscriptionService::isModelFolderComplete(cache / "openai_whisper-tiny"));
    EXPECT_EQ(entriesOf(snapshot), (std::vector<std::string>{live, "tokenizer.json"}));
    EXPECT_TRUE(fs::exists(temp / "defaults.json")) << "the marker names nothing outside the checkpoint";
}

// Cancelled while the checkpoint arrives, and while it is converted.
TEST_F(WhisperModelInstallTest, ACancelledInstallLeavesNoFolderAndNoCheckpointFiles) {
    for (const auto& [from, to] : std::vector<std::pair<double, double>>{{0.0, 0.6}, {0.6, 1.0}}) {
        SCOPED_TRACE(from);
        TranscriptionService service(options());
        bool cancelled = false;
        auto connection = QObject::connect(&status, &LoadStatus::progressChanged, [&] {
            if (!cancelled && status.progress() > from && status.progress() < to) {
                cancelled = true;
                service.cancelLoading();
            }
        });
        try {
            service.ensureLoaded();
            FAIL() << "loaded although cancelled";
        } catch (const ModelInstallError& error) {
            EXPECT_EQ(error.kind(), ModelInstallError::Kind::cancelled) << error.what();
        }
        QObject::disconnect(connection);
        EXPECT_TRUE(cancelled);
        EXPECT_FALSE(service.pipeline());
        EXPECT_EQ(entriesOf(cache), std::vector<std::string>{}) << "no model folder, no partial, no lock";
        EXPECT_EQ(entriesOf(snapshots / "models"), std::vector<std::string>{}) << "no checkpoint files";
    }
}

TEST_F(WhisperModelInstallTest, ATruncatedCheckpointIsRefusedNamingTheTensorAndThePreviousModelStillWorks) {
    TranscriptionService service(options());
    service.ensureLoaded();
    const auto previous = service.pipeline();
    ASSERT_TRUE(previous);

    publish("openai/whisper-base", 12);
    const fs::path weights = hubRoot / "openai/whisper-base" / "model.safetensors";
    fs::resize_file(weights, fs::file_size(weights) - 1000);
    defaults.set("whisperModel", "openai_whisper-base");
    try {
        service.ensureLoaded();
        FAIL() << "a truncated checkpoint was accepted";
    } catch (const ModelInstallError& error) {
        EXPECT_EQ(error.kind(), ModelInstallError::Kind::damagedDownload) << error.what();
        EXPECT_NE(std::string(error.what()).find("tensor \"model."), std::string::npos) << error.what();
    }
    EXPECT_EQ(service.pipeline(), previous);
    EXPECT_EQ(service.loadedModelName(), "openai_whisper-tiny");
    EXPECT_NO_THROW(service.transcribeFile(wav(), AudioSource::microphone, "en"));
    std::vector<std::string> inCache;
    for (const auto& entry : fs::directory_iterator(cache)) inCache.push_back(entry.path().filename().string());
    EXPECT_EQ(inCache, std::vector<std::string>({"openai_whisper-tiny"})) << "no base folder, no partial, no lock";
    EXPECT_EQ(entriesOf(snapshots / "models"), std::vector<std::string>{});
}

TEST_F(WhisperModelInstallTest, NoHubAndNoSnapshotIsNoConnection) {
    auto o = options();
    server->stop();
    TranscriptionService service(o);
    try {
        service.ensureLoaded();
        FAIL() << "loaded without any source";
    } catch (const ModelInstallError& error) {
        EXPECT_EQ(error.kind(), ModelInstallError::Kind::noConnection) << error.what();
    }
    EXPECT_EQ(entriesOf(cache), std::vector<std::string>{});
}

// A disk that fills while the downloaded checkpoint is converted (the files past 2 MB fail from
// then on): the install fails as a full disk, in German, and leaves nothing; the process goes on. The
// archive writer's second failure used to end the process here (std::terminate).
TEST_F(WhisperModelInstallTest, ADiskThatFillsDuringTheConversionFailsTheInstallAsAFullDisk) {
    TranscriptionService service(options());
    std::optional<testsupport::FileSizeLimit> fullDisk;
    auto connection = QObject::connect(&status, &LoadStatus::progressChanged, [&] {
        if (!fullDisk && status.progress() >= 0.6) fullDisk.emplace(2u << 20);
    });
    expectFullDisk(service, "installed onto a full disk");
    QObject::disconnect(connection);
    ASSERT_TRUE(fullDisk) << "the conversion never began";
    fullDisk.reset();
    EXPECT_EQ(entriesOf(cache), std::vector<std::string>{}) << "no model, partial or lock";
    EXPECT_EQ(entriesOf(snapshots / "models"), std::vector<std::string>{}) << "no checkpoint files";
}

// A recording shares the disk with the model cache: neither the download nor the conversion may
// take it below the space kept free for recordings; what they refuse leaves nothing behind. A cache
// on a disk of its own needs only room for the model, however large the reserve.
TEST_F(WhisperModelInstallTest, DownloadAndConversionLeaveTheReserveForRecordingsFree) {
    const fs::path disk = temp / "disk";
    const DiskForTwoInstalls room(hubRoot / "openai/whisper-tiny", disk);
    if (!room.small.available()) SKIP_UNLESS_CI(room.small.reason());
    const std::uintmax_t size = room.small.freeBytes();

    struct Case {
        const char* name;
        std::uintmax_t reserve;
        bool recordingsOnTheCacheDisk;
        bool installs;
    };
    const std::vector<Case> cases{
        {"the download would cross it", size - room.weights / 2, true, false},
        {"the conversion would cross it", size - room.checkpoint - room.weights / 2, true, false},
        {"both stay above it", size - room.checkpoint - 2 * room.weights, true, true},
        {"a reserve larger than the cache disk, kept on the recordings' disk", size + (16 << 20), false, true},
        {"a reserve larger than the disk holding both", size + (16 << 20), true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto o = options();
        o.modelCacheFolder = disk / "cache";
        o.hub.downloadBase = disk / "snapshots";
        o.hub.reserveBytes = c.reserve;
        o.hub.recordingsFolder = c.recordingsOnTheCacheDisk ? disk / "Parlora" / "Audio" : temp / "Parlora" / "Audio";
        TranscriptionService service(o);
        if (c.installs) {
            EXPECT_NO_THROW(service.ensureLoaded());
            EXPECT_TRUE(TranscriptionService::isModelFolderComplete(disk / "cache" / "openai_whisper-tiny"));
            fs::remove_all(disk / "cache");
            continue;
        }
        expectFullDisk(service, "installed into the reserve");
        EXPECT_EQ(entriesOf(disk / "cache"), std::vector<std::string>{}) << "no model, partial or lock";
        EXPECT_EQ(entriesOf(disk / "snapshots" / "models"), std::vector<std::string>{}) << "no checkpoint files";
    }
}

// The install that would end a page inside the reserve: measured once without a reserve, then run
// again with the reserve ending a page above where the first one ended. The check that finds the
// reserve crossed stops the install, and nothing of the model stays, not even once it was placed.
TEST_F(WhisperModelInstallTest, AnInstallEndingInsideTheReservePlacesNothing) {
    const fs::path disk = temp / "disk";
    const DiskForTwoInstalls room(hubRoot / "openai/whisper-tiny", disk);
    if (!room.small.available()) SKIP_UNLESS_CI(room.small.reason());
    WhisperModelInstaller::Options hub;
    hub.endpoint = server->baseURL();
    hub.downloadBase = disk / "snapshots";
    hub.recordingsFolder = disk / "Parlora" / "Audio";
    const fs::path target = disk / "cache" / "openai_whisper-tiny";
    fs::create_directories(target.parent_path());

    hub.reserveBytes = 0;
    std::uintmax_t atTheEnd = 0;
    WhisperModelInstaller(hub).install("openai_whisper-tiny", target, {}, [&](const InstallProgress& progress) {
        if (progress.fraction >= 1.0) atTheEnd = room.small.freeBytes();
    });
    ASSERT_TRUE(TranscriptionService::isModelFolderComplete(target));
    ASSERT_GT(atTheEnd, 0u);
    fs::remove_all(target);

    hub.reserveBytes = atTheEnd + 4096;
    std::vector<double> seen;
    try {
        WhisperModelInstaller(hub).install("openai_whisper-tiny", target, {}, [&](const InstallProgress& progress) { seen.push_back(progress.fraction); });
        ADD_FAILURE() << "installed a page into the reserve";
    } catch (const ModelInstallError& error) {
        EXPECT_EQ(error.kind(), ModelInstallError::Kind::noSpace) << error.what();
        EXPECT_TRUE(std::string(error.what()).starts_with("Speicher voll:")) << error.what();
    }
    EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [](double p) { return p >= 0.6; })) << "the download was let through";
    EXPECT_EQ(entriesOf(target.parent_path()), std::vector<std::string>{}) << "no model, partial or lock";
    EXPECT_EQ(entriesOf(disk / "snapshots" / "models"), std::vector<std::string>{}) << "no checkpoint files";
}

// A checkpoint that creeps in, a byte every 2 ms (30 KB a minute, far above the stall floor, and
// hours for its weights): the install ends as too slow, in German, and frees the one-install gate, so
// the next install goes ahead at once. So does one of which nothing tells the length (a listing
// without sizes, an answer without Content-Length): it is judged against the most the checkpoint of
// the model it claims to be can take. Should the creep be let run, a bound of a minute cancels it and
// the kind says so.
TEST_F(WhisperModelInstallTest, ACreepingDownloadEndsAsTooSlowAndTheNextInstallGoesAhead) {
    using namespace std::chrono_literals;
    using Misbehaviour = testsupport::FakeRepositoryServer::Misbehaviour;
    platform::HttpClient::Options http;
    http.slowestFinish = 2s;
    http.rateWindow = 500ms;
    const platform::HttpClient impatient(http);
    for (const bool lengthKnown : {true, false}) {
        SCOPED_TRACE(lengthKnown ? "listed and announced length" : "no length at all");
        server->reset();
        testsupport::FakeRepositoryServer::Rule creep{"*/model.safetensors", 0, "json", 1, 0, Misbehaviour::drip, 2};
        creep.lengthless = !lengthKnown;
        server->addRule(creep);
        if (!lengthKnown) server->addRule({"/api/models/*", 0, "json", -1, 0, Misbehaviour::unsized});
        ModelInstallGate gate;
        auto o = options();
        o.hub.httpClient = &impatient;
        o.installGate = &gate;
        TranscriptionService service(o);

        const testsupport::StopAfter bound(std::chrono::minutes(1));
        try {
            service.ensureLoaded(bound.token());
            ADD_FAILURE() << "a creeping download was taken";
        } catch (const ModelInstallError& error) {
            EXPECT_EQ(error.kind(), ModelInstallError::Kind::tooSlow) << error.what();
            EXPECT_TRUE(std::string(error.what()).starts_with(
                "Sprachmodell „Tiny“ konnte nicht geladen werden: die Übertragung ist zu langsam."))
                << error.what();
        }
        EXPECT_FALSE(gate.busy()) << "the failed install holds no turn";
        EXPECT_EQ(entriesOf(cache), std::vector<std::string>{}) << "no model, partial or lock";

        EXPECT_NO_THROW(service.ensureLoaded());
        EXPECT_EQ(service.loadedModelName(), "openai_whisper-tiny");
        fs::remove_all(cache);
    }
}

// A checkpoint listed without sizes has no whole to count against: while it downloads, the install
// reports the bytes received (its fraction cannot move), then the conversion's fraction as before.
TEST_F(WhisperModelInstallTest, ACheckpointListedWithoutSizesReportsTheBytesItReceived) {
    server->addRule({"/api/models/*", 0, "json", -1, 0, testsupport::FakeRepositoryServer::Misbehaviour::unsized});
    WhisperModelInstaller::Options hub;
    hub.endpoint = server->baseURL();
    hub.downloadBase = snapshots;
    std::vector<InstallProgress> seen;
    WhisperModelInstaller(hub).install("openai_whisper-tiny", cache / "openai_whisper-tiny", {},
                                       [&](const InstallProgress& progress) { seen.push_back(progress); });
    ASSERT_TRUE(TranscriptionService::isModelFolderComplete(cache / "openai_whisper-tiny"));

    std::int64_t checkpoint = 0;
    for (const std::string& file : WhisperModelInstaller::hubFiles())
        if (std::error_code missing; fs::exists(hubRoot / "openai/whisper-tiny" / file, missing))
            checkpoint += std::int64_t(fs::file_size(hubRoot / "openai/whisper-tiny" / file));
    const auto firstWithBytes = std::find_if(seen.begin(), seen.end(), [](const auto& p) { return p.receivedBytes.has_value(); });
    const auto afterBytes = std::find_if(firstWithBytes, seen.end(), [](const auto& p) { return !p.receivedBytes.has_value(); });
    ASSERT_NE(firstWithBytes, seen.end()) << "the download said nothing of what it received";
    EXPECT_TRUE(std::none_of(afterBytes, seen.end(), [](const auto& p) { return p.receivedBytes.has_value(); }))
        << "the bytes are told while the download runs, and only then";
    std::vector<std::int64_t> received;
    for (auto p = firstWithBytes; p != afterBytes; ++p) {
        received.push_back(*p->receivedBytes);
        EXPECT_EQ(p->fraction, 0.0) << "no listed size, no fraction";
    }
    EXPECT_GT(received.size(), 2U) << "told as the bytes arrive, not once at the end";
    EXPECT_TRUE(std::is_sorted(received.begin(), received.end()));
    EXPECT_EQ(received.back(), checkpoint);
    std::vector<double> fractions;
    for (const InstallProgress& p : seen) fractions.push_back(p.fraction);
    EXPECT_TRUE(std::is_sorted(fractions.begin(), fractions.end()));
    EXPECT_EQ(seen.back(), InstallProgress(1.0));
}

// Two programs over one model cache: while the first installs the model, the second is told another
// program does; once the first has ended, the second loads the model without being asked again, the
// one the first placed, or (when the first ended without one, or was killed and left its placement's
// lock file behind) one it installs itself. The lock of the test's own fetch stands for the first
// program's install. That load runs where the program's other model work runs, at its priority.
TEST_F(WhisperModelInstallTest, ASecondProgramLoadsTheModelOnceTheFirstHasEndedItsInstall) {
    QThreadPool modelWork;
    std::atomic<int> loadNice{-100};
    enum class End { placedTheModel, endedWithoutIt, killedMidPlacement };
    for (const End end : {End::placedTheModel, End::endedWithoutIt, End::killedMidPlacement}) {
        const bool placedByTheFirst = end == End::placedTheModel;
        SCOPED_TRACE(end == End::placedTheModel   ? "placed by the first"
                     : end == End::endedWithoutIt ? "the first ended without it"
                                                  : "the first was killed while placing it");
        server->reset();
        fs::remove_all(cache);
        if (end == End::killedMidPlacement) {
            // The lock file a killed placement leaves: there, but nobody holds it.
            const fs::path stale = convertwhisper::FolderPlacement::lockFile(cache / "openai_whisper-tiny");
            fs::create_directories(stale.parent_path());
            std::ofstream(stale).put('\n');
        }
        auto first = std::make_unique<CheckpointFetch>(
            CheckpointFetch::clientOptions(options().hub, server->baseURL(), std::nullopt, {}), "openai/whisper-tiny",
            WhisperModelInstaller::hubFiles());

        auto o = options();
        o.status = nullptr;
        o.elsewhereInterval = std::chrono::milliseconds(20);
        o.workers = &modelWork;
        o.engineFactory = [&loadNice](const auralex::AuralexConfig& config) {
            loadNice = ::getpriority(PRIO_PROCESS, id_t(::gettid()));
            return makeAuralexEngine(config);
        };
        TranscriptionService second(o);
        try {
            second.ensureLoaded();
            ADD_FAILURE() << "installed beside another program's install";
        } catch (const ModelInstallError& error) {
            EXPECT_EQ(error.kind(), ModelInstallError::Kind::installedElsewhere) << error.what();
            EXPECT_NE(std::string(error.what()).find("ein anderes Programm richtet es gerade ein."), std::string::npos);
        }
        EXPECT_TRUE(second.waitingForOtherInstall());
        // While the first is at work the second neither loads nor fetches.
        EXPECT_FALSE(testsupport::waitFor([&] { return second.pipeline() != nullptr; }, std::chrono::milliseconds(200)));
        EXPECT_EQ(server->stats()["files"].get<int>(), 0);

        if (placedByTheFirst) {
            WhisperModelInstaller::Options elsewhere = options().hub;
            elsewhere.downloadBase = temp / "first-snapshots";
            WhisperModelInstaller(elsewhere).install("openai_whisper-tiny", cache / "openai_whisper-tiny");
        }
        first.reset();

        EXPECT_TRUE(testsupport::waitFor([&] { return second.loadedModelName() == "openai_whisper-tiny"; }));
        EXPECT_TRUE(testsupport::waitFor([&] { return !second.waitingForOtherInstall(); }));
        EXPECT_EQ(server->stats()["files"].get<int>(), 5) << "the checkpoint is fetched once, by one of the two";
        EXPECT_EQ(loadNice, backgroundWorkNice())
            << "the load ran above the other model work";
    }
}

} // namespace
