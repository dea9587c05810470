#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "FakeRepositoryServer.h"
#include "testing/TempDir.h"
#include "testing/TestPaths.h"
#include "tests/toolkit/shared/TestHelpers.h"
#include "toolkit/shared/download/DownloadUtils.h"
#include "toolkit/shared/download/ModelRegistry.h"
#include "tests/support/NoProxy.h"

namespace fs = std::filesystem;
using namespace sonexa;
using testsupport::FakeRepositoryServer;
using testsupport::ScopedEnv;
using Error = DownloadUtils::HuggingFaceDownloadError;
using Phase = DownloadUtils::DownloadPhase;

namespace {

// The shared client takes its proxies once; a proxy from the machine must not catch 127.0.0.1.
const bool kProxiesCleared = testsupport::clearProxyEnvironment();

const fs::path kModels = testsupport::testModelsDir() / "toolkit-shared";

// The parent folders are made first because an ofstream does not create them.
void write(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
}

// Picks the file downloads out of all requests by the /resolve/main/ in their path and returns
// what follows it; 14 is the length of that marker. Sorting makes the list independent of download
// order, and a file fetched twice appears twice.
std::vector<std::string> fetchedPaths(const nlohmann::json& stats) {
    std::vector<std::string> paths;
    for (const auto& r : stats["requests"])
        if (r["path"].get<std::string>().find("/resolve/main/") != std::string::npos) {
            const std::string p = r["path"];
            paths.push_back(p.substr(p.find("/resolve/main/") + 14));
        }
    std::sort(paths.begin(), paths.end());
    return paths;
}

// hub is what the server offers and models is where downloads land; both are new for each test.
// The hub mixes files that a download should pick with files it should leave, so a filter that is
// too wide or too narrow changes the list of requests.
class DownloadUtilsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(kProxiesCleared);
        ASSERT_TRUE(fs::exists(kModels / "pyannote_segmentation.mlmodelc" / "coremldata.bin"))
            << "generated test models missing in " << kModels;
        const fs::path diarizer = hub.path() / "Tidewell" / "speaker-diarization-coreml";
        fs::create_directories(diarizer);
        // These two are copied from generated models because the loadModels tests really open
        // them. The folders written below hold short filler text, enough to be listed and fetched.
        for (const char* model : {"pyannote_segmentation.mlmodelc", "wespeaker_v2.mlmodelc"})
            fs::copy(kModels / model, diarizer / model, fs::copy_options::recursive);
        write(diarizer / "config.json", "{}");
        write(diarizer / "README.md", "not needed");
        write(diarizer / "unrelated.mlmodelc" / "coremldata.bin", "x");
        write(diarizer / "Embedding.mlmodelc" / "coremldata.bin", "offline only");

        const fs::path eou = hub.path() / "Tidewell" / "parakeet-realtime-eou-120m-coreml";
        // Both variants use the same file names, so model.mil carries the variant in its text to
        // show which folder a downloaded copy came from.
        for (const char* variant : {"160ms", "320ms"}) {
            for (const char* model : {"streaming_encoder.mlmodelc", "decoder.mlmodelc", "joint_decision.mlmodelc"}) {
                write(eou / variant / model / "model.mil", std::string(variant) + model);
                write(eou / variant / model / "weights" / "weight.bin", std::string(300, 'w'));
            }
            write(eou / variant / "vocab.json", "{\"0\":\"a\"}");
            write(eou / variant / "empty.json", "");
        }
        write(eou / "README.txt", "top level");

        const fs::path lseend = hub.path() / "Tidewell" / "ls-eend-coreml";
        write(lseend / "DIHARD II" / "ls_eend_dih2_step.mlmodelc" / "coremldata.bin", "d2");
        write(lseend / "DIHARD II" / "ls_eend_dih2_step.json", "{}");

        const fs::path magpie = hub.path() / "Tidewell" / "magpie-tts-multilingual-357m-coreml";
        write(magpie / "decoder_prefill.mlmodelc" / "coremldata.bin", "p");
        write(magpie / "decoder_prefill.mlmodelc" / "weights" / "weight.bin", "pw");
        // Left empty on purpose, for the subfolder download that finds no files.
        fs::create_directories(magpie / "tokenizer");

        FakeRepositoryServer::Options options;
        options.root = hub.path();
        server = std::make_unique<FakeRepositoryServer>(options);
        if (!server->start()) FAIL() << "the fake model repository cannot listen on 127.0.0.1";
        // Comes after start(), since the server has no port to put in its address before that.
        ModelRegistry::setBaseURL(server->baseURL());
    }
    void TearDown() override {
        // The base URL outlives the fixture, so without this reset later tests in the process
        // would be sent to a stopped server. SetUp can return early, before the server exists,
        // which is why the pointer is checked below.
        ModelRegistry::resetBaseURL();
        if (server) server->stop();
    }

    std::vector<DownloadUtils::DownloadProgress> progress;
    // The handler writes to progress through this, so it must not run after the fixture is gone.
    // Reports pile up across calls; clear progress before a run that is compared as a whole.
    DownloadUtils::ProgressHandler recorder() {
        return [this](const DownloadUtils::DownloadProgress& p) { progress.push_back(p); };
    }

    testsupport::TempDir hub, models;
    std::unique_ptr<FakeRepositoryServer> server;
    // Keeps tokens set on the machine out of the requests for as long as the fixture lives.
    ScopedEnv noToken{"HF_TOKEN", std::nullopt}, noToken2{"HUGGING_FACE_HUB_TOKEN", std::nullopt},
        noToken3{"HUGGINGFACEHUB_API_TOKEN", std::nullopt};
};

// Runs the call and returns the kind of download error it throws. An exception of another type
// passes through to the test. A call that returns normally is recorded as a failure, so the kind
// returned at the end has no meaning.
Error::Kind errorKind(const std::function<void()>& call, std::string* description = nullptr) {
    try {
        call();
    } catch (const Error& e) {
        if (description) *description = e.what();
        return e.kind();
    }
    ADD_FAILURE() << "no download error";
    return Error::Kind::invalidResponse;
}

} // namespace

TEST_F(DownloadUtilsTest, FetchesOnlySelectedFiles) {
    testsupport::ScopedLogSink sink;
    DownloadUtils::downloadRepo(Repo::diarizer, models.path(), std::nullopt, recorder());
    const auto stats = server->stats();
    // Two model folders with two files each plus config.json make five. README.md,
    // unrelated.mlmodelc and Embedding.mlmodelc are on the hub too, but must not be requested.
    EXPECT_EQ(fetchedPaths(stats),
              (std::vector<std::string>{"config.json", "pyannote_segmentation.mlmodelc/coremldata.bin",
                                        "pyannote_segmentation.mlmodelc/weights/weight.bin",
                                        "wespeaker_v2.mlmodelc/coremldata.bin", "wespeaker_v2.mlmodelc/weights/weight.bin"}));
    const fs::path local = models.path() / "speaker-diarization";
    EXPECT_TRUE(fs::exists(local / "wespeaker_v2.mlmodelc" / "weights" / "weight.bin"));
    EXPECT_FALSE(fs::exists(local / "README.md"));
    EXPECT_FALSE(fs::exists(local / "unrelated.mlmodelc"));
    EXPECT_TRUE(sink->contains("Found 5 files to download"));
    EXPECT_TRUE(sink->contains("Downloaded 5/5 files"));
    EXPECT_TRUE(sink->contains("Downloaded all required models for speaker-diarization"));

    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.front(), (DownloadUtils::DownloadProgress{0.0, Phase::listing()}));
    // A repository download ends at 0.5, because loadModels uses the upper half of the range for
    // loading the models.
    EXPECT_EQ(progress.back(), (DownloadUtils::DownloadProgress{0.5, Phase::downloading(5, 5)}));
    // Reports may repeat a fraction but not go back, or a progress bar would jump.
    for (size_t i = 1; i < progress.size(); ++i) {
        EXPECT_GE(progress[i].fractionCompleted, progress[i - 1].fractionCompleted);
        EXPECT_LE(progress[i].fractionCompleted, 0.5);
    }

    // A second run lists again but fetches nothing.
    server->reset();
    progress.clear();
    DownloadUtils::downloadRepo(Repo::diarizer, models.path(), std::nullopt, recorder());
    EXPECT_EQ(server->stats()["files"], 0);
    EXPECT_GE(server->stats()["listings"].get<int>(), 1);
    // With nothing to fetch, the listing report stands alone and no final 0.5 follows.
    EXPECT_EQ(progress, (std::vector<DownloadUtils::DownloadProgress>{{0.0, Phase::listing()}}));
}

TEST_F(DownloadUtilsTest, VariantFolderIsStrippedLocally) {
    DownloadUtils::downloadRepo(Repo::parakeetEou160, models.path());
    // The local folder already ends in the variant, so the prefix 160ms/ is cut from the remote
    // paths. If it were kept, vocab.json would land in 160ms/160ms.
    const fs::path local = models.path() / "parakeet-eou-streaming" / "160ms";
    EXPECT_EQ(testsupport::readFile(local / "streaming_encoder.mlmodelc" / "model.mil"), "160msstreaming_encoder.mlmodelc");
    EXPECT_TRUE(fs::exists(local / "vocab.json"));
    EXPECT_TRUE(fs::exists(local / "empty.json"));
    EXPECT_EQ(fs::file_size(local / "empty.json"), 0u);
    const auto fetched = fetchedPaths(server->stats());
    // Requests still use the full remote path, and none may touch the 320ms folder or the
    // top-level README.txt.
    for (const auto& path : fetched) EXPECT_EQ(path.rfind("160ms/", 0), 0u) << path;
    // The empty file was made without a request.
    EXPECT_EQ(std::count(fetched.begin(), fetched.end(), "160ms/empty.json"), 0);
    // Three models with two files each plus vocab.json make seven; empty.json would be the eighth.
    EXPECT_EQ(fetched.size(), 7u);
}

TEST_F(DownloadUtilsTest, ListingPathIsEncoded) {
    DownloadUtils::downloadRepo(Repo::lseend, models.path(), "DIHARD II/ls_eend_dih2_step");
    EXPECT_TRUE(fs::exists(models.path() / "ls-eend" / "DIHARD II" / "ls_eend_dih2_step.json"));
    bool sawEncoded = false;
    const nlohmann::json stats = server->stats();
    // The space in the folder name must travel as %20. The check reads target, where the encoding
    // is still visible, and one matching request is enough.
    for (const auto& r : stats["requests"])
        sawEncoded |= r["target"].get<std::string>().find("tree/main/DIHARD%20II") != std::string::npos;
    EXPECT_TRUE(sawEncoded);
}

TEST_F(DownloadUtilsTest, LoadModelsDownloadsOnceThenServesFromDisk) {
    const std::vector<std::string> names{"pyannote_segmentation.mlmodelc", "wespeaker_v2.mlmodelc"};
    auto loaded = DownloadUtils::loadModels(Repo::diarizer, names, models.path(), platform::MLComputeUnits::cpuAndNeuralEngine,
                                            std::nullopt, recorder());
    ASSERT_EQ(loaded.size(), 2u);
    EXPECT_EQ(loaded.at("wespeaker_v2.mlmodelc")->configuration().computeUnits, platform::MLComputeUnits::cpuAndNeuralEngine);
    // 0 while listing, up to 0.5 while downloading, 0.5 and 0.75 before each model, 1 at the end.
    EXPECT_EQ(progress.front(), (DownloadUtils::DownloadProgress{0.0, Phase::listing()}));
    // The end of the download splits the reports in two: those after it are compared exactly,
    // while those before it are just checked for order, as their number is not fixed here.
    const auto downloaded = std::find(progress.begin(), progress.end(),
                                      DownloadUtils::DownloadProgress{0.5, Phase::downloading(5, 5)});
    ASSERT_NE(downloaded, progress.end());
    EXPECT_EQ(std::vector<DownloadUtils::DownloadProgress>(downloaded + 1, progress.end()),
              (std::vector<DownloadUtils::DownloadProgress>{{0.5, Phase::compiling(names[0])},
                                                            {0.75, Phase::compiling(names[1])},
                                                            {1.0, Phase::compiling("")}}));
    for (size_t i = 1; i < progress.size(); ++i) EXPECT_GE(progress[i].fractionCompleted, progress[i - 1].fractionCompleted);

    server->reset();
    progress.clear();
    testsupport::ScopedLogSink sink;
    loaded = DownloadUtils::loadModels(Repo::diarizer, names, models.path(), platform::MLComputeUnits::all, std::nullopt,
                                       recorder());
    // A total of zero means that not even a listing was requested, unlike downloadRepo, which
    // lists again on a second run.
    EXPECT_EQ(server->stats()["total"], 0);
    EXPECT_TRUE(sink->contains("Found speaker-diarization locally, no download needed"));
    // Progress starts at 0.5 when the files are already there, with 0 of 0 downloaded, and then
    // takes the same loading steps as after a real download.
    EXPECT_EQ(progress, (std::vector<DownloadUtils::DownloadProgress>{{0.5, Phase::downloading(0, 0)},
                                                                     {0.5, Phase::compiling(names[0])},
                                                                     {0.75, Phase::compiling(names[1])},
                                                                     {1.0, Phase::compiling("")}}));
    // An empty list of names is valid and gives an empty result.
    EXPECT_TRUE(DownloadUtils::loadModels(Repo::diarizer, {}, models.path(), platform::MLComputeUnits::all).empty());
}

TEST_F(DownloadUtilsTest, ModelConfigurationIsTheSameWithAndWithoutCI) {
    // Tries CI as true, as set but empty, and as unset, since code that reads the environment can
    // tell the last two apart. The first pass downloads the models and the later ones load them
    // from disk.
    for (std::optional<std::string> ci : {std::optional<std::string>("true"), std::optional<std::string>(""),
                                          std::optional<std::string>()}) {
        ScopedEnv env("CI", ci);
        auto loaded = DownloadUtils::loadModels(Repo::diarizer, {"wespeaker_v2.mlmodelc"}, models.path(),
                                                platform::MLComputeUnits::cpuOnly);
        const auto& configuration = loaded.at("wespeaker_v2.mlmodelc")->configuration();
        EXPECT_EQ(configuration.computeUnits, platform::MLComputeUnits::cpuOnly);
        EXPECT_TRUE(configuration.allowLowPrecisionAccumulationOnGPU);
    }
}

TEST_F(DownloadUtilsTest, BrokenModelFolderIsRepairedByOneDownload) {
    const std::vector<std::string> names{"pyannote_segmentation.mlmodelc"};
    DownloadUtils::loadModels(Repo::diarizer, names, models.path(), platform::MLComputeUnits::all);
    // The model folder itself stays, so the model still looks present and the damage is noticed
    // only when it is loaded.
    fs::remove(models.path() / "speaker-diarization" / "pyannote_segmentation.mlmodelc" / "coremldata.bin");
    // Drops the requests of the first download, so that the count below covers the repair alone.
    server->reset();
    testsupport::ScopedLogSink sink;
    // Catches the error output of the failure that is expected here. The file lies beside
    // speaker-diarization and not inside it, so deleting the model cache does not touch it.
    testsupport::StderrCapture quiet(models.path() / "stderr.txt");
    auto loaded = DownloadUtils::loadModels(Repo::diarizer, names, models.path(), platform::MLComputeUnits::all);
    quiet.restore();
    EXPECT_EQ(loaded.size(), 1u);
    // All five files are fetched again although one was missing, because the repair deletes the
    // cached folder before it downloads.
    EXPECT_EQ(fetchedPaths(server->stats()).size(), 5u); // one complete download of the selection
    EXPECT_TRUE(sink->contains("First load failed: Missing coremldata.bin in model: pyannote_segmentation.mlmodelc"));
    EXPECT_TRUE(sink->contains("Successfully deleted corrupted cache at"));
}

TEST_F(DownloadUtilsTest, NetworkFailuresAndWrongNamesKeepTheCache) {
    const fs::path local = models.path() / "speaker-diarization";
    // One name is asked for, but the whole selection is downloaded, so the pyannote model is also
    // on disk for the steps below.
    DownloadUtils::loadModels(Repo::diarizer, {"wespeaker_v2.mlmodelc"}, models.path(), platform::MLComputeUnits::all);

    // A wrong name with an intact copy: the error comes back and nothing is deleted or fetched.
    server->reset();
    try {
        DownloadUtils::loadModels(Repo::diarizer, {"nope.mlmodelc"}, models.path(), platform::MLComputeUnits::all);
        ADD_FAILURE();
    } catch (const DownloadUtils::ModelFileError& e) {
        EXPECT_EQ(e.code(), DownloadUtils::ModelFileError::fileNoSuchFile);
        EXPECT_STREQ(e.what(), "Model file not found: nope.mlmodelc");
    }
    EXPECT_EQ(server->stats()["total"], 0);
    EXPECT_TRUE(fs::exists(local / "wespeaker_v2.mlmodelc" / "coremldata.bin"));

    // A rate limit while a required file is missing: the files that are there stay.
    fs::remove_all(local / "pyannote_segmentation.mlmodelc");
    // The fourth value limits how often the rule applies: -1 keeps it active, while the 1 used in
    // the retry test covers a single request.
    server->addRule({"/api/models/*", 429, "json", -1, 0});
    // The model asked for is intact, yet a download is tried because another required model of the
    // repository is gone. The rate limit must then reach the caller and not be taken for a
    // corrupted cache.
    EXPECT_EQ(errorKind([&] {
                  DownloadUtils::loadModels(Repo::diarizer, {"wespeaker_v2.mlmodelc"}, models.path(),
                                            platform::MLComputeUnits::all);
              }),
              Error::Kind::rateLimited);
    EXPECT_TRUE(fs::exists(local / "wespeaker_v2.mlmodelc" / "coremldata.bin"));
    // One listing shows that the rate limit was not followed by a second attempt.
    EXPECT_EQ(server->stats()["listings"], 1);
}

TEST_F(DownloadUtilsTest, HubErrorsMapToTheirCases) {
    struct Case {
        std::string glob;
        int status;
        std::string body;
        Error::Kind kind;
        std::string description;
    };
    // 429 and 503 both count as rate limiting, for listings and for files. The status is judged
    // before the body: HTML with 503 is still a rate limit, and HTML with 200 is an error of its
    // own.
    const Case cases[] = {
        {"/api/models/*", 429, "json", Error::Kind::rateLimited,
         "Hugging Face rate limit encountered: Rate limited while listing files"},
        {"/api/models/*", 503, "html", Error::Kind::rateLimited,
         "Hugging Face rate limit encountered: Rate limited while listing files"},
        {"/api/models/*", 200, "html", Error::Kind::htmlErrorResponse,
         "HuggingFace returned HTML instead of JSON for  (rate limit or server issue): <!DOCTYPE html>"},
        {"/api/models/*", 404, "json", Error::Kind::invalidResponse, "Received an invalid response from Hugging Face."},
        {"*/resolve/main/config.json", 429, "json", Error::Kind::rateLimited,
         "Hugging Face rate limit encountered: Rate limited while downloading config.json"},
        {"*/resolve/main/config.json", 500, "json", Error::Kind::downloadFailed, "Failed to download config.json: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.glob + " " + std::to_string(c.status));
        // Each case needs a clean start. The rule of the previous case would still match, and a
        // config.json left on disk would be skipped, so the rules for that file would never be
        // reached.
        server->reset();
        server->addRule({c.glob, c.status, c.body, -1, 0});
        fs::remove_all(models.path() / "speaker-diarization");
        std::string description;
        EXPECT_EQ(errorKind([&] { DownloadUtils::downloadRepo(Repo::diarizer, models.path()); }, &description), c.kind);
        // Compares just the beginning, so a case can leave out the end of a message, as the one
        // for status 500 does.
        EXPECT_EQ(description.rfind(c.description, 0), 0u) << description;
    }
    EXPECT_FALSE(fs::exists(models.path() / "speaker-diarization" / "config.json"));
}

TEST_F(DownloadUtilsTest, TokenHeader) {
    struct Case {
        std::optional<std::string> hf, hub, api;
        std::optional<std::string> header;
    };
    // The variables are tried in the order hf, hub, api, and the first one that is set wins: with
    // hf and hub both set, hub is ignored.
    const Case cases[] = {
        {"secret", "other", {}, "Bearer secret"},
        {{}, "hub", "api", "Bearer hub"},
        {{}, {}, "api", "Bearer api"},
        {"", "hub", {}, {}}, // set but empty: counts as the token, and no header is sent for it
        {{}, {}, {}, {}},
    };
    for (const Case& c : cases) {
        // These guards sit inside those of the fixture and put the variables back to unset at the
        // end of each pass.
        ScopedEnv a("HF_TOKEN", c.hf), b("HUGGING_FACE_HUB_TOKEN", c.hub), d("HUGGINGFACEHUB_API_TOKEN", c.api);
        // Makes requests[0] below the request of this case and not of an earlier one.
        server->reset();
        DownloadUtils::fetchData(ModelRegistry::resolveModel("Tidewell/speaker-diarization-coreml", "config.json"));
        const nlohmann::json request = server->stats()["requests"][0];
        // A missing header is null in the JSON and becomes nullopt, so it can be compared with the
        // cases that expect none.
        EXPECT_EQ(request["authorization"].is_null() ? std::nullopt
                                                     : std::optional<std::string>(request["authorization"].get<std::string>()),
                  c.header);
    }
}

TEST_F(DownloadUtilsTest, RetryBacksOffOneThenTwoSeconds) {
    server->addRule({"*/resolve/main/config.json", 503, "json", -1, 0});
    std::vector<std::chrono::nanoseconds> waits;
    // Records the delay and returns at once, so the test checks exact durations without waiting
    // for them.
    auto sleeper = [&](std::chrono::nanoseconds d, const std::stop_token&) { waits.push_back(d); };
    const std::string url = ModelRegistry::resolveModel("Tidewell/speaker-diarization-coreml", "config.json");
    testsupport::ScopedLogSink sink;
    testsupport::StderrCapture quiet(models.path() / "stderr.txt");
    EXPECT_EQ(errorKind([&] { DownloadUtils::fetchWithRetry(url, "config.json", 3, 1.0, sleeper); }), Error::Kind::rateLimited);
    quiet.restore();
    // Three attempts have two gaps between them. The wait doubles from the base of 1.0 s to 2.0 s,
    // and none follows the last attempt.
    EXPECT_EQ(waits, (std::vector<std::chrono::nanoseconds>{std::chrono::seconds(1), std::chrono::seconds(2)}));
    EXPECT_EQ(server->stats()["files"], 3);
    EXPECT_TRUE(sink->contains("Download attempt 1 for config.json failed: Hugging Face rate limit encountered: HTTP 503. Retrying in 1.0s."));
    EXPECT_TRUE(sink->contains("Retrying in 2.0s."));

    server->reset();
    waits.clear();
    // The reset above removed the 503 rule. This one answers a single request with 404, so the
    // second attempt gets the real file after one wait of 0.5 s.
    server->addRule({"*/resolve/main/config.json", 404, "json", 1, 0});
    EXPECT_EQ(DownloadUtils::fetchWithRetry(url, "config.json", 2, 0.5, sleeper), "{}");
    EXPECT_EQ(waits, (std::vector<std::chrono::nanoseconds>{std::chrono::milliseconds(500)}));

    waits.clear();
    server->addRule({"*/resolve/main/config.json", 404, "json", 1, 0});
    // With one attempt allowed, the 404 is final: the error comes back straight away and no wait
    // is recorded.
    EXPECT_EQ(errorKind([&] { DownloadUtils::fetchWithRetry(url, "config.json", 1, 1.0, sleeper); }),
              Error::Kind::invalidResponse);
    EXPECT_TRUE(waits.empty());
    // Zero attempts and a NaN delay are bad arguments and raise invalid_argument, not a download
    // error.
    EXPECT_THROW(DownloadUtils::fetchWithRetry(url, "config.json", 0, 1.0, sleeper), std::invalid_argument);
    EXPECT_THROW(DownloadUtils::fetchWithRetry(url, "config.json", 2, NAN, sleeper), std::invalid_argument);
}

TEST_F(DownloadUtilsTest, SubfolderDownloadKeepsTheFolderName) {
    DownloadUtils::downloadRepoSubdirectory(Repo::magpieTts, "decoder_prefill.mlmodelc", models.path(), recorder());
    // The named folder lies directly under the target, with no repository folder above it, unlike
    // after downloadRepo.
    EXPECT_EQ(testsupport::readFile(models.path() / "decoder_prefill.mlmodelc" / "weights" / "weight.bin"), "pw");
    EXPECT_EQ(progress.front(), (DownloadUtils::DownloadProgress{0.0, Phase::listing()}));
    // Ends at 1.0 and not 0.5, since no model loading follows a subfolder download.
    EXPECT_EQ(progress.back(), (DownloadUtils::DownloadProgress{1.0, Phase::downloading(2, 2)}));

    progress.clear();
    server->reset();
    DownloadUtils::downloadRepoSubdirectory(Repo::magpieTts, "decoder_prefill.mlmodelc", models.path(), recorder());
    EXPECT_EQ(server->stats()["files"], 0);
    EXPECT_EQ(progress.size(), 4u); // listing, start, one report per existing file

    progress.clear();
    testsupport::ScopedLogSink sink;
    DownloadUtils::downloadRepoSubdirectory(Repo::magpieTts, "tokenizer", models.path(), recorder());
    // 0 of 0 files counts as complete, so an empty folder goes straight from listing to 1.0.
    EXPECT_EQ(progress, (std::vector<DownloadUtils::DownloadProgress>{{0.0, Phase::listing()},
                                                                     {1.0, Phase::downloading(0, 0)}}));
    EXPECT_TRUE(sink->contains("Found 0 files in tokenizer"));
    EXPECT_TRUE(sink->contains("Downloaded tokenizer from magpie-tts"));
}

TEST(DownloadUtilsHelpersTest, HTMLCheck) {
    struct Case {
        std::string body;
        bool html;
    };
    // A tag after leading whitespace counts, and so does a doctype after other text. The bytes
    // \xff\xfe are not valid UTF-8, and such a body is not taken for HTML despite the tag in it.
    const Case cases[] = {{"  \n<html>", true}, {"[{\"path\":\"a\"}]", false}, {"text <!DOCTYPE HTML> page", true},
                          {"", false},          {"\xff\xfe<html>", false},   {"{\"error\":\"x\"}", false}};
    for (const Case& c : cases) {
        bool threw = false;
        try {
            DownloadUtils::checkForHTMLResponse(c.body, "p");
        } catch (const DownloadUtils::HuggingFaceDownloadError& e) {
            // Stays false for any other kind of download error, so a wrong kind fails the HTML
            // cases.
            threw = e.kind() == DownloadUtils::HuggingFaceDownloadError::Kind::htmlErrorResponse;
        }
        EXPECT_EQ(threw, c.html) << c.body;
    }
    try {
        // The body has 301 characters, of which the error keeps 100 as its detail.
        DownloadUtils::checkForHTMLResponse("<" + std::string(300, 'a'), "p");
    } catch (const DownloadUtils::HuggingFaceDownloadError& e) {
        EXPECT_EQ(e.detail().size(), 100u);
    }
}

TEST(DownloadUtilsHelpersTest, EnsureDirectoryReplacesABlockingFile) {
    testsupport::TempDir dir;
    write(dir / "a", "in the way");
    testsupport::ScopedLogSink sink;
    testsupport::StderrCapture quiet(dir / "stderr.txt");
    // The file in the way is a, two levels above the target, so checking the target alone would
    // not find it; it must be gone before b and c can be created.
    DownloadUtils::ensureDirectory(dir / "a" / "b" / "c");
    quiet.restore();
    EXPECT_TRUE(fs::is_directory(dir / "a" / "b" / "c"));
    EXPECT_TRUE(sink->contains("Removing file blocking directory creation: " + (dir / "a").string()));
}

TEST(DownloadUtilsHelpersTest, ClearCache) {
    testsupport::TempDir dir;
    write(dir / "kokoro-82m-coreml" / "ANE" / "vocab.json", "{}");
    write(dir / "kokoro" / "g2p_vocab.json", "{}");
    // Takes away the ANE folder of this repository and leaves kokoro, a separate folder with a
    // similar name.
    DownloadUtils::clearCache(Repo::kokoroAne, dir.path());
    DownloadUtils::clearCache(Repo::vad, dir.path()); // nothing there: no error
    EXPECT_FALSE(fs::exists(dir / "kokoro-82m-coreml" / "ANE"));
    EXPECT_TRUE(fs::exists(dir / "kokoro" / "g2p_vocab.json"));

    // Both variables must point into the temporary folder before clearAllModelCaches runs;
    // otherwise it would delete the real model caches of whoever runs the tests.
    ScopedEnv data("XDG_DATA_HOME", (dir / "data").string()), home("HOME", (dir / "home").string());
    write(dir / "data" / "Sonexa" / "Models" / "x" / "f", "1");
    write(dir / "home" / ".cache" / "sonexa" / "Models" / "y", "1");
    DownloadUtils::clearAllModelCaches();
    EXPECT_FALSE(fs::exists(dir / "data" / "Sonexa" / "Models"));
    EXPECT_FALSE(fs::exists(dir / "home" / ".cache" / "sonexa" / "Models"));
    // Deletion stops at Models, so its parent folder has to survive.
    EXPECT_TRUE(fs::exists(dir / "data" / "Sonexa"));
}
