/*
 * Checks the tables that say which models a device can run and which it should use by default. A
 * lookup takes a device identifier, finds the entry with the longest matching prefix, logs one
 * line about it and falls back to the default support when nothing matches. A table read from JSON
 * derives its known and disabled models from the supported lists, and is merged with the built-in
 * table when it carries this project's own repository name. The last test ties the model variants
 * to their texts and language support.
 */
#include "engine/core/Constants.h"
#include "engine/core/JSONCoding.h"
#include "engine/core/ModelSupportConfig.h"
#include "engine/core/ModelVariant.h"

#include "LogLines.h"

#include <gtest/gtest.h>

#include <set>

namespace auralex {
namespace {

using Json = nlohmann::ordered_json;
using NameList = std::vector<std::string>;

// Drops order and duplicates, for lists where just the membership matters.
std::set<std::string> asSet(const NameList& names) { return {names.begin(), names.end()}; }

TEST(ModelSupportConfigTest, BuiltInTableDerivesKnownAndDisabledModels) {
    const ModelSupportConfig& table = Constants::fallbackModelSupportConfig();
    EXPECT_EQ(table.repoName, "auralex-coreml-fallback");
    EXPECT_EQ(table.repoVersion, "0.4");
    ASSERT_EQ(table.deviceSupports.size(), 6u);
    EXPECT_EQ(table.knownModels.size(), 22u);
    // A set as large as the list means that no model is listed twice.
    EXPECT_EQ(asSet(table.knownModels).size(), table.knownModels.size());
    EXPECT_EQ(Constants::fallbackModelNames(), table.knownModels);
    EXPECT_EQ(table.knownModels.front(), "openai_whisper-base");

    for (const DeviceSupport& entry : table.deviceSupports) {
        // Supported and disabled split the known models between them.
        std::set<std::string> both = asSet(entry.models.supported);
        // insert reports false for a name already present, so a model that is both supported and
        // disabled, or disabled twice, fails here. The comparison below then shows that none is
        // left out.
        for (const auto& name : entry.models.disabled) EXPECT_TRUE(both.insert(name).second) << name;
        EXPECT_EQ(both, asSet(table.knownModels));
    }
    const DeviceSupport& first = table.deviceSupports[0];
    EXPECT_EQ(asSet(first.models.supported), (std::set<std::string>{"openai_whisper-base", "openai_whisper-base.en",
                                                                     "openai_whisper-tiny", "openai_whisper-tiny.en"}));
    // 22 known models less the 4 supported ones.
    EXPECT_EQ(first.models.disabled.size(), 18u);
    EXPECT_EQ(table.defaultSupport.models.defaultModel, "openai_whisper-base");
    // An unknown device may use the whole list, and so has nothing disabled.
    EXPECT_EQ(table.defaultSupport.models.supported, table.knownModels);
    EXPECT_TRUE(table.defaultSupport.models.disabled.empty());
    EXPECT_FALSE(table.defaultSupport.chips);
}

TEST(ModelSupportConfigTest, DeviceMatchTakesTheLongestPrefix) {
    const ModelSupportConfig& table = Constants::fallbackModelSupportConfig();
    struct Case {
        const char* identifier;
        const char* defaultModel;
        // Null means the wording isn't checked; that exactly one line was logged still is.
        const char* logLine;
    };
    // "iPad13,1" is a prefix of both "iPad13,16" and "iPad13,18", yet the first has to get its own
    // larger model. "iPhone10,3" and "mac14,2" match no entry, the latter because case counts.
    const Case cases[] = {
        {"Mac14,2", "openai_whisper-large-v3-v20240930",
         "Matched Mac14,2 to devices: [\"Mac14\", \"Mac15\", \"Mac16\", \"iPad14,3\", \"iPad14,4\", \"iPad14,5\", "
         "\"iPad14,6\", \"iPad14,8\", \"iPad14,9\", \"iPad14,10\", \"iPad14,11\", \"iPad15\", \"iPad16\"]"},
        {"iPad13,16", "openai_whisper-large-v3-v20240930_626MB", nullptr},
        {"iPad13,1", "openai_whisper-base", nullptr},
        {"iPad13,18", "openai_whisper-base", nullptr},
        {"iPhone11,8", "openai_whisper-tiny", nullptr},
        {"iPhone10,3", "openai_whisper-base", "No device support found for iPhone10,3, using default"},
        {"mac14,2", "openai_whisper-base", "No device support found for mac14,2, using default"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.identifier);
        // Created before the lookup and anew for each case, so the line count starts at zero and
        // covers one call.
        testsupport::LogLines log;
        const ModelSupport support = table.modelSupport(c.identifier);
        EXPECT_EQ(support.defaultModel, c.defaultModel);
        // ASSERT, since lines[0] is read next.
        ASSERT_EQ(log.lines.size(), 1u);
        if (c.logLine) {
            EXPECT_EQ(log.lines[0], c.logLine);
        }
    }
    EXPECT_EQ(table.modelSupport("iPhone10,3"), table.defaultSupport.models);
}

// An entry from the file takes over the built-in entry it matches and moves to the front; the
// other built-in entries follow in their old order.
TEST(ModelSupportConfigTest, OwnRepositoryTablesMergeWithTheBuiltInOne) {
    const auto& builtIn = Constants::fallbackModelSupportConfig().deviceSupports;
    const Json file = Json::parse(R"({"name": "auralex-coreml", "version": "1.0", "extra": 1,
        "device_support": [{"identifiers": ["Mac14"], "models": {"default": "openai_whisper-small",
                                                                   "supported": ["openai_whisper-small"]}}]})");
    const auto merged = file.get<ModelSupportConfig>();
    // One entry from the file plus the five built-in ones it doesn't touch.
    ASSERT_EQ(merged.deviceSupports.size(), 6u);
    // The file's models come first, followed by those of the built-in entry that aren't listed
    // yet, in their built-in order and without a repeat.
    NameList expected{"openai_whisper-small"};
    for (const auto& name : builtIn[3].models.supported) {
        if (name != "openai_whisper-small") expected.push_back(name);
    }
    // Identifiers and default model come from the file; from the built-in entry just the supported
    // models are added.
    EXPECT_EQ(merged.deviceSupports[0].identifiers, NameList{"Mac14"});
    EXPECT_EQ(merged.deviceSupports[0].models.supported, expected);
    EXPECT_EQ(merged.deviceSupports[0].models.defaultModel, "openai_whisper-small");
    // Index 3 is skipped, being the entry merged with the file's. Since that one now sits at the
    // front, the rest start at position 1.
    const size_t order[] = {0, 1, 2, 4, 5};
    for (size_t i = 0; i < 5; ++i) {
        // Unchanged, apart from the order of the disabled list, which is a set.
        const DeviceSupport& entry = merged.deviceSupports[i + 1];
        const DeviceSupport& original = builtIn[order[i]];
        EXPECT_EQ(entry.chips, original.chips);
        EXPECT_EQ(entry.identifiers, original.identifiers);
        EXPECT_EQ(entry.models.defaultModel, original.models.defaultModel);
        EXPECT_EQ(entry.models.supported, original.models.supported);
        EXPECT_EQ(asSet(entry.models.disabled), asSet(original.models.disabled));
    }

    Json other = file;
    // The name alone decides whether to merge: the same document under another name keeps its
    // single entry and knows just its own model.
    other["name"] = "someone-elses-models";
    const auto alone = other.get<ModelSupportConfig>();
    ASSERT_EQ(alone.deviceSupports.size(), 1u);
    EXPECT_EQ(alone.knownModels, NameList{"openai_whisper-small"});
    EXPECT_TRUE(alone.deviceSupports[0].models.disabled.empty());
    // Derived lists such as the disabled models are not written, nor is the unknown "extra" key or
    // the absent chips.
    EXPECT_EQ(Json(alone).dump(), R"({"name":"someone-elses-models","version":"1.0","device_support":[{"identifiers":["Mac14"],"models":{"default":"openai_whisper-small","supported":["openai_whisper-small"]}}]})");

    // The first six texts each lack one required key, at the top, in an entry or in its models;
    // the last has a number as its name.
    for (const char* broken : {R"({"version":"1","device_support":[]})", R"({"name":"a","device_support":[]})",
                               R"({"name":"a","version":"1"})", R"({"name":"a","version":"1","device_support":[{"models":{"default":"x","supported":[]}}]})",
                               R"({"name":"a","version":"1","device_support":[{"identifiers":[],"models":{"supported":[]}}]})",
                               R"({"name":"a","version":"1","device_support":[{"identifiers":[],"models":{"default":"x"}}]})",
                               R"({"name":1,"version":"1","device_support":[]})"}) {
        EXPECT_THROW(Json::parse(broken).get<ModelSupportConfig>(), JSONCodingError) << broken;
    }
}

TEST(ModelVariantTest, DescriptionsAndLanguages) {
    const std::pair<ModelVariant, const char*> cases[] = {
        {ModelVariant::tiny, "tiny"},     {ModelVariant::tinyEn, "tiny.en"},     {ModelVariant::base, "base"},
        {ModelVariant::baseEn, "base.en"}, {ModelVariant::small, "small"},       {ModelVariant::smallEn, "small.en"},
        {ModelVariant::medium, "medium"}, {ModelVariant::mediumEn, "medium.en"}, {ModelVariant::large, "large"},
        {ModelVariant::largev2, "large-v2"}, {ModelVariant::largev3, "large-v3"},
    };
    // The index links the two lists, so the rows above must keep the order of allModelVariants.
    for (size_t i = 0; i < std::size(cases); ++i) {
        const auto& [variant, text] = cases[i];
        EXPECT_EQ(allModelVariants[i], variant);
        EXPECT_EQ(toString(variant), text);
        // The ".en" ending marks the English-only variants; "large-v3" has none and counts as
        // multilingual.
        EXPECT_EQ(isMultilingual(variant), !std::string(text).ends_with(".en")) << text;
    }
}

} // namespace
} // namespace auralex
