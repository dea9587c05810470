/*
 * Pins down the values the engine's configuration types derive from what a caller sets or leaves
 * out. One test covers the log level, loading and tokenizer folder of AuralexConfig, and another
 * the compute units chosen by default. The last takes the channel mode through JSON, equality and
 * hashing. A recurring rule is that an absent optional and an empty list are different values.
 */
#include "engine/core/AudioInputConfig.h"
#include "engine/core/AuralexConfig.h"
#include "engine/core/JSONCoding.h"
#include "engine/core/ModelComputeOptions.h"

#include <gtest/gtest.h>

namespace auralex {
namespace {

using Json = nlohmann::ordered_json;
using Level = vantor::Logging::LogLevel;
using Mode = AudioInputConfig::ChannelMode;
using Ids = std::vector<int64_t>;

// An explicit load value wins over everything else; when it is absent, loading happens only if a
// model folder is given. With verbose off the effective level is none, whatever logLevel says.
TEST(AuralexConfigTest, ConstructionRulesTheConfigurationPromises) {
    struct Case {
        const char* name;
        bool verbose;
        Level level;
        std::optional<std::string> modelFolder;
        std::optional<bool> load;
        Level expectedLevel;
        bool expectedLoad;
    };
    const Case cases[] = {
        {"quiet wins over debug", false, Level::debug, std::nullopt, std::nullopt, Level::none, false},
        {"verbose keeps the level", true, Level::debug, "/models/base", std::nullopt, Level::debug, true},
        {"load absent without a folder", true, Level::info, std::nullopt, std::nullopt, Level::info, false},
        {"load false with a folder", true, Level::error, "/models/base", false, Level::error, false},
        {"load true without a folder", true, Level::info, std::nullopt, true, Level::info, true},
    };
    for (const Case& c : cases) {
        AuralexConfig config;
        config.verbose = c.verbose;
        config.logLevel = c.level;
        config.modelFolder = c.modelFolder;
        config.load = c.load;
        EXPECT_EQ(config.effectiveLogLevel(), c.expectedLevel) << c.name;
        EXPECT_EQ(config.loadsDuringConstruction(), c.expectedLoad) << c.name;
    }

    // The tokenizer folder is built up in steps on one object: nothing set gives nothing,
    // downloadBase then serves as the fallback, and tokenizerFolder overrides it once set.
    AuralexConfig config;
    EXPECT_EQ(config.effectiveTokenizerFolder(), std::nullopt);
    config.downloadBase = "/downloads";
    EXPECT_EQ(config.effectiveTokenizerFolder(), std::filesystem::path("/downloads"));
    config.tokenizerFolder = "/tokenizers";
    EXPECT_EQ(config.effectiveTokenizerFolder(), std::filesystem::path("/tokenizers"));
    // An empty filter list is a list, not an absent one.
    config.logitsFilters.emplace();
    EXPECT_TRUE(config.logitsFilters && config.logitsFilters->empty());
}

TEST(AuralexConfigTest, ComputeOptionDefaults) {
    using platform::MLComputeUnits;
    const ModelComputeOptions defaults;
    EXPECT_EQ(defaults, ModelComputeOptions(MLComputeUnits::cpuAndGPU, MLComputeUnits::cpuAndNeuralEngine,
                                            MLComputeUnits::cpuAndNeuralEngine, MLComputeUnits::cpuOnly));
    // A nullopt in second place means "use the default", which for the audio encoder is
    // cpuAndNeuralEngine; the following check shows that an explicit cpuOnly is kept.
    const ModelComputeOptions chosen(MLComputeUnits::all, std::nullopt, MLComputeUnits::cpuOnly, MLComputeUnits::all);
    EXPECT_EQ(chosen.audioEncoderCompute, MLComputeUnits::cpuAndNeuralEngine);
    EXPECT_EQ(chosen.melCompute, MLComputeUnits::all);
    EXPECT_EQ(ModelComputeOptions(MLComputeUnits::all, MLComputeUnits::cpuOnly, MLComputeUnits::all, MLComputeUnits::all)
                  .audioEncoderCompute,
              MLComputeUnits::cpuOnly);
}

TEST(AudioInputConfigTest, ChannelModeJsonEqualityAndHash) {
    // The JSON form is an object whose single key names the case, with the payload under "_0". A
    // sum without a list has an empty payload object, while an empty list is written out as [].
    const std::pair<Mode, const char*> forms[] = {
        {AudioInputConfig::SpecificChannel{1}, R"({"specificChannel":{"_0":1}})"},
        {AudioInputConfig::SumChannels{}, R"({"sumChannels":{}})"},
        {AudioInputConfig::SumChannels{Ids{}}, R"({"sumChannels":{"_0":[]}})"},
        {AudioInputConfig::SumChannels{Ids{0, 2}}, R"({"sumChannels":{"_0":[0,2]}})"},
    };
    using jsoncoding::channelModeFromJSON;
    for (const auto& [mode, text] : forms) {
        EXPECT_EQ(jsoncoding::channelModeJSON(mode).dump(), text);
        EXPECT_EQ(channelModeFromJSON(Json::parse(text)), mode) << text;
    }
    // A null list reads as an absent one, and the unknown key "other" is not counted as a second
    // case.
    EXPECT_EQ(channelModeFromJSON(Json::parse(R"({"sumChannels":{"_0":null},"other":1})")),
              Mode(AudioInputConfig::SumChannels{}));

    // No recognised key and two recognised keys are refused with the same message, since exactly
    // one has to be present.
    for (const char* text : {R"({})", R"({"specificChannel":{"_0":1},"sumChannels":{}})"}) {
        try {
            channelModeFromJSON(Json::parse(text));
            ADD_FAILURE() << text;
        } catch (const JSONCodingError& error) {
            EXPECT_STREQ(error.what(), "Invalid number of keys found, expected one.");
        }
    }
    // The case is named but its channel is missing; unlike the list of sumChannels, the channel
    // has no absent form.
    EXPECT_THROW(channelModeFromJSON(Json::parse(R"({"specificChannel":{}})")), JSONCodingError);

    // An absent list is not an empty one.
    EXPECT_NE(Mode(AudioInputConfig::SumChannels{}), Mode(AudioInputConfig::SumChannels{Ids{}}));
    EXPECT_NE(Mode(AudioInputConfig::SpecificChannel{0}), Mode(AudioInputConfig::SumChannels{Ids{0}}));
    const std::hash<Mode> hash;
    EXPECT_EQ(hash(AudioInputConfig::SumChannels{Ids{1, 2}}), hash(AudioInputConfig::SumChannels{Ids{1, 2}}));
    // Equal modes must hash alike for use in hashed containers. Differing hashes for absent and
    // empty lists are a stronger promise, which holds only while the hash takes the list's
    // presence into account.
    EXPECT_NE(hash(AudioInputConfig::SumChannels{}), hash(AudioInputConfig::SumChannels{Ids{}}));
    EXPECT_EQ(AudioInputConfig().channelMode, Mode(AudioInputConfig::SumChannels{}));
}

} // namespace
} // namespace auralex
