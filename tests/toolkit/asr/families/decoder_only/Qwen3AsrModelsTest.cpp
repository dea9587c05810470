/*
 * Exercises the loading, checking and downloading of a Qwen3-ASR model folder, using real files in
 * temporary folders. The loading tests build such a folder, damage or replace a part of it and
 * compare the resulting error, value or log line with the exact expectation. The download tests
 * serve a small model repository from a local server, point the model registry at it and compare
 * request counts to tell a fetch from a reuse. Cache locations come from the environment, so the
 * tests that depend on them override XDG_DATA_HOME for their own lifetime.
 */
#include <algorithm>
#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "FakeRepositoryServer.h"
#include "tests/toolkit/asr/families/decoder_only/DecoderOnlyFixture.h"
#include "tests/toolkit/shared/TestHelpers.h"
#include "toolkit/asr/families/decoder_only/Qwen3AsrError.h"
#include "toolkit/asr/families/decoder_only/Qwen3AsrModels.h"
#include "toolkit/shared/download/ModelRegistry.h"
#include "tests/support/NoProxy.h"

using namespace sonexa;
using namespace decoderonlytest;
using testsupport::FakeRepositoryServer;
using testsupport::ScopedEnv;
using Kind = Qwen3AsrError::Kind;

namespace {

// The shared client takes its proxies once; a proxy from the machine must not catch 127.0.0.1.
const bool kProxiesCleared = testsupport::clearProxyEnvironment();

// Hands back the thrown Qwen3AsrError so that a test can inspect both its kind and its text.
// Another exception type passes through and fails the test in gtest. When nothing is thrown,
// ADD_FAILURE records the failure without stopping; the returned invalidVocabulary just satisfies
// the return type, and a test that expects that kind still fails.
Qwen3AsrError errorOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const Qwen3AsrError& error) {
        return error;
    }
    ADD_FAILURE() << "no Qwen3AsrError";
    return Qwen3AsrError::invalidVocabulary();
}

// Parent folders are created first because an ofstream does not create them. Binary mode keeps the
// bytes as given, so contents can be compared exactly, and the temporary stream is closed by the
// end of the statement.
void writeText(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
}

} // namespace

TEST(Qwen3AsrModelsTest, PackagesAreCompiledOnceInPlace) {
    testsupport::TempDir folder;
    makeModelFolder(folder.path(), /*packages=*/true);
    {
        DebugLogCapture log;
        const auto models = Qwen3AsrModels::load(folder.path(), platform::MLComputeUnits::cpuOnly);
        EXPECT_TRUE(models.audioEncoder && models.decoderStateful && models.embeddingWeights);
        EXPECT_EQ(models.vocabulary.at(151704), "<asr_text>");
        EXPECT_EQ(log.countContaining("Qwen3AsrModels", "Compiling qwen3_asr_audio_encoder_v2.mlpackage -> .mlmodelc ..."), 1u);
        EXPECT_EQ(log.countContaining("Qwen3AsrModels", "Compiling qwen3_asr_decoder_stateful.mlpackage"), 1u);
        EXPECT_EQ(log.countContaining("Qwen3AsrModels", "Loaded embedding weights in "), 1u);
        EXPECT_EQ(log.countContaining("Qwen3AsrModels", "(151936 x 1024)"), 1u);
    }
    EXPECT_TRUE(fs::exists(folder / "qwen3_asr_audio_encoder_v2.mlmodelc/coremldata.bin"));
    EXPECT_TRUE(fs::exists(folder / "qwen3_asr_decoder_stateful.mlmodelc/coremldata.bin"));
    EXPECT_TRUE(Qwen3AsrModels::modelsExist(folder.path()));
    DebugLogCapture again;
    Qwen3AsrModels::load(folder.path(), platform::MLComputeUnits::cpuOnly);
    // The bare prefix would match a compile message for either model, so zero rules out both.
    EXPECT_EQ(again.countContaining("Qwen3AsrModels", "Compiling"), 0u);
    EXPECT_EQ(again.countContaining("Qwen3AsrModels", "qwen3_asr_decoder_stateful: loaded in "), 1u);
}

TEST(Qwen3AsrModelsTest, MissingPiecesAreNamed) {
    testsupport::TempDir folder;
    makeModelFolder(folder.path());
    fs::remove_all(folder / "qwen3_asr_audio_encoder_v2.mlmodelc");
    auto error = errorOf([&] { Qwen3AsrModels::load(folder.path()); });
    EXPECT_EQ(error.kind(), Kind::modelNotFound);
    EXPECT_STREQ(error.what(), "Qwen3-ASR model not found: qwen3_asr_audio_encoder_v2");
    EXPECT_FALSE(Qwen3AsrModels::modelsExist(folder.path()));

    testsupport::TempDir second;
    makeModelFolder(second.path());
    fs::remove(second / "vocab.json");
    error = errorOf([&] { Qwen3AsrModels::load(second.path()); });
    EXPECT_STREQ(error.what(), "Qwen3-ASR model not found: vocab.json");
    // vocab.json is still absent, so two parts are missing now. The message names the embeddings,
    // which fixes the order of the checks: embeddings before vocabulary.
    fs::remove(second / "qwen3_asr_embeddings.bin");
    error = errorOf([&] { Qwen3AsrModels::load(second.path()); });
    EXPECT_STREQ(error.what(), "Qwen3-ASR model not found: qwen3_asr_embeddings.bin");
}

// Writes a file with a chosen size and header for each case and expects the constructor itself to
// refuse it, before any row is asked for.
TEST(Qwen3AsrModelsTest, EmbeddingFilesAreChecked) {
    testsupport::TempDir folder;
    const fs::path file = folder / "qwen3_asr_embeddings.bin";
    struct Case {
        std::size_t size;
        uint32_t vocab, hidden;
        Kind kind;
        const char* description;
    };
    // An 8-byte header with two 32-bit counts, then two bytes per value: 8 + 151936 x 1024 x 2 =
    // 311164936.
    const std::size_t full = EmbeddingWeights::expectedByteCount;
    // Seven bytes cannot hold the header, hence the different kind. The next two cases have the
    // right size but one header count that is off by one. The last two have a correct header and a
    // wrong size: one byte too many, or 2048 too few, which is exactly one row of 1024 two-byte
    // values.
    for (const Case& c : {Case{7, 151936, 1024, Kind::invalidVocabulary, "Invalid vocabulary file"},
                          Case{full, 151935, 1024, Kind::generationFailed, "Generation failed: Embedding vocab size 151935 != config 151936"},
                          Case{full, 151936, 1023, Kind::generationFailed, "Generation failed: Embedding hidden size 1023 != config 1024"},
                          Case{full + 1, 151936, 1024, Kind::generationFailed,
                               "Generation failed: Embedding file size mismatch: expected 311164936, got 311164937"},
                          Case{full - 2048, 151936, 1024, Kind::generationFailed,
                               "Generation failed: Embedding file size mismatch: expected 311164936, got 311162888"}}) {
        writeEmbeddings(file, {}, c.size, c.vocab, c.hidden);
        const auto error = errorOf([&] { EmbeddingWeights weights(file); });
        EXPECT_EQ(error.kind(), c.kind) << c.description;
        EXPECT_STREQ(error.what(), c.description);
    }
    // A missing file surfaces as a filesystem_error, so a caller that catches Qwen3AsrError alone
    // will not see it.
    EXPECT_THROW(EmbeddingWeights(folder / "absent.bin"), fs::filesystem_error);
}

TEST(Qwen3AsrModelsTest, RowsAreWidenedOnDemandAndZeroOutsideTheVocabulary) {
    testsupport::TempDir folder;
    writeEmbeddings(folder / "e.bin", {6581, 151935});
    const EmbeddingWeights weights(folder / "e.bin");
    EXPECT_EQ(weights.vocabSize(), 151936);
    EXPECT_EQ(weights.hiddenSize(), 1024);
    auto row = weights.embedding(6581);
    ASSERT_EQ(row.size(), 1024u);
    EXPECT_EQ(row[0], 6.0f); // 6581 = 6 x 1024 + 437
    EXPECT_EQ(row[1], 437.0f);
    EXPECT_EQ(std::count(row.begin() + 2, row.end(), 0.0f), 1022);
    // The last valid id: 151935 = 148 x 1024 + 383, so its first value is 148.
    EXPECT_EQ(weights.embedding(151935)[0], 148.0f);
    // An id outside 0 to 151935 gives a full row of 1024 zeros, not an error or an empty vector,
    // so the row width stays dependable. 2^40 also lies beyond the 32-bit range.
    for (int64_t id : {-1L, 151936L, 1L << 40}) EXPECT_EQ(weights.embedding(id), std::vector<float>(1024, 0.0f)) << id;
    // The batch form keeps the order of the ids and puts the zero row in the invalid id's place,
    // so result i still belongs to id i.
    const auto rows = weights.embeddings({151935, -1, 6581});
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[2][1], 437.0f);
    EXPECT_EQ(rows[1][0], 0.0f);
}

TEST(Qwen3AsrModelsTest, VocabularyMustBeAnObjectOfIntegers) {
    testsupport::TempDir folder;
    // These texts are valid JSON of the wrong shape: an array, a string value, a fraction and a
    // bare number.
    for (const char* text : {"[\"a\", \"b\"]", "{\"a\": \"1\"}", "{\"a\": 1.5}", "7"}) {
        writeText(folder / "vocab.json", text);
        EXPECT_EQ(errorOf([&] { Qwen3AsrModels::loadVocabulary(folder.path()); }).kind(), Kind::invalidVocabulary) << text;
    }
    // Truncated text is not JSON at all. The parser's own exception reaches the caller here
    // instead of a Qwen3AsrError.
    writeText(folder / "vocab.json", "{\"a\": ");
    EXPECT_THROW(Qwen3AsrModels::loadVocabulary(folder.path()), nlohmann::json::parse_error);
    // The file maps token to id and the result maps id to token. The escaped character arrives as
    // its two UTF-8 bytes, C4 A0, and is not turned into a space; a negative id is accepted.
    writeText(folder / "vocab.json", "{\"\\u0120hi\": 5, \"x\": -1}");
    const auto vocabulary = Qwen3AsrModels::loadVocabulary(folder.path());
    EXPECT_EQ(vocabulary, (std::map<int64_t, std::string>{{-1, "x"}, {5, "\xC4\xA0hi"}}));
}

TEST(Qwen3AsrModelsTest, VariantsAndFolders) {
    testsupport::TempDir data;
    ScopedEnv xdg("XDG_DATA_HOME", data.path().string());
    EXPECT_EQ(toString(Qwen3AsrVariant::f32), "f32");
    EXPECT_EQ(qwen3AsrVariantFromRawValue("int8"), Qwen3AsrVariant::int8);
    // Matching is case-sensitive, and an unknown name gives nullopt rather than a default variant.
    EXPECT_EQ(qwen3AsrVariantFromRawValue("F32"), std::nullopt);
    EXPECT_EQ(repo(Qwen3AsrVariant::f32).rawValue(), "Tidewell/qwen3-asr-0.6b-coreml/f32");
    EXPECT_EQ(repo(Qwen3AsrVariant::int8).rawValue(), "Tidewell/qwen3-asr-0.6b-coreml/int8");
    EXPECT_EQ(Qwen3AsrModels::modelsRootDirectory(), data.path() / "Sonexa" / "Models");
    EXPECT_EQ(Qwen3AsrModels::defaultCacheDirectory(Qwen3AsrVariant::f32), data.path() / "Sonexa/Models/qwen3-asr-0.6b/f32");
    EXPECT_EQ(Qwen3AsrModels::defaultCacheDirectory(Qwen3AsrVariant::int8), data.path() / "Sonexa/Models/qwen3-asr-0.6b/int8");
}

// Gives each test its own repository folder, server and data folder, so request counts and cached
// files do not carry over from one test to the next.
class Qwen3AsrDownloadTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(kProxiesCleared);
        // The path under the served root repeats owner, repository and variant, the same parts
        // that repo(variant).rawValue() joins with slashes.
        const fs::path repository = hub.path() / "Tidewell" / "qwen3-asr-0.6b-coreml";
        for (const char* variant : {"f32", "int8"}) {
            fs::create_directories(repository / variant);
            for (const char* model : {"qwen3_asr_audio_encoder_v2.mlmodelc", "qwen3_asr_decoder_stateful.mlmodelc"})
                fs::copy(kModels / model, repository / variant / model, fs::copy_options::recursive);
            // The hub's embedding file is a stand-in: the download moves bytes, it does not read them.
            writeText(repository / variant / "qwen3_asr_embeddings.bin", std::string(4096, 'e') + variant);
            fs::copy_file(kModels / "vocab.json", repository / variant / "vocab.json");
        }
        FakeRepositoryServer::Options options;
        options.root = hub.path();
        server = std::make_unique<FakeRepositoryServer>(options);
        if (!server->start()) FAIL() << "the fake model repository cannot listen on 127.0.0.1";
        // The registry setting outlives the fixture object, which is why TearDown has to reset it.
        ModelRegistry::setBaseURL(server->baseURL());
    }
    // gtest calls this even after a fatal failure in SetUp, so the server may not have been
    // created yet.
    void TearDown() override {
        ModelRegistry::resetBaseURL();
        if (server) server->stop();
    }
    int fileRequests() { return server->stats()["files"].get<int>(); }

    // Declaration order matters: data must exist before xdg reads its path, and destruction in
    // reverse order ends the overrides before the folders go.
    testsupport::TempDir hub, data;
    std::unique_ptr<FakeRepositoryServer> server;
    ScopedEnv xdg{"XDG_DATA_HOME", data.path().string()};
    ScopedEnv noToken{"HF_TOKEN", std::nullopt}, noToken2{"HUGGING_FACE_HUB_TOKEN", std::nullopt},
        noToken3{"HUGGINGFACEHUB_API_TOKEN", std::nullopt};
};

TEST_F(Qwen3AsrDownloadTest, FillsTheDefaultFolderOnceAndThenMakesNoRequest) {
    DebugLogCapture log;
    std::vector<double> fractions;
    const fs::path folder = Qwen3AsrModels::download(Qwen3AsrVariant::int8, std::nullopt, false,
                                                     [&](const DownloadUtils::DownloadProgress& p) { fractions.push_back(p.fractionCompleted); });
    EXPECT_EQ(folder, data.path() / "Sonexa/Models/qwen3-asr-0.6b/int8");
    EXPECT_TRUE(Qwen3AsrModels::modelsExist(folder));
    // The hub appends the variant name to 4096 equal bytes, so this also proves that the int8
    // folder was fetched and not f32.
    EXPECT_EQ(testsupport::readFile(folder / "qwen3_asr_embeddings.bin"), std::string(4096, 'e') + "int8");
    EXPECT_FALSE(fractions.empty());
    EXPECT_EQ(log.countContaining("Qwen3AsrModels", "Downloading Qwen3-ASR int8 models from HuggingFace..."), 1u);
    EXPECT_EQ(log.countContaining("Qwen3AsrModels", "Successfully downloaded Qwen3-ASR int8 models"), 1u);

    // Compares the total, not just file requests, so even a listing request during the second call
    // would fail the test.
    const int requests = server->stats()["total"].get<int>();
    EXPECT_EQ(Qwen3AsrModels::download(Qwen3AsrVariant::int8), folder);
    EXPECT_EQ(server->stats()["total"].get<int>(), requests);
    EXPECT_EQ(log.countContaining("Qwen3AsrModels", "Qwen3-ASR int8 models already present at: " + folder.string()), 1u);

    // With force the folder is fetched anew.
    testsupport::writeFile(folder / "stale.txt", "old");
    // The stale file shows whether the old folder is cleared, and the file count shows whether
    // content is really transferred again. Merging new files into the old folder would pass the
    // second check but not the first.
    const int files = fileRequests();
    Qwen3AsrModels::download(Qwen3AsrVariant::int8, std::nullopt, true);
    EXPECT_FALSE(fs::exists(folder / "stale.txt"));
    EXPECT_GT(fileRequests(), files);
    EXPECT_TRUE(Qwen3AsrModels::modelsExist(folder));
}

// The target's parent does not exist yet, so the download has to create it. The files must land
// directly in the given folder, without a repository or variant subfolder.
TEST_F(Qwen3AsrDownloadTest, ACallersFolderReceivesTheFilesItself) {
    testsupport::TempDir mine;
    const fs::path target = mine.path() / "speech" / "qwen";
    EXPECT_EQ(Qwen3AsrModels::download(Qwen3AsrVariant::f32, target), target);
    EXPECT_TRUE(Qwen3AsrModels::modelsExist(target));
    EXPECT_EQ(testsupport::readFile(target / "qwen3_asr_embeddings.bin"), std::string(4096, 'e') + "f32");
    // A caller's folder replaces the default cache; no second copy may appear there.
    EXPECT_FALSE(fs::exists(Qwen3AsrModels::defaultCacheDirectory(Qwen3AsrVariant::f32)));
    // Nothing of the staging is left beside the folder.
    std::vector<std::string> beside;
    for (const auto& entry : fs::directory_iterator(target.parent_path())) beside.push_back(entry.path().filename());
    EXPECT_EQ(beside, std::vector<std::string>{"qwen"});
    const int requests = server->stats()["total"].get<int>();
    EXPECT_EQ(Qwen3AsrModels::download(Qwen3AsrVariant::f32, target), target);
    EXPECT_EQ(server->stats()["total"].get<int>(), requests);
}

TEST_F(Qwen3AsrDownloadTest, AFailedDownloadLeavesNoStagingBehind) {
    // The embeddings request is answered with status 500 while the other files remain available,
    // so the download breaks partway.
    server->addRule({"*qwen3_asr_embeddings.bin", 500, "text", -1, 0});
    testsupport::TempDir mine;
    const fs::path target = mine.path() / "qwen";
    EXPECT_THROW(Qwen3AsrModels::download(Qwen3AsrVariant::f32, target), DownloadUtils::HuggingFaceDownloadError);
    // Checks the parent, so neither a partial target nor a staging folder beside it goes
    // unnoticed.
    EXPECT_TRUE(fs::is_empty(mine.path()));
}
