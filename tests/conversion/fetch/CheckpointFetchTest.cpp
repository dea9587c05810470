// What an install says when fetching a checkpoint goes wrong, against a loopback hub that misbehaves
// per rule, and one fetch of a repository at a time across programs.
#include "conversion/fetch/CheckpointFetch.h"

#include <gtest/gtest.h>

#include "FakeRepositoryServer.h"
#include "platform/net/HttpClient.h"
#include "tests/support/FileSizeLimit.h"
#include "tests/support/SkipUnlessCI.h"
#include "tests/support/StopAfter.h"
#include "testing/TempDir.h"
#include "conversion/common/OutputError.h"

namespace fs = std::filesystem;
using namespace parlora;
using Kind = ModelInstallError::Kind;
using Rule = testsupport::FakeRepositoryServer::Rule;
using Misbehaviour = testsupport::FakeRepositoryServer::Misbehaviour;

namespace {

constexpr const char* repository = "openai/whisper-tiny";
const std::vector<std::string> files = {"config.json", "model.safetensors"};

class CheckpointFetchTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(temp.path() / "hub" / repository);
        testsupport::writeFile(temp.path() / "hub" / repository / "config.json", R"({"d_model": 384})");
        testsupport::writeFile(temp.path() / "hub" / repository / "model.safetensors", std::string(200000, 'w'));
        testsupport::FakeRepositoryServer::Options options;
        options.root = temp.path() / "hub";
        server = std::make_unique<testsupport::FakeRepositoryServer>(options);
        if (!server->start()) SKIP_UNLESS_CI("the fake repository cannot listen on 127.0.0.1");
    }

    vantor::ModelRepositoryClient::Options client(const platform::HttpClient* http = nullptr) const {
        ModelHubOptions hub;
        hub.downloadBase = temp.path() / "cache";
        hub.httpClient = http;
        return CheckpointFetch::clientOptions(hub, server->baseURL(), std::nullopt, {});
    }

    fs::path snapshot() const { return temp.path() / "cache" / "models" / repository; }

    // The kind an install reports for the failure of one fetch.
    std::pair<Kind, std::string> failureOfFetch(const vantor::ModelRepositoryClient::Options& options) const {
        const CheckpointFetch fetch(options, repository, files);
        try {
            fetch.fetch();
        } catch (...) {
            return installFailure(std::current_exception(), {}, fetch.snapshot(), temp.path() / "models" / "base");
        }
        ADD_FAILURE() << "the fetch succeeded";
        return {Kind::failed, ""};
    }

    testsupport::TempDir temp;
    std::unique_ptr<testsupport::FakeRepositoryServer> server;
};

TEST_F(CheckpointFetchTest, EachWayTheHubFailsHasItsOwnCause) {
    struct Case {
        std::string name;
        Rule rule;
        Kind kind;
    };
    const std::vector<Case> cases = {
        {"busy listing", {"/api/models/*", 429, "json"}, Kind::serverBusy},
        {"busy file", {"*/model.safetensors", 503, "html"}, Kind::serverBusy},
        {"failing file", {"*/model.safetensors", 500, "json"}, Kind::serverError},
        {"failing gateway", {"/api/models/*", 502, "html"}, Kind::serverError},
        {"listing as a web page", {"/api/models/*", 200, "html"}, Kind::serverError},
        {"missing file", {"*/model.safetensors", 404, "json"}, Kind::unavailable},
        {"refused", {"/api/models/*", 403, "json"}, Kind::accessDenied},
        {"endless listing", {"/api/models/*", 0, "json", -1, 0, Misbehaviour::endless}, Kind::serverError},
        {"file longer than listed", {"*/model.safetensors", 0, "json", -1, 0, Misbehaviour::longer, 1}, Kind::serverError},
        {"file shorter than listed", {"*/model.safetensors", 0, "json", -1, 0, Misbehaviour::shorter, 1}, Kind::interrupted},
        {"cut transfer", {"*/model.safetensors", 0, "json", -1, 0, Misbehaviour::cut, 100000}, Kind::interrupted},
    };
    for (const Case& c : cases) {
        server->reset();
        server->addRule(c.rule);
        auto options = client();
        options.maxListingAnswerBytes = 64 * 1024;
        const auto [kind, message] = failureOfFetch(options);
        EXPECT_EQ(kind, c.kind) << c.name << ": " << message;
        EXPECT_FALSE(fs::exists(snapshot() / "model.safetensors")) << c.name;
    }
}

TEST_F(CheckpointFetchTest, AStalledTransferIsNoConnection) {
    server->addRule({"*/model.safetensors", 0, "json", -1, 0, Misbehaviour::drip, 50});
    platform::HttpClient::Options http;
    http.stallTimeout = std::chrono::milliseconds(300);
    const platform::HttpClient watchful(http);
    const auto [kind, message] = failureOfFetch(client(&watchful));
    EXPECT_EQ(kind, Kind::noConnection) << message;
    EXPECT_NE(message.find("stalled"), std::string::npos) << message;
}

TEST_F(CheckpointFetchTest, ADiskThatFillsDuringTheDownloadIsFullThoughThePartialFileIsGone) {
    testsupport::FileSizeLimit limit(100000);
    ASSERT_TRUE(limit.active());
    const auto [kind, message] = failureOfFetch(client());
    limit.lift();
    EXPECT_EQ(kind, Kind::noSpace) << message;
    EXPECT_FALSE(fs::exists(snapshot())) << "nothing of the failed fetch stays";
}

TEST_F(CheckpointFetchTest, ASecondFetchOfTheSameRepositoryIsRefusedWhileTheFirstLives) {
    {
        auto first = std::make_unique<CheckpointFetch>(client(), repository, files);
        first->fetch();
        try {
            CheckpointFetch second(client(), repository, files);
            ADD_FAILURE() << "two fetches of one repository at once";
        } catch (const ModelInstallError& error) {
            EXPECT_EQ(error.kind(), Kind::installedElsewhere) << error.what();
            EXPECT_EQ(error.repository(), repository);
        }
        // The refused one took nothing from the first.
        EXPECT_EQ(fs::file_size(snapshot() / "model.safetensors"), 200000U);
        // Another repository is no conflict.
        EXPECT_NO_THROW(CheckpointFetch(client(), "openai/whisper-base", files));
    }
    // Once the first is gone, nothing of it is left, not even its lock, and a new fetch goes ahead.
    EXPECT_FALSE(fs::exists(temp.path() / "cache" / "models" / "openai"));
    EXPECT_NO_THROW(CheckpointFetch(client(), repository, files).fetch());

    // A conversion another program is placing into the same folder says so too.
    const auto [kind, message] = installFailure(
        std::make_exception_ptr(convertwhisper::OutputError(
            "another conversion is at work", std::make_error_code(std::errc::resource_unavailable_try_again))),
        {}, snapshot(), temp.path() / "models");
    EXPECT_EQ(kind, Kind::installedElsewhere) << message;
}

// A hub that lists a checkpoint far larger than the model its repository holds can be (a speaker
// model's 200 MB where the published one is 6 MB) is refused on its listing: not a byte of the files
// is requested. Checkpoints of a plausible size go ahead. The large files are sparse: only their
// listed size is real.
TEST_F(CheckpointFetchTest, ACheckpointListedFarLargerThanItsModelIsRefusedBeforeAnyOfItIsFetched) {
    struct Case {
        std::string repository;
        std::vector<std::pair<std::string, std::uintmax_t>> files;
        bool refused;
    };
    const std::vector<Case> cases = {
        {"pyannote/segmentation-3.0", {{"config.yaml", 2000}, {"pytorch_model.bin", 200ull << 20}}, true},
        {"pyannote/wespeaker-voxceleb-resnet34-LM", {{"config.yaml", 2000}, {"pytorch_model.bin", 200ull << 20}}, true},
        {"openai/whisper-tiny.en", {{"config.json", 2000}, {"model.safetensors", 3ull << 30}}, true},
        // About the published sizes.
        {"pyannote/segmentation-3.0", {{"config.yaml", 2000}, {"pytorch_model.bin", 6ull << 20}}, false},
        {"pyannote/wespeaker-voxceleb-resnet34-LM", {{"config.yaml", 2000}, {"pytorch_model.bin", 27ull << 20}}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.repository);
        fs::remove_all(temp.path() / "hub" / c.repository);
        fs::create_directories(temp.path() / "hub" / c.repository);
        std::vector<std::string> names;
        for (const auto& [name, size] : c.files) {
            testsupport::writeFile(temp.path() / "hub" / c.repository / name, "");
            fs::resize_file(temp.path() / "hub" / c.repository / name, size);
            names.push_back(name);
        }
        server->reset();
        const CheckpointFetch fetch(client(), c.repository, names);
        if (!c.refused) {
            EXPECT_NO_THROW(fetch.fetch());
            EXPECT_EQ(server->stats()["files"], static_cast<int>(names.size()));
            continue;
        }
        try {
            fetch.fetch();
            ADD_FAILURE() << "fetched";
        } catch (const ModelInstallError& error) {
            EXPECT_EQ(error.kind(), Kind::serverError) << error.what();
            EXPECT_EQ(error.repository(), c.repository);
            EXPECT_NE(std::string(error.what()).find("far more than its model can take"), std::string::npos) << error.what();
            const auto [kind, message] = installFailure(std::current_exception(), {}, fetch.snapshot(), temp.path() / "models");
            EXPECT_EQ(kind, Kind::serverError) << message;
        }
        EXPECT_EQ(server->stats()["files"], 0) << server->stats().dump();
        for (const std::string& name : names) EXPECT_FALSE(fs::exists(fetch.snapshot() / name)) << name;
    }
}

// A file of which nothing tells the length (a listing without sizes, an answer without Content-Length)
// is held to the most the checkpoint of the model its repository claims to hold can take: a speaker
// model's 200 MB where 64 MB is the most is refused as soon as it passes them, and a plausible one goes
// through. The large file is sparse: only its length is real.
TEST_F(CheckpointFetchTest, AFileWithoutAnyLengthIsRefusedAsSoonAsItPassesTheBoundOfItsCheckpoint) {
    const std::string segmentation = "pyannote/segmentation-3.0";
    struct Case {
        std::uintmax_t size;
        bool refused;
    };
    for (const Case& c : {Case{200ull << 20, true}, Case{6ull << 20, false}}) {
        SCOPED_TRACE(std::to_string(c.size >> 20) + " MB");
        const fs::path published = temp.path() / "hub" / segmentation;
        fs::remove_all(published);
        fs::create_directories(published);
        testsupport::writeFile(published / "config.yaml", "task: segmentation\n");
        testsupport::writeFile(published / "pytorch_model.bin", "");
        fs::resize_file(published / "pytorch_model.bin", c.size);
        server->reset();
        server->addRule({"/api/models/*", 0, "json", -1, 0, Misbehaviour::unsized});
        Rule lengthless{"*/pytorch_model.bin"};
        lengthless.lengthless = true;
        server->addRule(lengthless);

        const CheckpointFetch fetch(client(), segmentation, {"config.yaml", "pytorch_model.bin"});
        if (!c.refused) {
            EXPECT_NO_THROW(fetch.fetch());
            EXPECT_EQ(fs::file_size(fetch.snapshot() / "pytorch_model.bin"), c.size);
            continue;
        }
        try {
            fetch.fetch();
            ADD_FAILURE() << "fetched whole";
        } catch (...) {
            const auto [kind, message] = installFailure(std::current_exception(), {}, fetch.snapshot(), temp.path() / "models");
            EXPECT_EQ(kind, Kind::serverError) << message;
            // The bound less what the configuration, fetched first, took of it.
            const auto left = (std::uintmax_t{64} << 20) - fs::file_size(published / "config.yaml");
            EXPECT_NE(message.find("more than the " + std::to_string(left) + " "), std::string::npos) << message;
        }
        EXPECT_FALSE(fs::exists(fetch.snapshot() / "pytorch_model.bin"));
    }
}

// The same file creeping in, a byte every 2 ms, far above the stall floor: judged against that bound,
// it could not arrive in time and ends as too slow once a window of it was measured. Should the creep
// be let run, a bound of a minute cancels it and the kind says so.
TEST_F(CheckpointFetchTest, AFileWithoutAnyLengthThatCreepsIsTooSlowAgainstTheBoundOfItsCheckpoint) {
    server->addRule({"/api/models/*", 0, "json", -1, 0, Misbehaviour::unsized});
    Rule creep{"*/model.safetensors", 0, "json", -1, 0, Misbehaviour::drip, 2};
    creep.lengthless = true;
    server->addRule(creep);
    platform::HttpClient::Options http;
    http.slowestFinish = std::chrono::seconds(2);
    http.rateWindow = std::chrono::milliseconds(500);
    const platform::HttpClient impatient(http);
    const testsupport::StopAfter bound(std::chrono::minutes(1));
    auto options = client(&impatient);
    options.stop = bound.token();
    const auto [kind, message] = failureOfFetch(options);
    EXPECT_EQ(kind, Kind::tooSlow) << message;
    EXPECT_NE(message.find("too slow"), std::string::npos) << message;
    EXPECT_FALSE(fs::exists(snapshot() / "model.safetensors"));
}

} // namespace
