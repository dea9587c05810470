/*
 * Checks how a tokenizer is found for a Whisper model, from the model's sizes to the folder the
 * tokenizer was read from. The early tests are plain tables: sizes or a config.json give a
 * variant, and a variant gives a repository name. The later ones lay out folders in temporary
 * directories, call the loader and ask the result which folder it came from. Where a local copy
 * cannot be used, a fake repository server on the loopback address answers in place of the public
 * hub, so it has to be listening before the loader runs.
 */
#include "engine/auralex/TokenizerLoading.h"

#include "EngineFixtures.h"
#include "FakeRepositoryServer.h"
#include "engine/core/WhisperTokenizerWrapper.h"
#include "engine/support/ModelRepositoryClient.h"
#include "tests/support/HubFiles.h"

#include <gtest/gtest.h>

#include <fstream>

using namespace auralex;
namespace fs = std::filesystem;

// The vocabulary size picks the family and the embedding size picks the member within it. With
// 51864 or 51865 a width that fits no member falls back to that family's base, so 51864 x 1280
// gives baseEn and 51865 x 640 gives base. With 51866 the width does not matter: 384 and 1280 both
// give largev3.
TEST(TokenizerLoading, VariantFromVocabularyAndEmbeddingSize) {
    struct Case {
        int64_t logits, embedding;
        ModelVariant expected;
    };
    const std::vector<Case> cases = {
        {51864, 384, ModelVariant::tinyEn},   {51864, 512, ModelVariant::baseEn},   {51864, 768, ModelVariant::smallEn},
        {51864, 1024, ModelVariant::mediumEn}, {51864, 1280, ModelVariant::baseEn}, {51864, 4, ModelVariant::baseEn},
        {51865, 384, ModelVariant::tiny},      {51865, 512, ModelVariant::base},     {51865, 640, ModelVariant::base},
        {51865, 768, ModelVariant::small},     {51865, 1024, ModelVariant::medium},  {51865, 1280, ModelVariant::largev2},
        {51865, 4, ModelVariant::base},        {51866, 384, ModelVariant::largev3},  {51866, 1280, ModelVariant::largev3},
        {1000, 384, ModelVariant::base},
    };
    for (const Case& c : cases)
        EXPECT_EQ(detectWhisperVariant(c.logits, c.embedding), c.expected) << c.logits << " x " << c.embedding;

    // The collector is created only after the table loop, because the loop's last row is also 1000
    // x 384 and logs the same warning; one created earlier would count two lines.
    testsupport::EngineLogLines log;
    detectWhisperVariant(1000, 384);
    EXPECT_EQ(log.startingWith("Unrecognized vocabulary size: 1000, defaulting to base variant").size(), 1u);
}

// Unlike the lookup by sizes, the lookup by config.json does not guess: a pair without an exact
// match gives no variant instead of base. For instance 1280 with 51864 is nullopt here but baseEn
// in the test above. Missing, mistyped or unparsable input also ends as nullopt, without an
// exception.
TEST(TokenizerLoading, VariantFromTheCheckpointConfiguration) {
    testsupport::TempDir root;
    struct Case {
        const char* name;
        std::string config; // the text of config.json; empty: no file
        std::optional<ModelVariant> expected;
    };
    const Case cases[] = {
        {"tiny.en", R"({"d_model": 384, "vocab_size": 51864, "encoder_layers": 4})", ModelVariant::tinyEn},
        {"base.en", R"({"d_model": 512, "vocab_size": 51864})", ModelVariant::baseEn},
        {"small.en", R"({"d_model": 768, "vocab_size": 51864})", ModelVariant::smallEn},
        {"medium.en", R"({"d_model": 1024, "vocab_size": 51864})", ModelVariant::mediumEn},
        {"tiny", R"({"d_model": 384, "vocab_size": 51865})", ModelVariant::tiny},
        {"base", R"({"d_model": 512, "vocab_size": 51865})", ModelVariant::base},
        {"small", R"({"d_model": 768, "vocab_size": 51865})", ModelVariant::small},
        {"medium", R"({"d_model": 1024, "vocab_size": 51865})", ModelVariant::medium},
        {"large-v2", R"({"d_model": 1280, "vocab_size": 51865})", ModelVariant::largev2},
        {"large-v3 and its turbo", R"({"d_model": 1280, "vocab_size": 51866, "decoder_layers": 4})", ModelVariant::largev3},
        {"no published size", R"({"d_model": 64, "vocab_size": 51865})", std::nullopt},
        {"no English-only large", R"({"d_model": 1280, "vocab_size": 51864})", std::nullopt},
        {"unknown vocabulary", R"({"d_model": 384, "vocab_size": 1000})", std::nullopt},
        {"width missing", R"({"vocab_size": 51865})", std::nullopt},
        {"width as text", R"({"d_model": "384", "vocab_size": 51865})", std::nullopt},
        {"not an object", R"([384, 51865])", std::nullopt},
        {"not JSON", "{d_model: 384", std::nullopt},
        {"no file", "", std::nullopt},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a numbered folder of its own, so the "no file" case cannot pick up a
        // config.json written for an earlier one.
        const fs::path folder = root.path() / std::to_string(index++);
        fs::create_directories(folder);
        // The stream is a temporary, destroyed at the end of this statement, so the text is
        // flushed and the file closed before the next line reads it.
        if (!c.config.empty()) std::ofstream(folder / "config.json") << c.config;
        EXPECT_EQ(whisperVariantFromConfig(folder), c.expected);
    }
    // The published file itself.
    EXPECT_EQ(whisperVariantFromConfig(testsupport::tinyEnglishHubFiles()), ModelVariant::tinyEn);
}

// The names are matched to allModelVariants by index, so this list has to follow that order; a
// variant added there needs its name at the same position here.
TEST(TokenizerLoading, RepositoryNamePerVariant) {
    const std::vector<std::string> expected = {
        "openai/whisper-tiny",   "openai/whisper-tiny.en",   "openai/whisper-base",     "openai/whisper-base.en",
        "openai/whisper-small",  "openai/whisper-small.en",  "openai/whisper-medium",   "openai/whisper-medium.en",
        "openai/whisper-large",  "openai/whisper-large-v2", "openai/whisper-large-v3"};
    for (std::size_t i = 0; i < allModelVariants.size(); ++i) EXPECT_EQ(whisperTokenizerName(allModelVariants[i]), expected[i]);
}

// Shared helpers for the tests that load from disk. googletest builds a new fixture object for
// each test, so each one starts with an empty root.
class TokenizerFolders : public ::testing::Test {
protected:
    // A folder with the script's tokenizer and, when asked, its configuration.
    fs::path tokenizerAt(const fs::path& folder, bool withConfig = true) {
        fs::create_directories(folder);
        // Without overwrite_existing, copy_file would fail when the folder already holds a
        // tokenizer.json.
        fs::copy_file(testsupport::testModels() / "engine-decoding" / "scripted" / "tokenizer.json", folder / "tokenizer.json",
                      fs::copy_options::overwrite_existing);
        if (withConfig) testsupport::writeFile(folder / "tokenizer_config.json", "{}");
        return folder;
    }
    // The cast is to a reference, so a tokenizer of another class throws std::bad_cast and fails
    // the test instead of yielding an empty folder. The pointer must not be null.
    static std::optional<fs::path> folderOf(const std::shared_ptr<const WhisperTokenizer>& tokenizer) {
        return dynamic_cast<const WhisperTokenizerWrapper&>(*tokenizer).tokenizerFolder();
    }
    // Asks the client where it would keep the repository, so the tests do not repeat its folder
    // layout. The tests use the result both to plant a tokenizer there and to check where a
    // download ended up.
    fs::path hubFolderUnder(const fs::path& base, ModelVariant variant) {
        vantor::ModelRepositoryClient::Options options;
        options.downloadBase = base;
        return vantor::ModelRepositoryClient(options).localRepoLocation(whisperTokenizerName(variant));
    }

    // A hub on 127.0.0.1 serving openai/whisper-base's tokenizer from `repositories`; null when it cannot listen.
    std::unique_ptr<testsupport::FakeRepositoryServer> hubWithBaseTokenizer(const testsupport::TempDir& repositories) {
        // The server's root mirrors repository names as owner/name folders; whisper-base is the
        // only repository put there, which the test for an absent repository relies on.
        tokenizerAt(repositories.path() / "openai" / "whisper-base");
        testsupport::FakeRepositoryServer::Options options;
        options.root = repositories.path();
        auto server = std::make_unique<testsupport::FakeRepositoryServer>(options);
        if (!server->start()) return nullptr;
        return server;
    }

    testsupport::TempDir root;
};

// Folders are filled from the lowest priority to the highest, and each new one must take over from
// those already present. Filling them the other way round would leave the first answer standing
// and prove nothing about the order.
TEST_F(TokenizerFolders, SearchOrderIsHubFolderTokenizerFolderThenExtraPaths) {
    const fs::path hub = root.path() / "hub", own = root.path() / "own", extraA = root.path() / "a", extraB = root.path() / "b";
    EXPECT_EQ(findLocalTokenizerFolder(hub, own, {extraA, extraB}), std::nullopt);
    tokenizerAt(extraB);
    EXPECT_EQ(findLocalTokenizerFolder(hub, own, {extraA, extraB}), extraB);
    tokenizerAt(extraA);
    EXPECT_EQ(findLocalTokenizerFolder(hub, own, {extraA, extraB}), extraA);
    tokenizerAt(own);
    EXPECT_EQ(findLocalTokenizerFolder(hub, own, {extraA, extraB}), own);
    // The own folder still holds a tokenizer at this point, but it is not passed in, so the search
    // goes on to the extra path.
    EXPECT_EQ(findLocalTokenizerFolder(hub, std::nullopt, {extraA}), extraA);
    tokenizerAt(hub);
    EXPECT_EQ(findLocalTokenizerFolder(hub, own, {extraA, extraB}), hub);
}

TEST_F(TokenizerFolders, LocalTokenizerIsWrappedWithItsFolder) {
    const fs::path own = tokenizerAt(root.path() / "tokenizers");
    testsupport::EngineLogLines log;
    // The test starts no server at this address, so the tokenizer has to come from the local
    // folder.
    const auto tokenizer = loadWhisperTokenizer(ModelVariant::base, own, {}, false, "http://127.0.0.1:9");
    EXPECT_EQ(folderOf(tokenizer), own);
    EXPECT_EQ(tokenizer->specialTokens().endToken, decoderscript::endOfText);
    EXPECT_EQ(tokenizer->decode({300, 301}), " Hello world");
    EXPECT_EQ(log.startingWith("Loading tokenizer from " + own.string()).size(), 1u);

    // The repository's folder under the tokenizer folder is searched first.
    const fs::path hub = tokenizerAt(hubFolderUnder(own, ModelVariant::base));
    // Both folders now hold a complete tokenizer, so the answer shows precedence and not just
    // availability.
    EXPECT_EQ(folderOf(loadWhisperTokenizer(ModelVariant::base, own, {}, false, "http://127.0.0.1:9")), hub);
}

// Two kinds of damage lead to the same recovery: a folder without tokenizer_config.json and a
// tokenizer.json that does not parse. Each is reported with its own log line, then the repository
// is downloaded below the cache folder and loaded from there.
TEST_F(TokenizerFolders, IncompleteLocalTokenizersFallBackToTheHub) {
    testsupport::TempDir repositories;
    auto started = hubWithBaseTokenizer(repositories);
    ASSERT_TRUE(started) << "the fake repository server cannot listen on 127.0.0.1";
    testsupport::FakeRepositoryServer& server = *started;

    struct Case {
        const char* name;
        std::function<void(const fs::path&)> prepare;
        const char* logLine;
    };
    const std::vector<Case> cases = {
        {"no configuration", [&](const fs::path& folder) { tokenizerAt(folder, false); },
         "Tokenizer configuration not found in local config"},
        {"unreadable tokenizer",
         [&](const fs::path& folder) {
             // The good copy comes first, because tokenizerAt overwrites tokenizer.json and would
             // undo the damage if it ran second.
             tokenizerAt(folder);
             testsupport::writeFile(folder / "tokenizer.json", "{not json");
         },
         "Error loading local tokenizer: "},
    };
    for (const Case& c : cases) {
        // A new base for each case keeps the cache empty; otherwise the second case would find the
        // first one's download and never reach the damaged folder.
        testsupport::TempDir base;
        const fs::path local = base.path() / "model";
        c.prepare(local);
        testsupport::EngineLogLines log;
        const auto tokenizer = loadWhisperTokenizer(ModelVariant::base, base.path() / "cache", {local}, false, server.baseURL());
        const fs::path hub = hubFolderUnder(base.path() / "cache", ModelVariant::base);
        EXPECT_EQ(folderOf(tokenizer), hub) << c.name;
        EXPECT_TRUE(fs::exists(hub / "tokenizer.json")) << c.name;
        EXPECT_EQ(tokenizer->decode({308}), " Good") << c.name;
        EXPECT_EQ(log.startingWith(c.logLine).size(), 1u) << c.name;
        EXPECT_EQ(log.startingWith("Downloading tokenizer from Hub at " + hub.string()).size(), 1u) << c.name;
    }

    // A repository the hub does not have is the caller's failure.
    testsupport::TempDir empty;
    // The empty folder offers no local copy and the server has no whisper-tiny.en, so both sources
    // fail and the error reaches the caller.
    EXPECT_ANY_THROW(loadWhisperTokenizer(ModelVariant::tinyEn, empty.path(), {}, false, server.baseURL()));
}

// The engine's own fall-back names the public hub; a registry configured for the program is asked instead.
TEST_F(TokenizerFolders, TheFallBackAsksTheConfiguredRegistry) {
    testsupport::TempDir repositories;
    auto started = hubWithBaseTokenizer(repositories);
    ASSERT_TRUE(started) << "the fake repository server cannot listen on 127.0.0.1";
    testsupport::FakeRepositoryServer& server = *started;
    const char* saved = std::getenv("REGISTRY_URL");
    // The value is copied into a string because the pointer from getenv may no longer be valid
    // once setenv changes the same variable.
    const std::optional<std::string> kept = saved ? std::optional<std::string>(saved) : std::nullopt;
    setenv("REGISTRY_URL", server.baseURL().c_str(), 1);

    testsupport::TempDir base;
    const fs::path local = base.path() / "model";
    tokenizerAt(local);
    testsupport::writeFile(local / "tokenizer.json", "{not json");
    std::shared_ptr<const WhisperTokenizer> tokenizer;
    // The endpoint argument is left out so that the configured registry is used. EXPECT_NO_THROW
    // catches a failing load, so the lines that restore the environment still run.
    EXPECT_NO_THROW(tokenizer = loadWhisperTokenizer(ModelVariant::base, base.path() / "cache", {local}, false));
    if (kept) setenv("REGISTRY_URL", kept->c_str(), 1);
    else unsetenv("REGISTRY_URL");
    // This assertion leaves the test when it fails, so it has to stand after the variable is
    // restored; it also guards the dereference below.
    ASSERT_TRUE(tokenizer);
    EXPECT_EQ(tokenizer->decode({308}), " Good");
    // One listing counted by the fake server shows that the request really went to the address in
    // REGISTRY_URL.
    EXPECT_EQ(server.stats()["listings"], 1);
}
