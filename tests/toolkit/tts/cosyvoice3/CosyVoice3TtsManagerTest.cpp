/*
 * Runs the manager end to end on a small model repository built on disk: a one-token-per-byte
 * tokenizer, a sparse embedding table and one prompt voice, so expected token counts can be worked
 * out by hand. The suite fixture writes that repository and initializes one manager before its
 * first test, and the tests share both. A test that deletes files or needs a manager in another
 * state builds its own. The last three tests call static functions of the manager directly:
 * special-token parsing, the embedding shape check, and the download from a local server.
 */
#include "toolkit/tts/cosyvoice3/CosyVoice3TtsManager.h"

#include "CosyVoice3TestModels.h"
#include "FakeRepositoryServer.h"
#include "platform/ml/MLMultiArray.h"
#include "testing/TempDir.h"
#include "tests/toolkit/shared/TestHelpers.h"
#include "toolkit/shared/download/ModelRegistry.h"
#include "toolkit/tts/common/CosyVoice3Error.h"
#include "toolkit/tts/cosyvoice3/Qwen2BpeTokenizer.h"
#include "CosyVoice3Failure.h"

#include <gtest/gtest.h>

#include <functional>

namespace sonexa {
namespace {

namespace fs = std::filesystem;
using testing::SafetensorsWriter;

using sonexa::testing::failure;

// Tokenizer: every byte-alphabet character is its own token, id 1000 + byte; no merges.
void writeTokenizer(const fs::path& folder) {
    fs::create_directories(folder);
    nlohmann::json vocab = nlohmann::json::object();
    for (int b = 0; b < 256; ++b) {
        // byteEncode turns the raw byte into its UTF-8 symbol. A raw byte above 127 would not be
        // valid UTF-8 on its own, and vocab.dump() would throw on it.
        std::string symbol = Qwen2BpeTokenizer::byteEncode(std::string(1, static_cast<char>(b)));
        vocab[symbol] = 1000 + b;
    }
    testsupport::writeFile(folder / "vocab.json", vocab.dump());
    testsupport::writeFile(folder / "merges.txt", "#version: 0.2\n");
    // The special id lies far outside the byte ids 1000 to 1255, so the two kinds cannot collide.
    testsupport::writeFile(folder / "special_tokens.json", R"({"special_tokens": {"<|endofprompt|>": 151646}})");
}

// The runtime table, sparse: text rows carry the text marker (element 1 is 1), speech rows start with k.
void writeRuntimeTable(const fs::path& path) {
    // write returns absolute file positions, which the writeAt calls below need. The text table
    // has 151647 rows so that id 151646 is its last row.
    const auto starts = SafetensorsWriter()
                            .addSparse("text_embedding", "F32", {151647, 896}, 4)
                            .addSparse("speech_embedding", "F32", {6761, 896}, 4)
                            .write(path);
    std::vector<float> row(896, 0.0f);
    row[1] = 1.0f;
    std::vector<int> textIds;
    for (int b = 0; b < 256; ++b) textIds.push_back(1000 + b);
    textIds.push_back(151646);
    for (int id : textIds) {
        // Element 0 holds the id itself, so a row can be told from its neighbours.
        row[0] = static_cast<float>(id);
        // A row is 896 * 4 = 3584 bytes, so the row for "a" (id 1000 + 97 = 1097) starts 3,931,648
        // bytes into the tensor.
        SafetensorsWriter::writeAt(path, starts.at("text_embedding") + std::int64_t{id} * 896 * 4, row.data(), 896 * 4);
    }
    // The buffer is reused, so the text marker has to be cleared before the speech rows are
    // written.
    row[1] = 0.0f;
    // Id 7 is the one writeVoice repeats as prompt speech. Rows that are not written read back as
    // zeros.
    for (int id : {6561, 6563, 7}) {
        row[0] = static_cast<float>(id);
        SafetensorsWriter::writeAt(path, starts.at("speech_embedding") + std::int64_t{id} * 896 * 4, row.data(), 896 * 4);
    }
}

// A voice is two files sharing one id: the tensors, and a JSON file with the prompt text. The
// sizes belong together: 10 speech ids go with 20 mel frames, two per id, and 20 * 80 gives the
// 1600 mel values.
void writeVoice(const fs::path& folder, const std::string& id) {
    fs::create_directories(folder);
    SafetensorsWriter()
        .add("llm_prompt_speech_ids", "I32", {1, 10}, std::vector<std::int32_t>(10, 7))
        .add("prompt_mel", "F32", {1, 20, 80}, std::vector<float>(1600, -2.0f))
        .add("spk_embedding", "F32", {1, 192}, std::vector<float>(192, 0.1f))
        .write(folder / (id + ".safetensors"));
    testsupport::writeFile(folder / (id + ".json"), R"({"prompt_text": "ab<|endofprompt|>"})");
}

// A complete local repository; the runtime table stays sparse (copying it would write half a gigabyte).
void writeRepository(const fs::path& folder) {
    testing::fillModelFolder(folder);
    writeTokenizer(folder / "tokenizer");
    // Neither writeRuntimeTable nor SafetensorsWriter creates directories, so the embeddings
    // folder must already exist here. That is why fillModelFolder runs first.
    writeRuntimeTable(folder / "embeddings" / "embeddings-runtime-fp32.safetensors");
    writeVoice(folder / "voices", "cosyvoice3-default-zh");
}

// Holds the repository and the manager that the suite's tests share. Since setup happens once, a
// test must not delete files from the repository or change the manager in a way that a later test
// could notice.
class CosyVoice3TtsManagerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        repo_ = new testsupport::TempDir;
        writeRepository(repo_->path());
        manager_ = new CosyVoice3TtsManager(repo_->path(), repo_->path() / "tokenizer",
                                            repo_->path() / "embeddings" / "embeddings-runtime-fp32.safetensors",
                                            repo_->path() / "tokenizer" / "special_tokens.json",
                                            platform::MLComputeUnits::cpuOnly);
        manager_->initialize();
    }
    static void TearDownTestSuite() {
        // The manager goes first, so it does not outlive the folder it was opened on.
        delete manager_;
        delete repo_;
    }
    // Returns how many tokens the script speaks for the text, which is prompt ids plus text ids.
    // The voice's prompt "ab<|endofprompt|>" gives 3, so a plain text of n bytes gives 3 + n. With
    // skip set, the text reaches the tokenizer without being normalised.
    static int tokensFor(const std::string& text, bool skip = false) {
        const auto voice = manager_->loadVoice("cosyvoice3-default-zh");
        return manager_->synthesize(text, voice, {}, skip).generatedTokenCount;
    }

    // Static because gtest creates a new fixture object for each test. Both pointers stay null
    // until SetUpTestSuite has run.
    static inline testsupport::TempDir* repo_ = nullptr;
    static inline CosyVoice3TtsManager* manager_ = nullptr;
};

TEST_F(CosyVoice3TtsManagerTest, SpeaksTextInAPromptVoice) {
    const auto voice = manager_->loadVoice("cosyvoice3-default-zh");
    EXPECT_EQ(voice.promptText, "ab<|endofprompt|>");
    CosyVoice3SynthesisOptions options;
    options.seed = 42;
    // Prompt a, b, <|endofprompt|> and text c, d: the script speaks five tokens.
    const auto result = manager_->synthesize("cd", voice, options);
    EXPECT_EQ(result.decodedTokens, (std::vector<std::int32_t>{500, 501, 502, 503, 504}));
    // One token becomes 960 samples, so five tokens give 4800.
    EXPECT_EQ(result.samples.size(), 5u * 960);
    EXPECT_EQ(manager_->directory(), repo_->path());
}

TEST_F(CosyVoice3TtsManagerTest, NormalisesOnlyChineseWithoutMarkup) {
    // 中12: 中 is three bytes, each digit one: 5 text ids; normalised 中一二 is nine bytes.
    EXPECT_EQ(tokensFor("中12"), 3 + 9);
    EXPECT_EQ(tokensFor("中12", true), 3 + 5);
    // Without a Chinese character the digits stay as they are: four bytes, four ids.
    EXPECT_EQ(tokensFor("ab12"), 3 + 4);
    // Equal counts show that the markup itself switches normalisation off. Had "12" become 一二, two
    // bytes would have turned into six and the first count would be four higher.
    EXPECT_EQ(tokensFor("中12<|x|>"), tokensFor("中12<|x|>", true));
}

TEST_F(CosyVoice3TtsManagerTest, SecondInitializeLoadsNothing) {
    // This test deletes model files, so it works on a repository of its own instead of the shared
    // one.
    testsupport::TempDir copy;
    writeRepository(copy.path());
    CosyVoice3TtsManager manager(copy.path(), copy / "tokenizer", copy / "embeddings" / "embeddings-runtime-fp32.safetensors",
                                 copy / "tokenizer" / "special_tokens.json", platform::MLComputeUnits::cpuOnly);
    manager.initialize();
    // With a model bundle and the tokenizer gone, a second load would have nothing to read. The
    // quiet initialize and the working synthesis below therefore show that the first load was
    // kept.
    fs::remove_all(copy / "LLM-Prefill-T256-M768-fp16.mlmodelc");
    fs::remove_all(copy / "tokenizer");
    EXPECT_NO_THROW(manager.initialize());
    // The voices folder was left in place because loadVoice is first called here, after the
    // deletions.
    EXPECT_EQ(manager.synthesize("cd", manager.loadVoice("cosyvoice3-default-zh"), {}).generatedTokenCount, 5);
}

TEST_F(CosyVoice3TtsManagerTest, FixtureOnlyManager) {
    // This constructor takes no tokenizer or embedding paths. Such a manager can run fixtures once
    // initialized, but synthesize keeps reporting notInitialized, as the last check shows.
    CosyVoice3TtsManager manager(repo_->path(), platform::MLComputeUnits::cpuOnly);
    testsupport::TempDir dir;
    const auto fixture = testing::scriptFixture(4, 10);
    // The recorded tokens start at 600 while the model script starts at 500, so the result tells
    // which source was used.
    SafetensorsWriter()
        .add("lm_input_embeds", "F32", {1, fixture.tPre, 896}, fixture.lmInputEmbeds)
        .add("llm_prompt_speech_ids", "I64", {1, 10}, std::vector<std::int64_t>(10, 7))
        .add("prompt_mel", "F32", {1, 20, 80}, fixture.promptMel)
        .add("spk_embedding", "F32", {1, 192}, fixture.spkEmbedding)
        .add("decoded_tokens", "I32", {2}, std::vector<std::int32_t>{600, 601})
        .add("seed", "I32", {1}, std::vector<std::int32_t>{1})
        .add("num_prompt_mel", "I32", {1}, std::vector<std::int32_t>{20})
        .add("audio_length_samples", "I32", {1}, std::vector<std::int32_t>{3840})
        .write(dir / "fixture.safetensors");
    const std::string notReady = CosyVoice3Error::notInitialized().what();
    EXPECT_EQ(failure([&] { manager.synthesizeFixture(dir / "fixture.safetensors", {}); }), notReady);
    manager.initialize();
    EXPECT_EQ(manager.synthesizeFixture(dir / "fixture.safetensors", {}).decodedTokens,
              (std::vector<std::int32_t>{500, 501, 502, 503}));
    CosyVoice3ParityOptions replay;
    replay.replayDecodedTokens = true;
    // Two tokens are recorded but four come out: 600 and 601 are replayed, then the script counts
    // on with 602 and 603 up to its length of four.
    EXPECT_EQ(manager.synthesizeFixture(dir / "fixture.safetensors", replay).decodedTokens,
              (std::vector<std::int32_t>{600, 601, 602, 603}));
    EXPECT_EQ(failure([&] { manager.synthesize("cd", manager.loadVoice("cosyvoice3-default-zh"), {}); }), notReady);
}

TEST(CosyVoice3SpecialTokensTest, BothFormsAndTheirFaults) {
    testsupport::TempDir dir;
    const AppLogger logger("com.sonexa.tts", "CosyVoice3TtsManager");
    // Each call overwrites the same file, so a case sees nothing of the one before it.
    const auto load = [&](const std::string& json) {
        testsupport::writeFile(dir / "special_tokens.json", json);
        return CosyVoice3TtsManager::loadSpecialTokens(dir / "special_tokens.json", logger);
    };
    const std::map<std::string, std::int32_t> expected{{"<|endofprompt|>", 151646}};
    EXPECT_EQ(load(R"({"special_tokens": {"<|endofprompt|>": 151646}})"), expected);
    EXPECT_EQ(load(R"({"<|endofprompt|>": 151646})"), expected);
    // A whole number written as 151646.0 is accepted. The string "7" and 4294967296, which does
    // not fit 32 bits, are dropped without failing the load.
    EXPECT_EQ(load(R"({"<|endofprompt|>": 151646.0, "<|x|>": "7", "<|big|>": 4294967296})"), expected);
    EXPECT_EQ(failure([&] { load("[1, 2]"); }), "CosyVoice3 shape mismatch: special tokens file must be a JSON object, got array");
    // Dropping entries is tolerated only while something remains; when the sole entry is unusable,
    // the load fails instead of returning an empty map.
    EXPECT_EQ(failure([&] { load(R"({"<|a|>": "1"})"); }),
              "CosyVoice3 shape mismatch: special tokens file parsed to an empty map at " + (dir / "special_tokens.json").string());
}

TEST(CosyVoice3CheckLmInputEmbedsTest, ShapeTypeAndStrides) {
    // A dense array of this shape would have strides 1792, 896, 1. Here element [0, 1, 895] sits
    // at 2000 + 895 * 2 = 3790 in storage, yet must land at 896 + 895 = 1791 in the flat copy, so
    // a plain memory copy would miss it.
    platform::MLMultiArray strided({1, 2, 896}, platform::MLMultiArrayDataType::float32, {4000, 2000, 2});
    strided.setValue({0, 1, 895}, 3.5);
    const auto flat = CosyVoice3TtsManager::checkLmInputEmbeds(strided, 2);
    EXPECT_EQ(flat.size(), 1792u);
    EXPECT_EQ(flat[1791], 3.5f);
    platform::MLMultiArray half({1, 2, 896}, platform::MLMultiArrayDataType::float16);
    // The shape is right and the element type alone is wrong, so the message has to print both.
    EXPECT_EQ(failure([&] { CosyVoice3TtsManager::checkLmInputEmbeds(half, 2); }),
              "CosyVoice3 shape mismatch: lmInputEmbeds expects [1, 2, 896] fp32, got shape=[1, 2, 896] dtype=65552");
}

TEST(CosyVoice3DownloadAndCreateTest, FetchesTheDefaultVoiceOnlyWhenAsked) {
    testsupport::TempDir hub, local;
    const fs::path remote = hub / "Tidewell" / "CosyVoice3-0.5B-coreml";
    for (const char* bundle : {"LLM-Prefill-T256-M768-fp16.mlmodelc", "LLM-Decode-M768-fp16-stateful.mlmodelc",
                               "Flow-N250-fp16.mlmodelc", "HiFT-T500-fp16.mlmodelc"}) {
        fs::create_directories(remote / bundle);
        testsupport::writeFile(remote / bundle / "coremldata.bin", "stand-in");
    }
    fs::create_directories(remote / "embeddings");
    testsupport::writeFile(remote / "embeddings" / "speech_embedding-fp16.safetensors", "stand-in");
    testsupport::writeFile(remote / "embeddings" / "embeddings-runtime-fp32.safetensors", "stand-in");
    writeTokenizer(remote / "tokenizer");
    writeVoice(remote / "voices", "cosyvoice3-default-zh");
    testsupport::FakeRepositoryServer::Options options;
    options.root = hub.path();
    testsupport::FakeRepositoryServer server(options);
    if (!server.start()) FAIL() << "the fake model repository cannot listen on 127.0.0.1";
    // The base URL is global state, so it is reset at the end of the test. The early FAIL above
    // returns before it is changed.
    ModelRegistry::setBaseURL(server.baseURL());
    testsupport::ScopedEnv noToken("HF_TOKEN", std::nullopt);

    // The two downloads use separate local folders, so files fetched by one cannot satisfy the
    // checks of the other.
    const auto without = CosyVoice3TtsManager::downloadAndCreate(local / "a", false, platform::MLComputeUnits::cpuOnly);
    EXPECT_EQ(without->directory(), local / "a" / "Models" / "cosyvoice3");
    EXPECT_FALSE(fs::exists(without->directory() / "voices" / "cosyvoice3-default-zh.safetensors"));
    EXPECT_TRUE(fs::exists(without->directory() / "tokenizer" / "special_tokens.json"));

    const auto with = CosyVoice3TtsManager::downloadAndCreate(local / "b", true, platform::MLComputeUnits::cpuOnly);
    EXPECT_TRUE(fs::exists(with->directory() / "voices" / "cosyvoice3-default-zh.safetensors"));
    EXPECT_TRUE(fs::exists(with->directory() / "voices" / "cosyvoice3-default-zh.json"));
    ModelRegistry::resetBaseURL();
}

} // namespace
} // namespace sonexa
