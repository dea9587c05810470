/*
 * Checks how a short model name or a file pattern is resolved against a remote repository: which
 * support table applies, which models are available and which single folder a download takes. The
 * fixture's server plays the host, and a test adds files or failure rules to it before calling the
 * static functions of Auralex. Captured log lines and request counts show which path was taken
 * where the returned value alone would not.
 */
#include "RepositoryFixture.h"

#include "engine/core/WhisperError.h"

using namespace auralex;
namespace fs = std::filesystem;

using ModelDiscovery = RepositoryFixture;

TEST_F(ModelDiscovery, ModelSupportFileIsFetchedAndDecoded) {
    const ModelSupportConfig config = Auralex::fetchModelSupport(repo, cache.path(), std::nullopt, "config.json", endpoint());
    EXPECT_EQ(config.repoName, "test-table");
    // A device name the table does not know still gets an answer, here the table's default model.
    EXPECT_EQ(config.modelSupport("any machine").defaultModel, "openai_whisper-base");
    EXPECT_EQ(Auralex::recommendedRemoteModels(repo, cache.path(), std::nullopt, "config.json", endpoint()),
              config.modelSupport(Auralex::deviceName()));
}

TEST_F(ModelDiscovery, ModelSupportFallsBackToTheBuiltInTable) {
    const ModelSupportConfig& builtIn = Constants::fallbackModelSupportConfig();
    {
        testsupport::EngineLogLines log;
        EXPECT_EQ(Auralex::fetchModelSupportConfig(repo, cache.path(), std::nullopt, "missing.json", endpoint()), builtIn);
        // The file list alone settles this case: nothing in it matches, so the built-in table is
        // used and no file is requested.
        EXPECT_EQ(log.startingWith("No config files found matching \"missing.json\" in " + std::string(repo) + ", using fallback").size(), 1u);
        EXPECT_EQ(fileRequestCount(), 0);
    }
    // The first file is cut off in the middle of its JSON; the second parses but has no version or
    // device list. Both must end in the fallback with one logged error, not in an exception.
    addFile("broken.json", "{\"name\": 1");
    addFile("wrong.json", "{\"name\": \"x\"}");
    for (const char* file : {"broken.json", "wrong.json"}) {
        testsupport::EngineLogLines log;
        EXPECT_EQ(Auralex::fetchModelSupportConfig(repo, cache.path(), std::nullopt, file, endpoint()), builtIn) << file;
        EXPECT_EQ(log.startingWith("Fetch model support config failed with error: ").size(), 1u) << file;
    }
    // From here on every path under /api/ answers with status 500, so this rule has to come after
    // the cases that need a working file list.
    server->addRule({"/api/*", 500, "json", -1, 0});
    testsupport::EngineLogLines log;
    EXPECT_EQ(Auralex::fetchModelSupportConfig(repo, cache.path(), std::nullopt, "config.json", endpoint()), builtIn);
    EXPECT_EQ(log.startingWith("Fetch model support config failed with error: ").size(), 1u);
}

TEST_F(ModelDiscovery, SeveralModelSupportFilesUseTheFirst) {
    // The star may match nothing, so "*config.json" covers both "a-config.json" and the fixture's
    // "config.json".
    addFile("a-config.json", R"({"name": "first", "version": "1", "device_support": []})");
    testsupport::EngineLogLines log;
    const ModelSupportConfig config = Auralex::fetchModelSupportConfig(repo, cache.path(), std::nullopt, "*config.json", endpoint());
    EXPECT_EQ(config.repoName, "first");
    EXPECT_EQ(log.startingWith("Multiple config files found (2): [\"a-config.json\", \"config.json\"]. Using first matching file: "
                               "a-config.json")
                  .size(),
              1u);
}

TEST_F(ModelDiscovery, AvailableModelsAreTheSupportedOnesMatchingAPattern) {
    // "openai_whisper-tiny" matches the first two patterns but must be listed once.
    const auto models = Auralex::fetchAvailableModels(repo, {"*tiny*", "openai_whisper-tiny", "*base"}, cache.path(), std::nullopt,
                                                      "config.json", endpoint());
    EXPECT_EQ(models, (std::vector<std::string>{"openai_whisper-tiny", "openai_whisper-tiny.en", "openai_whisper-base"}));
}

TEST_F(ModelDiscovery, DownloadPrefersTheOpenaiFolderWhenSeveralMatch) {
    addScriptedModel("openai_whisper-base");
    addFile("other_whisper-base/config.json", "{}");
    addFile("openai_whisper-base.en/config.json", "{}");
    testsupport::EngineLogLines log;
    std::vector<vantor::Progress> reports;
    const fs::path folder = Auralex::download("base", cache.path(), false, repo, std::nullopt, endpoint(),
                                              [&](const vantor::Progress& progress) { reports.push_back(progress); });
    EXPECT_EQ(folder.filename(), "openai_whisper-base");
    EXPECT_EQ(folder.parent_path(), localRepo());
    EXPECT_TRUE(fs::exists(folder / "TextDecoder.mlmodelc" / "coremldata.bin"));
    EXPECT_TRUE(fs::exists(folder / "tokenizer.json"));
    EXPECT_FALSE(fs::exists(folder.parent_path() / "other_whisper-base"));
    EXPECT_FALSE(fs::exists(folder.parent_path() / "openai_whisper-base.en"));
    ASSERT_FALSE(reports.empty());
    // The last report must be a complete one, or a caller's progress display would stop short of
    // the end.
    EXPECT_EQ(reports.back().completedUnitCount, reports.back().totalUnitCount);
    EXPECT_EQ(log.startingWith("Multiple models found matching \"*base/*\"").size(), 1u);
    EXPECT_EQ(log.startingWith("Searching for models matching \"*openai*base/*\" in " + std::string(repo)).size(), 1u);
    EXPECT_EQ(log.startingWith("Downloading model openai_whisper-base...").size(), 1u);
}

TEST_F(ModelDiscovery, DownloadFailsWithoutExactlyOneFolder) {
    addFile("openai_whisper-small/config.json", "{}");
    addFile("openai_whisper-small-b/small/config.json", "{}");
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"medium", "No models found matching \"*openai*medium/*\" in ziverozez/auralex-coreml"},
        {"small", "Multiple models found matching \"*openai*small/*\" in ziverozez/auralex-coreml"},
    };
    for (const auto& [variant, message] : cases) {
        try {
            Auralex::download(variant, cache.path(), false, repo, std::nullopt, endpoint());
            ADD_FAILURE() << variant << " downloaded";
        } catch (const WhisperError& error) {
            EXPECT_EQ(error.kind(), WhisperError::Kind::modelsUnavailable);
            EXPECT_EQ(error.message(), message);
        }
    }
    // A failing host is no answer about the models, so the repository's own error passes through
    // instead of a WhisperError.
    server->addRule({"/api/*", 503, "json", -1, 0});
    EXPECT_THROW(Auralex::download("base", cache.path(), false, repo, std::nullopt, endpoint()), vantor::ModelRepositoryError);
}
