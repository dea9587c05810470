/*
 * Checks how repository file paths become an ordered list of model folders, and how a device name
 * selects its supported models. The ordering rule is tested twice, through the formatted list and
 * directly on pairs of names. The device lookups run against the built-in table and against a
 * small one made in the test.
 */
#include "engine/auralex/ModelNames.h"

#include "engine/core/Constants.h"

#include <gtest/gtest.h>

using namespace auralex;

TEST(ModelNames, FormatModelFilesKeepsVariantFoldersInVariantOrder) {
    struct Case {
        const char* name;
        std::vector<std::string> paths;
        std::vector<std::string> expected;
    };
    // Several files of one folder collapse into one entry, and the variant ranks before the text:
    // z_whisper-small precedes a_whisper-medium.en because small comes before medium, whatever the
    // prefix.
    const std::vector<Case> cases = {
        {"tiny folders by text, large by its variant",
         {"openai_whisper-tiny.en/AudioEncoder.mlmodelc/model.mil", "openai_whisper-tiny/config.json",
          "openai_whisper-tiny/MelSpectrogram.mlmodelc/weights", "openai_whisper-large-v3-v20240930_626MB/config.json"},
         {"openai_whisper-tiny", "openai_whisper-tiny.en", "openai_whisper-large-v3-v20240930_626MB"}},
        {"a size without its slash is no variant", {"openai_whisper-small_216MB/config.json"}, {}},
        {"nothing in, nothing out", {}, {}},
        {"a path without folder is taken whole", {"openai_whisper-base", "openai_whisper-base/x"}, {"openai_whisper-base"}},
        {"variant order before text order",
         {"z_whisper-small/a", "a_whisper-medium.en/a", "m_whisper-base.en/a", "distil-whisper_distil-large-v3/a"},
         {"m_whisper-base.en", "z_whisper-small", "a_whisper-medium.en", "distil-whisper_distil-large-v3"}},
    };
    for (const Case& c : cases) EXPECT_EQ(formatModelFiles(c.paths), c.expected) << c.name;
}

TEST(ModelNames, CompareByVariantOrderPutsNamesWithoutVariantLast) {
    EXPECT_TRUE(compareByVariantOrder("x-large-v3", "no-variant"));
    EXPECT_FALSE(compareByVariantOrder("no-variant", "x-large-v3"));
    // Without a variant on either side, or with the same one on both, plain text order decides.
    EXPECT_TRUE(compareByVariantOrder("a-nothing", "b-nothing"));
    EXPECT_FALSE(compareByVariantOrder("b-tiny", "a-tiny"));
}

TEST(ModelNames, DeviceSupportComesFromTheGivenOrTheBuiltInTable) {
    const ModelSupportConfig& builtIn = Constants::fallbackModelSupportConfig();
    EXPECT_EQ(modelSupportForDevice("iPhone11,2"), builtIn.modelSupport("iPhone11,2"));
    EXPECT_EQ(modelSupportForDevice("iPhone11,2").defaultModel, "openai_whisper-tiny");

    // The identifier "Box" has to match the longer device name "Box 2000", so a lookup by equality
    // would miss this entry.
    const ModelSupportConfig own("other-repo", "1", {DeviceSupport{std::nullopt, {"Box"}, {"model-a", {"model-a"}, {}}}}, false);
    EXPECT_EQ(modelSupportForDevice("Box 2000", own).defaultModel, "model-a");

    const auto [defaultModel, disabled] = modelSupportDefaultAndDisabled("iPhone11,2");
    EXPECT_EQ(defaultModel, "openai_whisper-tiny");
    EXPECT_EQ(disabled, builtIn.modelSupport("iPhone11,2").disabled);
    // Keeps the comparison above from passing merely because both lists are empty.
    EXPECT_FALSE(disabled.empty());
}
