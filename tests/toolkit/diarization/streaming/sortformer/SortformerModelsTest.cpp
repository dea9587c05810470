/*
 * Runs small Core ML models through the wrapper that owns the input arrays, and checks the ways of
 * obtaining such a model: a compiled folder, a local package and a download. A prediction copies
 * cache, FIFO and chunk into fixed-size arrays that are reused from call to call, then returns one
 * row of four probabilities per used frame, in that order. The download test serves a repository
 * from a local server and points the global registry at it, so the registry has to be reset
 * afterwards.
 */
#include <cmath>
#include <filesystem>

#include <gtest/gtest.h>

#include "FakeRepositoryServer.h"
#include "tests/support/NoProxy.h"
#include "testing/TempDir.h"
#include "testing/TestPaths.h"
#include "tests/toolkit/shared/TestHelpers.h"
#include "toolkit/diarization/streaming/sortformer/SortformerError.h"
#include "toolkit/diarization/streaming/sortformer/SortformerModels.h"
#include "toolkit/shared/download/ModelRegistry.h"

namespace fs = std::filesystem;
using namespace sonexa;

namespace {

// Evaluated with the program's globals, ahead of the tests, so that requests to the local server
// do not go through a proxy; the download test asserts the result.
const bool kProxiesCleared = testsupport::clearProxyEnvironment();

const fs::path kModels = testsupport::testModelsDir() / "diarization-streaming";

SortformerModels loadCompiled(const fs::path& folder) {
    return SortformerModels(SortformerConfig::defaultConfig(), platform::MLModel::load(folder), 0.0);
}

// One frame's worth of embedding values: a log-mel-like row peaking in `band`.
std::vector<float> embeddingRow(int band) {
    std::vector<float> row(512, 0.0f);
    // Only the first 128 of the 512 values carry the bands; the peak of -1 against -16 elsewhere
    // is what decides the slot: in the tests band 5 gives slot 0, band 20 slot 1 and band 60 slot
    // 2.
    for (int b = 0; b < 128; ++b) row[std::size_t(b)] = b == band ? -1.0f : -16.0f;
    return row;
}

} // namespace

TEST(SortformerModelsTest, PredictionReadsAndFillsTheArrays) {
    const auto models = loadCompiled(kModels / "Sortformer_v2.1.mlmodelc");
    EXPECT_EQ(models.chunkArray->shape(), (std::vector<std::int64_t>{1, 112, 128}));
    EXPECT_EQ(models.fifoArray->shape(), (std::vector<std::int64_t>{1, 40, 512}));
    EXPECT_EQ(models.spkcacheArray->shape(), (std::vector<std::int64_t>{1, 188, 512}));

    // A FIFO of two rows (low and high band) and a cache of one middle-band row.
    std::vector<float> fifo = embeddingRow(5);
    const auto high = embeddingRow(60);
    fifo.insert(fifo.end(), high.begin(), high.end());
    const auto cache = embeddingRow(20);
    // 104 frames, as in a stream's first chunk, leave the last 8 of the array's 112 unused.
    std::vector<float> chunk(104 * 128, -16.0f);
    for (int f = 0; f < 104; ++f) chunk[std::size_t(f * 128 + 5)] = -1.0f;
    const auto out = models.runMainModel(chunk, 104, cache, 1, fifo, 2);

    // Eight feature frames make one output row: 104 / 8 = 13.
    EXPECT_EQ(out.chunkLength, 13);
    // The outputs keep their full capacity whatever the input lengths: 188 cache + 40 FIFO + 112 /
    // 8 = 14 chunk rows make 242.
    EXPECT_EQ(out.predictions.size(), 242u * 4);
    EXPECT_EQ(out.chunkEmbeddings.size(), 14u * 512);
    // Index of the largest of a row's four probabilities; on a tie the first wins, so an all-zero
    // row would read as slot 0 and row 16 is compared by value instead.
    auto slotOf = [&](int row) { return std::max_element(&out.predictions[row * 4], &out.predictions[row * 4 + 4]) - &out.predictions[row * 4]; };
    EXPECT_EQ(slotOf(0), 1); // cache row
    EXPECT_EQ(slotOf(1), 0); // FIFO rows
    EXPECT_EQ(slotOf(2), 2);
    // Rows are packed by used length, not by array capacity: 1 cache row and 2 FIFO rows put the
    // 13 chunk rows at 3 to 15, and row 16 is the first unused one.
    for (int row = 3; row < 16; ++row) EXPECT_EQ(slotOf(row), 0) << row;
    EXPECT_EQ(out.predictions[16 * 4], 0.0f);
    EXPECT_FLOAT_EQ(out.chunkEmbeddings[5], -1.0f);

    // The FIFO array behind the two rows stays zero; a longer input is cut at the array's size.
    EXPECT_EQ(models.fifoArray->value({0, 1, 60}), -1.0);
    EXPECT_EQ(models.fifoArray->value({0, 2, 0}), 0.0);
    // 50 rows are offered to an array that holds 40. The empty cache also has to wipe the row left
    // by the previous run, whose first value was -16.
    models.runMainModel(chunk, 104, {}, 0, std::vector<float>(50 * 512, 0.5f), 40);
    EXPECT_EQ(models.fifoArray->value({0, 39, 511}), 0.5);
    EXPECT_EQ(models.spkcacheArray->value({0, 0, 0}), 0.0);
    // The model is told the length in feature frames, 104, not in output rows.
    EXPECT_EQ(models.chunkLengthArray->value(std::int64_t(0)), 104.0);

    // 2^33 does not fit in 32 bits; such a length is refused, not truncated.
    EXPECT_THROW(models.runMainModel(chunk, std::int64_t(1) << 33, {}, 0, {}, 0), SortformerError);
}

TEST(SortformerModelsTest, OutputsNamedWithOutAndHalfPrecisionEmbeddings) {
    const auto plain = loadCompiled(kModels / "Sortformer_v2.1.mlmodelc");
    const auto named = loadCompiled(kModels / "out-names" / "Sortformer_v2.1.mlmodelc");
    std::vector<float> chunk(112 * 128, -16.0f);
    for (int f = 0; f < 112; ++f) chunk[std::size_t(f * 128 + 70)] = -0.5f;
    const auto a = plain.runMainModel(chunk, 112, {}, 0, embeddingRow(3), 1);
    const auto b = named.runMainModel(chunk, 112, {}, 0, embeddingRow(3), 1);
    // Probabilities must match exactly, while the embeddings below get a tolerance for the
    // rounding of half precision.
    EXPECT_EQ(a.predictions, b.predictions);
    EXPECT_EQ(a.chunkLength, 14);
    EXPECT_EQ(b.chunkLength, 14);
    ASSERT_EQ(b.chunkEmbeddings.size(), a.chunkEmbeddings.size());
    for (std::size_t i = 0; i < a.chunkEmbeddings.size(); ++i)
        ASSERT_NEAR(a.chunkEmbeddings[i], b.chunkEmbeddings[i], 0.01) << i;
}

TEST(SortformerModelsTest, LoadsLocalPackagesAndFromTheRepository) {
    ASSERT_TRUE(kProxiesCleared);
    const auto local = SortformerModels::loadLocal(kModels / "Sortformer_v2.1.mlpackage", SortformerConfig::defaultConfig());
    EXPECT_GE(local.compilationDuration, 0.0);
    EXPECT_TRUE(local.mainModel->modelDescription().outputDescriptionsByName.count("speaker_preds"));
    EXPECT_THROW(SortformerModels::loadLocal(kModels / "absent.mlpackage", SortformerConfig::defaultConfig()),
                 std::exception);

    testsupport::TempDir hub, root;
    const fs::path repo = hub / "Tidewell" / "diar-streaming-sortformer-coreml";
    fs::create_directories(repo);
    // A compiled model is a directory tree, so the copy has to be recursive.
    fs::copy(kModels / "Sortformer_v2.1.mlmodelc", repo / "Sortformer_v2.1.mlmodelc", fs::copy_options::recursive);
    testsupport::FakeRepositoryServer::Options options;
    options.root = hub.path();
    testsupport::FakeRepositoryServer server(options);
    if (!server.start()) FAIL() << "the fake model repository cannot listen on 127.0.0.1";
    ModelRegistry::setBaseURL(server.baseURL());
    // Keeps a token set on the machine from influencing the requests for the rest of the test.
    testsupport::ScopedEnv noToken("HF_TOKEN", std::nullopt);

    // A hand-made configuration names no model: nothing is fetched.
    auto handMade = SortformerConfig::make({});
    try {
        SortformerModels::loadFromHub(handMade, root.path());
        ADD_FAILURE() << "no error";
    } catch (const SortformerError& error) {
        EXPECT_STREQ(error.what(), "Failed to load Sortformer model: Unsupported Sortformer configuration");
    }
    // Checked before the first successful load, since the counter covers all requests so far.
    EXPECT_EQ(server.stats()["total"], 0);

    const auto models = SortformerModels::loadFromHub(SortformerConfig::defaultConfig(), root.path());
    EXPECT_TRUE(fs::exists(root / "sortformer" / "Sortformer_v2.1.mlmodelc" / "coremldata.bin"));
    EXPECT_GT(server.stats()["files"].get<int>(), 0);
    EXPECT_EQ(models.chunkArray->count(), 112 * 128);

    // The balanced variant is not in the repository: the hub's error comes through unchanged.
    auto balanced = SortformerConfig::defaultConfig();
    // Only the variant differs from the default, so the configuration is accepted and the failure
    // comes from the download step, with its own error type.
    balanced.modelVariant = SortformerVariant::balancedV2;
    EXPECT_THROW(SortformerModels::loadFromHub(balanced, root.path()), DownloadUtils::HuggingFaceDownloadError);
    // The base URL is global and would otherwise still name this test's server in later tests.
    ModelRegistry::resetBaseURL();
}
