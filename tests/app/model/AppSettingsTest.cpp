/*
 * Checks how the typed readers in AppSettings turn raw stored values into enums, a flag, a
 * language and a number of days. The tests that need a store open a UserDefaults on defaults.json
 * in a temporary folder of their own, put values under AppSettings keys and read them back through
 * the static readers, so nothing passes from one test to the next. The choice lists are checked
 * without a store, and the last test looks at the file on disk.
 */
#include <filesystem>

#include <gtest/gtest.h>

#include "app/model/AppSettings.h"
#include "testing/TempDir.h"

using namespace parlora;
using platform::UserDefaults;
using Model = AppSettings::WhisperModel;
using Backend = AppSettings::LLMBackend;

TEST(AppSettingsTest, EmptyStoreGivesEveryReadersDefault)
{
    testsupport::TempDir dir;
    UserDefaults defaults(dir / "defaults.json");
    EXPECT_EQ(AppSettings::whisperModel(defaults), Model::base);
    EXPECT_EQ(AppSettings::llmBackend(defaults), Backend::localOllama);
    EXPECT_TRUE(AppSettings::detectMeetingApps(defaults));
    EXPECT_EQ(AppSettings::transcriptionLanguage(defaults), "de");
    EXPECT_EQ(AppSettings::autoDeleteDays(defaults), 0);
}

TEST(AppSettingsTest, StoredValuesAndValuesOfTheWrongKind)
{
    testsupport::TempDir dir;
    UserDefaults defaults(dir / "defaults.json");
    struct ModelCase {
        UserDefaults::Value stored;
        Model expected;
    };
    // Only an exact raw value counts: "Tiny", a model outside the list and a bool all read as
    // base, the same as an empty store.
    const ModelCase models[] = {
        {std::string("openai_whisper-medium"), Model::mediumDe},
        {std::string("openai_whisper-large-v3-turbo"), Model::largeV3Turbo},
        {std::string("openai_whisper-large-v2"), Model::base},
        {std::string("Tiny"), Model::base},
        {true, Model::base},
    };
    for (const auto& c : models) {
        defaults.setValue(AppSettings::Key::whisperModel, c.stored);
        EXPECT_EQ(AppSettings::whisperModel(defaults), c.expected);
    }
    // The integer 2 is azureOpenAI's position in the list, yet it reads as localOllama: a stored
    // number is not taken as an index.
    const std::pair<UserDefaults::Value, Backend> backends[] = {
        {std::string("azureOpenAI"), Backend::azureOpenAI}, {std::string("remoteOllama"), Backend::remoteOllama},
        {std::string("openAI"), Backend::localOllama}, {std::int64_t{2}, Backend::localOllama}};
    for (const auto& [stored, expected] : backends) {
        defaults.setValue(AppSettings::Key::llmBackend, stored);
        EXPECT_EQ(AppSettings::llmBackend(defaults), expected);
    }
    // Only a real bool false turns detection off; the text "false" and the integer 0 are of the
    // wrong kind and give the default, true.
    const std::pair<UserDefaults::Value, bool> detect[] = {
        {false, false}, {true, true}, {std::string("false"), true}, {std::int64_t{0}, true}};
    for (const auto& [stored, expected] : detect) {
        defaults.setValue(AppSettings::Key::detectMeetingApps, stored);
        EXPECT_EQ(AppSettings::detectMeetingApps(defaults), expected);
    }
    // A stored empty language differs from a missing one: it reads as no language, while a missing
    // key gives "de".
    defaults.set(AppSettings::Key::whisperLanguage, std::string());
    EXPECT_EQ(AppSettings::transcriptionLanguage(defaults), std::nullopt);
    defaults.set(AppSettings::Key::whisperLanguage, std::string("en"));
    EXPECT_EQ(AppSettings::transcriptionLanguage(defaults), "en");
}

TEST(AppSettingsTest, ChoiceListsKeepTheirOrderAndRawValues)
{
    const auto models = allCases<Model>();
    // Asserted, not expected, because the indexing below would run past the end of a shorter list.
    ASSERT_EQ(models.size(), 5U);
    EXPECT_EQ(toString(models[3]), "openai_whisper-medium");
    EXPECT_EQ(AppSettings::shortLabel(models[4]), "Large v3 Turbo");
    EXPECT_EQ(enumFromString<Model>("openai_whisper-tiny"), Model::tiny);
    EXPECT_EQ(enumFromString<Model>("tiny"), std::nullopt);
    const auto backends = allCases<Backend>();
    ASSERT_EQ(backends.size(), 3U);
    EXPECT_EQ(toString(backends[2]), "azureOpenAI");
}

TEST(AppSettingsTest, StoreHoldingTheAzureKeyIsPrivateToTheUser)
{
    testsupport::TempDir dir;
    UserDefaults defaults(dir / "defaults.json");
    defaults.set(AppSettings::Key::azureAPIKey, std::string("secret"));
    const auto perms = std::filesystem::status(dir / "defaults.json").permissions();
    EXPECT_EQ(perms & std::filesystem::perms::all, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    // A second store on the same file shows that the key reached the disk and not just the first
    // store's memory.
    EXPECT_EQ(UserDefaults(dir / "defaults.json").string(AppSettings::Key::azureAPIKey), "secret");
}
