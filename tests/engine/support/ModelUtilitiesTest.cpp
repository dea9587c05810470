/*
 * Checks how model files are found on disk and how a loaded model's dimensions and predictions are
 * read. The lookup tests build small folder trees in a temporary directory with two helpers, using
 * placeholder file contents, and compare the returned paths. Dimension lookups are expected to
 * answer nullopt for what they can't resolve, and the prediction test runs a generated model and
 * recomputes one output by hand.
 */
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "engine/support/MLMultiArrayUtilities.h"
#include "engine/support/ModelUtilities.h"
#include "platform/ml/MLDictionaryFeatureProvider.h"
#include "platform/ml/MLModel.h"
#include "testing/TempDir.h"
#include "testing/TestPaths.h"

using namespace vantor;
namespace fs = std::filesystem;

namespace {

void makeCompiled(const fs::path& folder, const std::string& name) {
    fs::create_directories(folder / (name + ".mlmodelc"));
    testsupport::writeFile(folder / (name + ".mlmodelc") / "coremldata.bin", "{}");
}

// With withModelFile false the package folder is there but its inner model file isn't, the state
// in which a lookup must not choose the package.
void makePackage(const fs::path& folder, const std::string& name, bool withModelFile = true) {
    fs::path package = folder / (name + ".mlpackage");
    fs::create_directories(package / "Data/com.apple.CoreML");
    if (withModelFile) testsupport::writeFile(package / ModelUtilities::packageModelFile, "model");
}

} // namespace

TEST(ModelUtilitiesTest, ModelURLRule) {
    struct Case {
        std::string name;
        bool compiled, package, packageFile;
        std::string expected; // relative to the folder
    };
    // A compiled model wins over a package, and a package counts only with its inner model file.
    // If neither can be used, the answer is still a path, the .mlmodelc one, so a returned path
    // doesn't prove that a model exists.
    const Case cases[] = {
        {"compiled only", true, false, false, "AudioEncoder.mlmodelc"},
        {"package only", false, true, true, "AudioEncoder.mlpackage/Data/com.apple.CoreML/model.mlmodel"},
        {"both", true, true, true, "AudioEncoder.mlmodelc"},
        {"package without model file", false, true, false, "AudioEncoder.mlmodelc"},
        {"empty", false, false, false, "AudioEncoder.mlmodelc"},
    };
    for (const auto& c : cases) {
        testsupport::TempDir dir;
        if (c.compiled) makeCompiled(dir.path(), "AudioEncoder");
        if (c.package) makePackage(dir.path(), "AudioEncoder", c.packageFile);
        EXPECT_EQ(ModelUtilities::modelURL(dir.path(), "AudioEncoder"), dir.path() / c.expected) << c.name;
        EXPECT_EQ(ModelUtilities::findModelURL(dir.path(), "AudioEncoder", false), dir.path() / c.expected) << c.name;
    }
    fs::path missing = "/no/such/folder";
    EXPECT_EQ(ModelUtilities::modelURL(missing, "TextDecoder"), missing / "TextDecoder.mlmodelc");
}

TEST(ModelUtilitiesTest, FindModelURLSearchesTheTree) {
    testsupport::TempDir dir;
    // The compiled model is nested and the package lies on top, so the two searches differ: the
    // tree search prefers the nested compiled model, while the plain one sees only the package.
    makeCompiled(dir.path() / "openai_whisper-tiny" / "nested", "TextDecoder");
    makePackage(dir.path(), "TextDecoder");
    EXPECT_EQ(ModelUtilities::findModelURL(dir.path(), "TextDecoder", true),
              dir.path() / "openai_whisper-tiny/nested/TextDecoder.mlmodelc");
    EXPECT_EQ(ModelUtilities::findModelURL(dir.path(), "TextDecoder", false),
              dir.path() / "TextDecoder.mlpackage" / ModelUtilities::packageModelFile);
    // Nothing anywhere: the missing entry in the folder itself.
    EXPECT_EQ(ModelUtilities::findModelURL(dir.path(), "MelSpectrogram", true), dir.path() / "MelSpectrogram.mlmodelc");
    EXPECT_EQ(ModelUtilities::findModelURL("/no/such/folder", "X", true), fs::path("/no/such/folder/X.mlmodelc"));
    // Directly present wins over a nested one.
    makeCompiled(dir.path(), "TextDecoder");
    EXPECT_EQ(ModelUtilities::findModelURL(dir.path(), "TextDecoder", true), dir.path() / "TextDecoder.mlmodelc");
}

TEST(ModelUtilitiesTest, DetectModelURL) {
    testsupport::TempDir dir;
    fs::path both = dir / "both", packageOnly = dir / "package", neither = dir / "neither";
    makePackage(both, "Zeta");
    makeCompiled(both, "Alpha");
    makePackage(packageOnly, "Encoder");
    fs::create_directories(neither / "plain");
    testsupport::writeFile(neither / "file.mlmodel", "x");
    testsupport::writeFile(dir / "file", "x");

    // The compiled Alpha is preferred to the package Zeta, and for a package the inner model file
    // is returned, not the folder.
    EXPECT_EQ(ModelUtilities::detectModelURL(both), both / "Alpha.mlmodelc");
    EXPECT_EQ(ModelUtilities::detectModelURL(packageOnly), packageOnly / "Encoder.mlpackage" / ModelUtilities::packageModelFile);
    // An ordinary folder and a loose .mlmodel file aren't candidates, and a path that is a file or
    // is missing gives nullopt instead of an exception.
    EXPECT_EQ(ModelUtilities::detectModelURL(neither), std::nullopt);
    EXPECT_EQ(ModelUtilities::detectModelURL(dir / "file"), std::nullopt);
    EXPECT_EQ(ModelUtilities::detectModelURL(dir / "missing"), std::nullopt);
}

TEST(ModelUtilitiesTest, DimensionsOfAGeneratedModel) {
    fs::path folder = testsupport::testModelsDir() / "SupportShapeProbe.mlmodelc";
    auto model = platform::MLModel::load(folder);
    struct Case {
        bool input;
        std::string feature;
        int index;
        std::optional<int64_t> expected;
    };
    // Inputs and outputs are looked up apart, and an index is valid from 0 to one less than the
    // number of dimensions: key_cache has four, so 3 gives 8 and 4 gives nullopt.
    const Case cases[] = {
        {true, "key_cache", 1, 24},
        {true, "key_cache", 3, 8},
        {true, "encoder_output_embeds", 1, 16},
        {true, "encoder_output_embeds", 3, 10},
        {false, "logits", 2, 32},
        {false, "alignment_heads_weights", 0, std::nullopt},
        {true, "logits", 0, std::nullopt},   // an output is no input
        {true, "key_cache", 4, std::nullopt}, // outside the shape
        {true, "key_cache", -1, std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = c.input ? ModelUtilities::inputDimension(model, c.feature, c.index)
                           : ModelUtilities::outputDimension(model, c.feature, c.index);
        EXPECT_EQ(got, c.expected) << c.feature << "[" << c.index << "]";
    }
    // A null model is accepted and gives nullopt, so callers needn't test the pointer first.
    EXPECT_EQ(ModelUtilities::inputDimension(nullptr, "key_cache", 1), std::nullopt);
    EXPECT_EQ(ModelUtilities::outputDimension(std::shared_ptr<platform::MLModel>(), "logits", 2), std::nullopt);
}

TEST(ModelUtilitiesTest, DimensionOfOtherFeatureTypes) {
    std::map<std::string, platform::MLFeatureDescription> features;
    platform::MLFeatureDescription image;
    image.name = "image";
    image.type = platform::MLFeatureType::image;
    features["image"] = image;
    platform::MLFeatureDescription scalar;
    scalar.name = "count";
    scalar.type = platform::MLFeatureType::int64;
    features["count"] = scalar;
    // A multi-array without shape information has no dimension 0 to report, so being of the right
    // type isn't enough.
    platform::MLFeatureDescription unconstrained;
    unconstrained.name = "raw";
    unconstrained.type = platform::MLFeatureType::multiArray;
    features["raw"] = unconstrained;
    for (const char* name : {"image", "count", "raw", "absent"})
        EXPECT_EQ(ModelUtilities::featureDimension(features, name, 0), std::nullopt) << name;
    EXPECT_EQ(ModelUtilities::featureDimension({}, "anything", 0), std::nullopt);
}

TEST(ModelUtilitiesTest, AwaitedPredictionRunsTheModel) {
    fs::path folder = testsupport::testModelsDir() / "SupportShapeProbe.mlmodelc";
    auto model = platform::MLModel::load(folder);
    auto keys = makeMultiArray({1, 24, 1, 8}, platform::MLMultiArrayDataType::float16, platform::Float16(0.5));
    auto embeds = makeMultiArray({1, 16, 1, 10}, platform::MLMultiArrayDataType::float16, platform::Float16(0.25));
    using Arrays = std::map<std::string, std::shared_ptr<platform::MLMultiArray>>;
    platform::MLDictionaryFeatureProvider input(Arrays{{"key_cache", keys}, {"encoder_output_embeds", embeds}});
    auto output = asyncPrediction(*model, input);
    auto logits = output->featureValue("logits")->multiArrayValue();
    ASSERT_TRUE(logits);
    EXPECT_EQ(logits->shape(), (std::vector<int64_t>{1, 1, 32}));
    // The expected value is the sum of all input elements: 24 * 8 values of 0.5 give 96 and 16 *
    // 10 values of 0.25 give 40, so the last of the 32 logits must be 136. Both constants are
    // exact in float16, so rounding the inputs doesn't disturb the exact comparison.
    EXPECT_EQ(logits->value(int64_t{31}), 24 * 8 * 0.5 + 16 * 10 * 0.25);

    // Leaving out an input the model needs must raise an error, not run with a default.
    platform::MLDictionaryFeatureProvider incomplete(Arrays{{"key_cache", keys}});
    EXPECT_THROW(asyncPrediction(*model, incomplete), platform::MLError);
}
