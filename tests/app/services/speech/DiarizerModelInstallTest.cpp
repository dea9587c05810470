// The speaker models' first use as the program meets it: both published checkpoints are fetched from a
// model hub (a real loopback server that guards the segmentation repository by token, as the hub
// does), converted by the converters handed in (here: they write the generated diarizer models), and
// placed only when both are ready; without access or network the service says in German what to do.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <future>
#include <map>
#include <random>
#include <set>
#include <utility>

#include <QThreadPool>

#include "FakeRepositoryServer.h"
#include "app/model/MeetingStorage.h"
#include "conversion/fetch/CheckpointFetch.h"
#include "app/services/speech/DiarizationService.h"
#include "app/services/speech/DiarizerModelInstaller.h"
#include "app/services/speech/DiarizerModelStatus.h"
#include "app/services/speech/LiveCapture.h"
#include "platform/audio/WavWriter.h"
#include "platform/dispatch/Cancellation.h"
#include "platform/ml/MLError.h"
#include "tests/app/services/recording/RecordingTestSupport.h"
#include "tests/app/services/speech/SpeechTestSupport.h"
#include "tests/support/NoProxy.h"
#include "tests/support/Polling.h"
#include "testing/PulseAudioDaemon.h"
#include "tests/support/SkipUnlessCI.h"
#include "tests/support/SmallDisk.h"
#include "tests/support/ScopedEnvironment.h"
#include "testing/TempDir.h"
#include "toolkit/diarization/DiarizerManager.h"

namespace fs = std::filesystem;
using namespace parlora;

namespace {

const bool proxiesCleared = testsupport::clearProxyEnvironment();

constexpr const char* secret = "hf_parlora_test";
constexpr const char* segmentationRepo = DiarizerModelInstaller::segmentationRepository;
constexpr const char* embeddingRepo = DiarizerModelInstaller::embeddingRepository;

std::vector<std::string> treeOf(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : fs::recursive_directory_iterator(folder, error))
        names.push_back(fs::relative(entry.path(), folder).string());
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::string> topLevelOf(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

using testsupport::ScopedEnvironment;

// What the converters were handed, and a switch for a checkpoint they refuse.
struct ConverterLog {
    std::vector<std::pair<std::string, std::set<std::string>>> calls; // model, files of the checkpoint folder
    std::function<void(const std::string& model)> during;             // runs inside each conversion
};

// Writes the generated model named `model` into the output folder, as the real converters write
// theirs. A checkpoint whose weights begin "damaged:<tensor>" is refused naming that tensor, as a
// converter refuses a missing tensor.
DiarizerModelInstaller::Converter generatedModel(const std::string& model, ConverterLog* log,
                                                 const std::string& writeAs = {}) {
    return [model, log, writeAs](const fs::path& checkpoint, const fs::path& output, std::stop_token) {
        if (log) {
            std::set<std::string> files;
            // Hidden files are the fetch's own bookkeeping.
            for (const auto& entry : fs::directory_iterator(checkpoint))
                if (entry.is_regular_file() && !entry.path().filename().string().starts_with("."))
                    files.insert(entry.path().filename().string());
            log->calls.emplace_back(model, files);
            if (log->during) log->during(model);
        }
        std::ifstream weights(checkpoint / "pytorch_model.bin", std::ios::binary);
        std::string head(64, '\0');
        weights.read(head.data(), std::streamsize(head.size()));
        head.resize(std::size_t(weights.gcount()));
        if (head.starts_with("damaged:"))
            throw std::runtime_error("tensor \"" + head.substr(8, head.find('\n') - 8) + "\" is missing");
        fs::copy(testsupport::diarizerModels() / model, output / (writeAs.empty() ? model : writeAs),
                 fs::copy_options::recursive);
    };
}

class DiarizerModelInstallTest : public ::testing::Test {
protected:
    DiarizerModelInstallTest() {
        publish(segmentationRepo, 300'000, 1);
        publish(embeddingRepo, 1'500'000, 2);
        testsupport::FakeRepositoryServer::Options serverOptions;
        serverOptions.root = hubRoot;
        serverOptions.token = secret;
        serverOptions.gatedRepositories = {segmentationRepo};
        server = std::make_unique<testsupport::FakeRepositoryServer>(serverOptions);
        EXPECT_TRUE(server->start());
    }

    // A checkpoint in the hub's layout; the bytes stand for the weights, which the converters here
    // do not read beyond their first line.
    void publish(const std::string& repo, std::size_t bytes, unsigned seed, const std::string& head = {}) {
        const fs::path folder = hubRoot / repo;
        fs::create_directories(folder);
        std::ofstream(folder / "config.yaml") << "task:\n  duration: 10.0\n";
        std::string weights(bytes, '\0');
        std::mt19937 random(seed);
        for (char& c : weights) c = char('a' + random() % 26);
        weights.replace(0, head.size(), head);
        std::ofstream(folder / "pytorch_model.bin", std::ios::binary) << weights;
    }

    DiarizerModelInstaller::Options options(std::optional<std::string> token = std::string(secret)) {
        DiarizerModelInstaller::Options o;
        o.hub.endpoint = server->baseURL();
        o.hub.downloadBase = snapshots;
        o.hub.token = token;
        o.segmentation = generatedModel("pyannote_segmentation.mlmodelc", &converted);
        o.embedding = generatedModel("wespeaker_v2.mlmodelc", &converted);
        return o;
    }

    // The repositories the server was asked about, with the authorisation each request carried.
    std::vector<std::pair<std::string, std::string>> requests() const {
        std::vector<std::pair<std::string, std::string>> seen;
        const nlohmann::json stats = server->stats();
        for (const auto& request : stats["requests"])
            seen.emplace_back(request["path"].get<std::string>(),
                              request["authorization"].is_null() ? "" : request["authorization"].get<std::string>());
        return seen;
    }

    void expectNothingLeft() {
        EXPECT_FALSE(fs::exists(models)) << "no models folder: " << testing::PrintToString(treeOf(models.parent_path()));
        EXPECT_EQ(treeOf(snapshots / "models"), std::vector<std::string>{}) << "no checkpoint files";
    }

    testsupport::TempDir temp;
    const fs::path hubRoot = temp / "hub";
    const fs::path snapshots = temp / "snapshots";
    const fs::path models = temp / "models" / "speaker-diarization";
    ConverterLog converted;
    std::unique_ptr<testsupport::FakeRepositoryServer> server;
};

TEST_F(DiarizerModelInstallTest, FetchesBothCheckpointsConvertsThemAndPlacesBothModelsWithOneRisingProgress) {
    std::vector<double> seen;
    DiarizerModelInstaller(options()).install(models, {}, [&](const InstallProgress& progress) { seen.push_back(progress.fraction); });

    EXPECT_TRUE(DiarizerModelInstaller::isComplete(models));
    EXPECT_EQ(topLevelOf(models), (std::vector<std::string>{"pyannote_segmentation.mlmodelc", "wespeaker_v2.mlmodelc"}))
        << "nothing hidden beside the models";
    EXPECT_EQ(treeOf(models / "wespeaker_v2.mlmodelc"), treeOf(testsupport::diarizerModels() / "wespeaker_v2.mlmodelc"));
    EXPECT_EQ(treeOf(snapshots / "models"), std::vector<std::string>{}) << "the fetched checkpoints are removed";
    const std::set<std::string> checkpointFiles{"config.yaml", "pytorch_model.bin"};
    ASSERT_EQ(converted.calls.size(), 2u);
    EXPECT_EQ(converted.calls[0], std::make_pair(std::string("pyannote_segmentation.mlmodelc"), checkpointFiles));
    EXPECT_EQ(converted.calls[1], std::make_pair(std::string("wespeaker_v2.mlmodelc"), checkpointFiles));

    std::set<std::string> fetched;
    for (const auto& [path, authorization] : requests()) {
        if (path.find("/resolve/") != std::string::npos) fetched.insert(path);
        EXPECT_EQ(authorization, std::string("Bearer ") + secret) << path;
    }
    EXPECT_EQ(fetched, (std::set<std::string>{"/pyannote/segmentation-3.0/resolve/main/config.yaml",
                                              "/pyannote/segmentation-3.0/resolve/main/pytorch_model.bin",
                                              "/pyannote/wespeaker-voxceleb-resnet34-LM/resolve/main/config.yaml",
                                              "/pyannote/wespeaker-voxceleb-resnet34-LM/resolve/main/pytorch_model.bin"}));

    // Download (below 0.6) and conversion (above) are one rising progress that ends at 1.
    ASSERT_GE(seen.size(), 4u);
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
    EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [](double p) { return p > 0.1 && p < 0.6; }));
    EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [](double p) { return p > 0.6 && p < 1.0; }));
    EXPECT_EQ(seen.back(), 1.0);

    // What was placed is what the diarizer runs.
    const auto loaded = sonexa::DiarizerModels::load(models / "pyannote_segmentation.mlmodelc",
                                                     models / "wespeaker_v2.mlmodelc");
    sonexa::DiarizerManager diarizer(sonexa::DiarizerConfig::defaultConfig());
    diarizer.initialize(loaded);
    EXPECT_EQ(diarizer.extractEnrollmentEmbedding(testsupport::voice(150, 3)).size(), 256u);
}

// The token as the toolkit's downloads read it: the first of its three variables that is set, an
// empty one included; the hub's address from the toolkit's registry variables.
TEST_F(DiarizerModelInstallTest, TakesTheTokenAndTheHubFromTheToolkitsVariables) {
    struct Case {
        const char* name;
        std::map<std::string, std::optional<std::string>> variables;
        bool admitted;
    };
    const std::vector<Case> cases{
        {"HF_TOKEN", {{"HF_TOKEN", secret}}, true},
        {"HUGGING_FACE_HUB_TOKEN", {{"HUGGING_FACE_HUB_TOKEN", secret}}, true},
        {"HUGGINGFACEHUB_API_TOKEN", {{"HUGGINGFACEHUB_API_TOKEN", secret}}, true},
        {"HF_TOKEN first", {{"HF_TOKEN", "hf_other"}, {"HUGGING_FACE_HUB_TOKEN", secret}}, false},
        {"an empty HF_TOKEN counts as set", {{"HF_TOKEN", ""}, {"HUGGINGFACEHUB_API_TOKEN", secret}}, false},
        {"none", {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedEnvironment environment;
        for (const char* name : {"HF_TOKEN", "HUGGING_FACE_HUB_TOKEN", "HUGGINGFACEHUB_API_TOKEN", "MODEL_REGISTRY_URL"})
            environment.set(name, std::nullopt);
        environment.set("REGISTRY_URL", server->baseURL());
        for (const auto& [name, value] : c.variables) environment.set(name.c_str(), value);
        DiarizerModelInstaller::Options o = options();
        o.hub.endpoint.reset();
        o.hub.token.reset();
        std::error_code ignored;
        fs::remove_all(models, ignored);
        try {
            DiarizerModelInstaller(o).install(models);
            EXPECT_TRUE(c.admitted) << "installed without the token";
            EXPECT_TRUE(DiarizerModelInstaller::isComplete(models));
        } catch (const ModelInstallError& error) {
            EXPECT_FALSE(c.admitted) << error.what();
            EXPECT_EQ(error.kind(), ModelInstallError::Kind::accessDenied) << error.what();
            EXPECT_EQ(error.repository(), segmentationRepo);
        }
    }
}

// The gated repository comes first, so a missing or refused token costs no other download.
TEST_F(DiarizerModelInstallTest, WithoutAccessToTheGatedRepositoryNothingElseIsFetchedAndNothingIsLeft) {
    for (const std::optional<std::string>& token : {std::optional<std::string>(), std::optional<std::string>("hf_other")}) {
        SCOPED_TRACE(token.value_or("no token"));
        server->reset();
        try {
            DiarizerModelInstaller(options(token)).install(models);
            FAIL() << "installed without access";
        } catch (const ModelInstallError& error) {
            EXPECT_EQ(error.kind(), ModelInstallError::Kind::accessDenied) << error.what();
            EXPECT_EQ(error.repository(), segmentationRepo);
        }
        std::set<int> statuses;
        const nlohmann::json stats = server->stats();
        for (const auto& request : stats["requests"]) {
            EXPECT_EQ(request["path"].get<std::string>().find(embeddingRepo), std::string::npos) << request.dump();
            statuses.insert(request["status"].get<int>());
        }
        EXPECT_EQ(statuses, std::set<int>{token ? 403 : 401});
        EXPECT_TRUE(converted.calls.empty());
        expectNothingLeft();
    }
}

TEST_F(DiarizerModelInstallTest, WithoutNetworkItIsNoConnection) {
    server->stop();
    try {
        DiarizerModelInstaller(options()).install(models);
        FAIL() << "installed without any source";
    } catch (const ModelInstallError& error) {
        EXPECT_EQ(error.kind(), ModelInstallError::Kind::noConnection) << error.what();
    }
    expectNothingLeft();
}

// Stopped while the larger checkpoint arrives, and while the first model is converted.
TEST_F(DiarizerModelInstallTest, ACancelledInstallLeavesNoFolderAndNoCheckpointFiles) {
    for (const bool whileConverting : {false, true}) {
        SCOPED_TRACE(whileConverting ? "while converting" : "while downloading");
        std::stop_source stop;
        bool stopped = false;
        converted.during = [&](const std::string&) {
            if (whileConverting) stopped = stop.request_stop();
        };
        try {
            DiarizerModelInstaller(options()).install(models, stop.get_token(), [&](const InstallProgress& progress) {
                if (!whileConverting && progress.fraction > 0.1 && progress.fraction < 0.6) stopped = stop.request_stop() || stopped;
            });
            FAIL() << "installed although cancelled";
        } catch (const ModelInstallError& error) {
            EXPECT_EQ(error.kind(), ModelInstallError::Kind::cancelled) << error.what();
        }
        EXPECT_TRUE(stopped);
        EXPECT_EQ(converted.calls.size(), whileConverting ? 1u : 0u);
        converted.calls.clear();
        expectNothingLeft();
    }
}

// One model install of the program at a time: while another holds its turn, this one asks the hub
// nothing, and a stop ends its wait.
TEST_F(DiarizerModelInstallTest, WaitsWhileAnotherModelInstallsAndCanBeStoppedMeanwhile) {
    ModelInstallGate gate;
    auto o = options();
    o.gate = &gate;
    for (const bool stopWhileWaiting : {true, false}) {
        SCOPED_TRACE(stopWhileWaiting ? "stopped while waiting" : "its turn comes");
        std::optional<ModelInstallGate::Turn> whisper(gate.enter("Whisper openai_whisper-base", {}));
        std::stop_source stop;
        std::future<void> install = std::async(std::launch::async, [&] { DiarizerModelInstaller(o).install(models, stop.get_token()); });
        ASSERT_TRUE(testsupport::waitFor([&] { return gate.waiting() == 1; }));
        EXPECT_TRUE(requests().empty()) << "asked the hub while another install ran";
        if (stopWhileWaiting) {
            stop.request_stop();
            try {
                install.get();
                ADD_FAILURE() << "installed although stopped";
            } catch (const ModelInstallError& error) {
                EXPECT_EQ(error.kind(), ModelInstallError::Kind::cancelled) << error.what();
            }
            EXPECT_TRUE(requests().empty());
            expectNothingLeft();
            continue;
        }
        whisper.reset();
        EXPECT_NO_THROW(install.get());
        EXPECT_TRUE(DiarizerModelInstaller::isComplete(models));
        EXPECT_FALSE(gate.busy()) << "the turn is given back";
    }
}

// The speaker models share the disk with the recordings too: their downloads and conversions stop
// short of the space kept for recordings and leave nothing behind. Where the recordings go to another
// disk, the models' disk needs only room for them, however large the reserve.
TEST_F(DiarizerModelInstallTest, DownloadsAndConversionsLeaveTheReserveForRecordingsFree) {
    const fs::path disk = temp / "disk";
    testsupport::SmallDisk small(disk, 8 << 20);
    if (!small.available()) SKIP_UNLESS_CI(small.reason());
    const std::uintmax_t size = small.freeBytes();
    const fs::path onDisk = disk / "models" / "speaker-diarization";
    const std::uintmax_t checkpoints = 1'800'000; // both weights files as published above, with room for the configs
    struct Case {
        const char* name;
        std::uintmax_t reserve;
        bool recordingsOnTheModelsDisk;
        bool installs;
    };
    const std::vector<Case> cases{
        {"the second download would cross it", size - 300'000 - 750'000, true, false},
        {"the first conversion would cross it", size - checkpoints - 150'000, true, false},
        {"a reserve larger than the models' disk, kept on the recordings' disk", size + (16 << 20), false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        converted.calls.clear();
        auto o = options();
        o.hub.downloadBase = disk / "snapshots";
        o.hub.reserveBytes = c.reserve;
        o.hub.recordingsFolder = c.recordingsOnTheModelsDisk ? disk / "Parlora" / "Audio" : temp / "Parlora" / "Audio";
        if (c.installs) {
            EXPECT_NO_THROW(DiarizerModelInstaller(o).install(onDisk));
            EXPECT_TRUE(DiarizerModelInstaller::isComplete(onDisk));
            fs::remove_all(onDisk);
            continue;
        }
        try {
            DiarizerModelInstaller(o).install(onDisk);
            ADD_FAILURE() << "installed into the reserve";
        } catch (const ModelInstallError& error) {
            EXPECT_EQ(error.kind(), ModelInstallError::Kind::noSpace) << error.what();
            EXPECT_EQ(std::string(error.what()).rfind("Speicher voll", 0), 0u) << error.what();
        }
        EXPECT_TRUE(converted.calls.empty()) << "refused before converting";
        EXPECT_FALSE(fs::exists(onDisk));
        EXPECT_EQ(treeOf(disk / "snapshots" / "models"), std::vector<std::string>{}) << "no checkpoint files";
    }
}

TEST_F(DiarizerModelInstallTest, ADamagedCheckpointIsRefusedNamingTheTensorAndThePreviousModelsStay) {
    DiarizerModelInstaller(options()).install(models);
    // Marks the copy in place, so that a replacement by an identical conversion shows too.
    testsupport::writeFile(models / "pyannote_segmentation.mlmodelc" / "installed-first", "");
    const auto before = treeOf(models);
    const std::string weights = testsupport::readFile(models / "wespeaker_v2.mlmodelc" / "weights" / "weight.bin");

    publish(embeddingRepo, 400'000, 3, "damaged:resnet.layer3.5.conv2.weight\n");
    try {
        DiarizerModelInstaller(options()).install(models);
        FAIL() << "a damaged checkpoint was accepted";
    } catch (const ModelInstallError& error) {
        EXPECT_EQ(error.kind(), ModelInstallError::Kind::damagedDownload) << error.what();
        EXPECT_EQ(error.repository(), embeddingRepo);
        EXPECT_NE(std::string(error.what()).find("resnet.layer3.5.conv2.weight"), std::string::npos) << error.what();
    }
    EXPECT_EQ(treeOf(models), before) << "both previous models, neither replaced, nothing half-written beside them";
    EXPECT_EQ(testsupport::readFile(models / "wespeaker_v2.mlmodelc" / "weights" / "weight.bin"), weights);
    EXPECT_EQ(treeOf(snapshots / "models"), std::vector<std::string>{});
    EXPECT_NO_THROW(sonexa::DiarizerModels::load(models / "pyannote_segmentation.mlmodelc", models / "wespeaker_v2.mlmodelc"));
}

// The converters run in the runtime module: a module that cannot be opened is said as the program's
// failure, not as a damaged download to fetch again, and leaves nothing behind.
TEST_F(DiarizerModelInstallTest, ARuntimeModuleThatCannotBeOpenedFailsTheInstallAsNoDamagedDownload) {
    const std::string module = "/nowhere/parlora-ml-runtime.so";
    auto o = options();
    o.segmentation = [&](const fs::path&, const fs::path&, std::stop_token) {
        throw platform::MLError(platform::MLError::Kind::runtimeUnavailable,
                                "The model runtime " + module + " cannot be used: no such file", module);
    };
    try {
        DiarizerModelInstaller(o).install(models);
        ADD_FAILURE() << "installed without a runtime";
    } catch (const ModelInstallError& error) {
        EXPECT_EQ(error.kind(), ModelInstallError::Kind::failed) << error.what();
        EXPECT_NE(std::string(error.what()).find(module), std::string::npos) << error.what();
    }
    expectNothingLeft();
}

// A converter that wrote a model the diarizer cannot feed, or none at all: nothing replaces anything.
TEST_F(DiarizerModelInstallTest, AConvertedModelTheDiarizerCannotFeedIsNotPlaced) {
    struct Case {
        const char* name;
        DiarizerModelInstaller::Converter segmentation;
        const char* named; // in the message
    };
    const std::vector<Case> cases{
        {"the embedding model under the segmentation's name",
         generatedModel("wespeaker_v2.mlmodelc", nullptr, "pyannote_segmentation.mlmodelc"), "\"audio\" [1,1,160000]"},
        {"no model folder", [](const fs::path&, const fs::path&, std::stop_token) {}, "wrote no pyannote_segmentation"},
        {"a folder that does not load",
         [](const fs::path&, const fs::path& output, std::stop_token) {
             fs::create_directories(output / "pyannote_segmentation.mlmodelc" / "weights");
             std::ofstream(output / "pyannote_segmentation.mlmodelc" / "coremldata.bin") << "{";
         },
         "does not load"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DiarizerModelInstaller::Options o = options();
        o.segmentation = c.segmentation;
        try {
            DiarizerModelInstaller(o).install(models);
            FAIL() << "placed";
        } catch (const ModelInstallError& error) {
            EXPECT_EQ(error.kind(), ModelInstallError::Kind::failed) << error.what();
            EXPECT_NE(std::string(error.what()).find(c.named), std::string::npos) << error.what();
        }
        expectNothingLeft();
    }
}

// The service over the installer: what the recorder's diarization does on a machine that never had
// the speaker models.
class DiarizerFirstUseTest : public DiarizerModelInstallTest {
protected:
    DiarizationService::Options serviceOptions(std::optional<std::string> token = std::string(secret)) {
        DiarizationService::Options o;
        o.directory = &directory;
        o.modelsFolder = models;
        o.install = options(std::move(token));
        o.status = &status;
        return o;
    }

    fs::path writeWav(const std::string& name, const std::vector<float>& samples) {
        const fs::path file = temp / name;
        platform::WavWriter::writeFile(file, samples.data(), samples.size(), 16000, 1);
        return file;
    }

    // Two voices on the microphone: the first speaks, the second answers.
    Transcript twoVoices(fs::path& micURL) {
        std::vector<float> mic;
        testsupport::addVoice(mic, 150, 0.5, 4.0);
        testsupport::addVoice(mic, 300, 4.6, 9.0);
        micURL = writeWav("mic.wav", mic);
        Transcript transcript;
        transcript.language = "de";
        for (const auto& [start, end] : std::vector<std::pair<double, double>>{{0.5, 4.0}, {4.6, 9.0}}) {
            TranscriptSegment segment;
            segment.id = Uuid::random();
            segment.text = "x";
            segment.startTime = start;
            segment.endTime = end;
            segment.source = AudioSource::microphone;
            transcript.segments.push_back(segment);
        }
        return transcript;
    }

    static std::vector<std::string> labelsOf(const Transcript& transcript) {
        std::vector<std::string> labels;
        for (const auto& segment : transcript.segments) labels.push_back(segment.speakerLabel.value_or("-"));
        return labels;
    }

    SpeakerDirectory directory{temp.path()};
    DiarizerModelStatus status;
};

TEST_F(DiarizerFirstUseTest, TheFirstMeetingInstallsTheModelsAndNamesTheSpeakersAndTheNextStartNeedsNoNetwork) {
    std::vector<double> progress;
    QObject::connect(&status, &DiarizerModelStatus::changed, [&] {
        if (status.installing()) progress.push_back(status.progress());
    });
    fs::path micURL;
    const Transcript transcript = twoVoices(micURL);
    {
        DiarizationService service(serviceOptions());
        const Transcript named = service.diarizeMeeting(transcript, micURL, std::nullopt);
        EXPECT_EQ(labelsOf(named), (std::vector<std::string>{"Speaker A", "Speaker B"}));
        EXPECT_FALSE(service.lastModelProblem());
    }
    EXPECT_TRUE(DiarizerModelInstaller::isComplete(models));
    ASSERT_GE(progress.size(), 3u);
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
    EXPECT_FALSE(status.installing());
    EXPECT_EQ(status.problem(), std::nullopt);

    server->stop();
    converted.calls.clear();
    DiarizationService again(serviceOptions());
    again.loadModels();
    EXPECT_TRUE(again.manager());
    EXPECT_TRUE(converted.calls.empty()) << "nothing converted again";
}

// Installed models that do not load only because the runtime module cannot be opened are neither
// fetched nor converted again, and stay. In a process of its own, whose first model load comes after
// the module's place was changed.
TEST_F(DiarizerFirstUseTest, InstalledModelsWithoutARuntimeModuleAreNotMadeAgain) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const char* name : {"pyannote_segmentation.mlmodelc", "wespeaker_v2.mlmodelc"}) {
        testsupport::writeFile(models / name / "coremldata.bin", "installed");
        testsupport::writeFile(models / name / "weights" / "weight.bin", "installed");
    }
    ASSERT_TRUE(DiarizerModelInstaller::isComplete(models));
    const auto loadWithoutRuntime = [&] {
        setenv("PARLORA_ML_RUNTIME", "/nowhere/parlora-ml-runtime.so", 1);
        DiarizationService service(serviceOptions());
        bool failed = false;
        try {
            service.loadModels();
        } catch (const std::exception& error) {
            failed = std::string(error.what()).find("/nowhere/parlora-ml-runtime.so") != std::string::npos;
        }
        const bool kept = testsupport::readFile(models / "wespeaker_v2.mlmodelc" / "coremldata.bin") == "installed";
        std::fprintf(stderr, "failed %d, converted %zu, requests %zu, kept %d\n", failed, converted.calls.size(),
                     requests().size(), kept);
        std::_Exit(failed && converted.calls.empty() && requests().empty() && kept ? 0 : 1);
    };
    EXPECT_EXIT(loadWithoutRuntime(), testing::ExitedWithCode(0), "");
}

// Two programs over one models folder: while the first installs the models, the second is told
// another program does; once the first has placed them and ended, the second loads them without being
// asked again. The lock of the test's own fetch stands for the first program's install.
TEST_F(DiarizerFirstUseTest, ASecondProgramLoadsTheModelsOnceTheFirstHasPlacedThem) {
    auto first = std::make_unique<CheckpointFetch>(
        CheckpointFetch::clientOptions(options().hub, server->baseURL(), std::string(secret), {}), segmentationRepo,
        DiarizerModelInstaller::hubFiles());
    auto o = serviceOptions();
    o.status = nullptr;
    o.elsewhereInterval = std::chrono::milliseconds(20);
    DiarizationService second(o);
    try {
        second.loadModels();
        ADD_FAILURE() << "installed beside another program's install";
    } catch (const ModelInstallError& error) {
        EXPECT_EQ(error.kind(), ModelInstallError::Kind::installedElsewhere) << error.what();
        EXPECT_NE(std::string(error.what()).find("ein anderes Programm richtet es gerade ein."), std::string::npos);
    }
    EXPECT_TRUE(second.waitingForOtherInstall());
    EXPECT_FALSE(testsupport::waitFor([&] { return second.manager() != nullptr; }, std::chrono::milliseconds(200)));

    auto elsewhere = options();
    elsewhere.hub.downloadBase = temp / "first-snapshots";
    DiarizerModelInstaller(elsewhere).install(models);
    first.reset();

    EXPECT_TRUE(testsupport::waitFor([&] { return second.manager() != nullptr; }));
    EXPECT_FALSE(second.lastModelProblem()) << "the other program's word is gone with its install";
    EXPECT_TRUE(testsupport::waitFor([&] { return !second.waitingForOtherInstall(); }));
    EXPECT_EQ(converted.calls.size(), 2u) << "converted once, by the first";
}

// A models folder whose embedding model broke is made again on the next load.
TEST_F(DiarizerFirstUseTest, ABrokenModelsFolderIsConvertedAgain) {
    DiarizerModelInstaller(options()).install(models);
    testsupport::writeFile(models / "wespeaker_v2.mlmodelc" / "coremldata.bin", "{");
    converted.calls.clear();
    DiarizationService service(serviceOptions());
    service.loadModels();
    EXPECT_TRUE(service.manager());
    EXPECT_EQ(converted.calls.size(), 2u);
    EXPECT_NO_THROW(sonexa::DiarizerModels::load(models / "pyannote_segmentation.mlmodelc", models / "wespeaker_v2.mlmodelc"));
}

TEST_F(DiarizerFirstUseTest, WithoutATokenTheServiceSaysWhatToDoInGermanAndLiveEmbeddingsDoNotAskAgain) {
    DiarizationService service(serviceOptions(std::nullopt));
    fs::path micURL;
    const Transcript transcript = twoVoices(micURL);
    std::string message;
    try {
        service.diarizeMeeting(transcript, micURL, std::nullopt);
        FAIL() << "diarized without the models";
    } catch (const ModelInstallError& error) {
        EXPECT_EQ(error.kind(), ModelInstallError::Kind::accessDenied);
        message = error.what();
    }
    const std::string page = server->baseURL() + "/pyannote/segmentation-3.0";
    EXPECT_TRUE(message.starts_with("Sprecher-Modell konnte nicht geladen werden: ")) << message;
    EXPECT_NE(message.find("HF_TOKEN"), std::string::npos) << message;
    EXPECT_NE(message.find("Nutzungsbedingungen auf " + page + " annehmen"), std::string::npos) << message;
    EXPECT_NE(message.find("ohne Sprecher-Erkennung"), std::string::npos) << message;
    ASSERT_TRUE(service.lastModelProblem());
    EXPECT_EQ(service.lastModelProblem()->cause, DiarizerModelProblem::Cause::noToken);
    EXPECT_EQ(status.problem(), message) << "the settings and the status show the same words";
    EXPECT_FALSE(fs::exists(models));

    // The live transcriber asks for an embedding every few seconds: that does not start another download.
    const auto asked = server->stats()["total"].get<int>();
    EXPECT_FALSE(service.extractEmbedding(testsupport::voice(150, 2)));
    EXPECT_EQ(server->stats()["total"].get<int>(), asked);
    // An explicit load (a tap on the status, a new meeting) tries again.
    EXPECT_THROW(service.loadModels(), ModelInstallError);
    EXPECT_GT(server->stats()["total"].get<int>(), asked);
}

TEST_F(DiarizerFirstUseTest, OfflineTheServiceSaysRetryOnlineAndAfterwardsWorks) {
    const int port = server->port();
    server->stop();
    DiarizationService service(serviceOptions());
    fs::path micURL;
    const Transcript transcript = twoVoices(micURL);
    try {
        service.diarizeMeeting(transcript, micURL, std::nullopt);
        FAIL() << "diarized without the models";
    } catch (const ModelInstallError& error) {
        EXPECT_EQ(error.kind(), ModelInstallError::Kind::noConnection);
        EXPECT_EQ(std::string(error.what()),
                  "Sprecher-Modell konnte nicht geladen werden: keine Verbindung zum Modell-Server.\n"
                  "Erneut versuchen, sobald du online bist. Bis dahin werden Meetings ohne Sprecher-Erkennung "
                  "abgeschlossen.");
    }
    EXPECT_FALSE(service.manager());
    EXPECT_TRUE(status.problem());

    // Back online (the same address): the next meeting installs, and the message goes.
    testsupport::FakeRepositoryServer::Options serverOptions;
    serverOptions.root = hubRoot;
    serverOptions.port = port;
    server = std::make_unique<testsupport::FakeRepositoryServer>(serverOptions);
    ASSERT_TRUE(server->start());
    EXPECT_EQ(labelsOf(service.diarizeMeeting(transcript, micURL, std::nullopt)),
              (std::vector<std::string>{"Speaker A", "Speaker B"}));
    EXPECT_FALSE(service.lastModelProblem());
    EXPECT_EQ(status.problem(), std::nullopt);
}

TEST_F(DiarizerFirstUseTest, CancelLoadingEndsTheInstallAndLeavesNoFolder) {
    DiarizationService* running = nullptr;
    bool first = true;
    DiarizationService service([&] {
        auto o = serviceOptions();
        // The first conversion is cancelled from outside, as the settings' button does.
        o.install.segmentation = [&, convert = o.install.segmentation](const fs::path& in, const fs::path& out,
                                                                        std::stop_token stop) {
            if (std::exchange(first, false)) running->cancelLoading();
            convert(in, out, stop);
        };
        return o;
    }());
    running = &service;
    try {
        service.loadModels();
        FAIL() << "loaded although cancelled";
    } catch (const ModelInstallError& error) {
        EXPECT_EQ(error.kind(), ModelInstallError::Kind::cancelled) << error.what();
        EXPECT_TRUE(std::string(error.what()).starts_with("Sprecher-Modell wurde nicht geladen: der Download wurde abgebrochen."))
            << error.what();
    }
    expectNothingLeft();
    // A cancelled install is no failure to hold back the next embedding's load.
    EXPECT_TRUE(service.extractEmbedding(testsupport::voice(150, 2)));
}

// A meeting recorded from a private sound server on a machine without the speaker models: the
// diarization fetches both checkpoints, converts them and names the speakers of the two files.
TEST_F(DiarizerFirstUseTest, ARecordingFromTheSoundServerIsDiarizedWithTheModelsOfItsFirstUse) {
    testsupport::PulseAudioDaemon daemon;
    if (!daemon.available()) SKIP_UNLESS_CI(daemon.reason());
    // The own voice low on the microphone, a guest high through the speakers; one second of each loops.
    const auto loop = [](std::vector<float> second) {
        return [s = std::move(second)](long n) { return s[std::size_t(n) % s.size()]; };
    };
    testsupport::SignalFeeder microphone("micfeed", loop(testsupport::voice(150, 1)));
    testsupport::SignalFeeder speakers("speakers", loop(testsupport::voice(900, 1)));
    ASSERT_TRUE(recordingtest::waitUntilPlaying(microphone) && recordingtest::waitUntilPlaying(speakers));

    DiarizationService service(serviceOptions());
    QThreadPool workers;
    StreamingTranscriber::Backend backend;
    // No speech engine here: the live transcript stays empty. The live speaker labels may already ask
    // for the models; whoever asks first installs them, once.
    backend.transcribe = [](const std::vector<float>&, const auralex::DecodingOptions&)
        -> std::optional<std::vector<auralex::TranscriptionResult>> { return std::nullopt; };
    backend.embed = [&service](const std::vector<float>& samples) { return service.extractEmbedding(samples); };
    backend.workers = &workers;
    MeetingStorage storage(temp.path());
    const std::unique_ptr<AudioCaptureService> capture = LiveCapture::makeService(backend, storage, "de");
    const Uuid id = Uuid::random();
    capture->startCapture(id);
    ASSERT_EQ(capture->stateKind(), AudioCaptureService::StateKind::recording);
    ASSERT_TRUE(capture->systemURL()) << "system audio did not start";
    ASSERT_TRUE(testsupport::waitForEvents([&] { return capture->elapsed() >= 6.2; }, std::chrono::seconds(10)));
    capture->stopCapture();
    ASSERT_TRUE(LiveCapture::transcriber(*capture)->waitUntilFlushed(std::chrono::seconds(20)));
    workers.waitForDone();

    Transcript transcript;
    for (const AudioSource source : {AudioSource::microphone, AudioSource::system}) {
        TranscriptSegment segment;
        segment.id = Uuid::random();
        segment.text = source == AudioSource::microphone ? "Hallo" : "Guten Tag";
        segment.startTime = 0.5;
        segment.endTime = 5.5;
        segment.source = source;
        transcript.segments.push_back(segment);
    }
    const Transcript named =
        service.diarizeMeeting(transcript, storage.audioDirectory(id) / "mic.wav", storage.audioDirectory(id) / "system.wav");
    EXPECT_EQ(labelsOf(named), (std::vector<std::string>{"You", "Speaker A"}));
    EXPECT_TRUE(DiarizerModelInstaller::isComplete(models));
    EXPECT_EQ(converted.calls.size(), 2u) << "converted once";
    EXPECT_EQ(treeOf(snapshots / "models"), std::vector<std::string>{});
}

// A fresh home folder, nothing configured but the hub's address and the token: the models land where
// the toolkit's diarizer looks, and the checkpoints leave nothing in the cache.
TEST_F(DiarizerFirstUseTest, InAFreshHomeTheModelsLandInTheToolkitsFolder) {
    const fs::path home = temp / "home";
    fs::create_directories(home);
    ScopedEnvironment environment;
    environment.set("HOME", home.string());
    for (const char* name : {"XDG_DATA_HOME", "XDG_CACHE_HOME", "MODEL_REGISTRY_URL", "HUGGING_FACE_HUB_TOKEN",
                             "HUGGINGFACEHUB_API_TOKEN"})
        environment.set(name, std::nullopt);
    environment.set("REGISTRY_URL", server->baseURL());
    environment.set("HF_TOKEN", secret);

    DiarizationService::Options o;
    o.directory = &directory;
    o.install.segmentation = generatedModel("pyannote_segmentation.mlmodelc", nullptr);
    o.install.embedding = generatedModel("wespeaker_v2.mlmodelc", nullptr);
    DiarizationService service(o);
    fs::path micURL;
    const Transcript transcript = twoVoices(micURL);
    EXPECT_EQ(labelsOf(service.diarizeMeeting(transcript, micURL, std::nullopt)),
              (std::vector<std::string>{"Speaker A", "Speaker B"}));
    const fs::path folder = home / ".local/share/Sonexa/Models/speaker-diarization";
    EXPECT_EQ(service.modelsFolder(), folder);
    EXPECT_TRUE(DiarizerModelInstaller::isComplete(folder));
    EXPECT_EQ(treeOf(home / ".cache/parlora/model-repository/models"), std::vector<std::string>{});
}

} // namespace
