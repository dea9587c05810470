/*
 * Checks that loading, predicting and compiling report failures as an MLError of the right kind
 * whose message names what is at fault. Broken models are made by copying a good one into a
 * temporary folder and damaging the copy. Other tests compile model packages, load the result and,
 * in one of them, run a prediction on it.
 */
#include "platform/ml/MLError.h"
#include "platform/ml/MLModel.h"

#include "tests/platform/ml/MLTestSupport.h"
#include "testing/TempDir.h"
#include "testing/TestPaths.h"

#include <gtest/gtest.h>

#include <functional>

using namespace platform;
using testsupport::denseArray;
using testsupport::elements;
using testsupport::features;
using testsupport::testModel;
namespace fs = std::filesystem;

namespace {

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Copies a generated model into `folder` and damages it.
fs::path brokenCopy(const testsupport::TempDir& folder, const std::function<void(const fs::path&)>& damage) {
    // Works on a copy, so the generated model stays intact for other tests. The copy is recursive
    // because the weights lie in a subfolder.
    const fs::path copy = folder / "Doubler.mlmodelc";
    fs::copy(testModel("Doubler"), copy, fs::copy_options::recursive);
    damage(copy);
    return copy;
}

TEST(MLModelErrors, BrokenModelFoldersNameTheFolderAndTheFile) {
    struct Case {
        const char* what;
        // Receives the path of the copied model and may change or remove anything in it.
        std::function<void(const fs::path&)> damage;
        MLError::Kind kind;
        std::string named; // part of the message besides the folder
    };
    // The kind tells where loading stopped: no usable folder, no description, an unreadable
    // description, or bad weights. A missing weight file counts as weightsInvalid, just like a
    // damaged one, and a plain file at the model's path counts as modelNotFound.
    const std::vector<Case> cases{
        {"missing folder", [](const fs::path& m) { fs::remove_all(m); }, MLError::Kind::modelNotFound, "not found"},
        {"no coremldata.bin", [](const fs::path& m) { fs::remove(m / "coremldata.bin"); }, MLError::Kind::descriptionMissing,
         "coremldata.bin"},
        {"corrupt coremldata.bin", [](const fs::path& m) { testsupport::writeFile(m / "coremldata.bin", "{\"outputs\": ["); },
         MLError::Kind::descriptionInvalid, "not JSON"},
        {"corrupt weight.bin",
         [](const fs::path& m) { testsupport::writeFile(m / "weights" / "weight.bin", std::string(4096, '\x5a')); },
         MLError::Kind::weightsInvalid, "weights/weight.bin"},
        {"truncated weight.bin",
         [](const fs::path& m) {
             // Read completely before the same path is written again with the first half of its
             // bytes.
             const auto bytes = testsupport::readFile(m / "weights" / "weight.bin");
             testsupport::writeFile(m / "weights" / "weight.bin", bytes.substr(0, bytes.size() / 2));
         },
         MLError::Kind::weightsInvalid, "weights/weight.bin"},
        {"no weight.bin", [](const fs::path& m) { fs::remove(m / "weights" / "weight.bin"); }, MLError::Kind::weightsInvalid,
         "weights/weight.bin"},
        {"a file, not a folder",
         [](const fs::path& m) {
             fs::remove_all(m);
             testsupport::writeFile(m, "x");
         },
         MLError::Kind::modelNotFound, "not found"},
    };
    for (const auto& c : cases) {
        // A folder of its own for each case, since every copy has the same name.
        testsupport::TempDir folder;
        const fs::path model = brokenCopy(folder, c.damage);
        try {
            // All of these faults have to surface while loading, before any prediction is asked
            // for.
            MLModel::load(model);
            ADD_FAILURE() << c.what << ": loaded";
        } catch (const MLError& error) {
            EXPECT_EQ(error.kind(), c.kind) << c.what << ": " << error.what();
            // The path is available both as a field and in the message, where the reader of a log
            // finds it.
            EXPECT_EQ(error.modelPath(), model) << c.what;
            EXPECT_TRUE(contains(error.what(), model.string())) << c.what << ": " << error.what();
            EXPECT_TRUE(contains(error.what(), c.named)) << c.what << ": " << error.what();
        }
    }
}

TEST(MLModelErrors, BrokenResultsAndInputsNameTheFeature) {
    // The one input that fits the models below, so that the result cases can fail only on what the
    // model returns.
    const auto x = denseArray({1, 4}, MLMultiArrayDataType::float32, {1, 2, 3, 4});
    struct Case {
        const char* model;
        MLDictionaryFeatureProvider input;
        MLError::Kind kind;
        std::string feature;
    };
    // Input names are matched exactly, so "X" leaves "x" missing. An array of shape {4} holds the
    // same four numbers as {1, 4} and is still invalid, because the number of dimensions differs.
    // An integer under the right name is invalid too, not missing.
    const std::vector<Case> cases{
        // "extra" is optional and absent too: only the required output is reported.
        {"MissingOutput", features({{"x", x}}), MLError::Kind::outputMissing, "required"},
        {"WrongShapeOutput", features({{"x", x}}), MLError::Kind::outputInvalid, "required"},
        {"Doubler", features({}), MLError::Kind::inputMissing, "x"},
        {"Doubler", features({{"X", x}}), MLError::Kind::inputMissing, "x"},
        {"Doubler", features({{"x", denseArray({4}, MLMultiArrayDataType::float32, {1, 2, 3, 4})}}), MLError::Kind::inputInvalid, "x"},
        {"Doubler", MLDictionaryFeatureProvider({{"x", MLFeatureValue(int64_t{3})}}), MLError::Kind::inputInvalid, "x"},
    };
    for (const auto& c : cases) {
        // Loaded outside the try block: an error at this point is not the expected one and must
        // not be mistaken for it.
        auto model = MLModel::load(testModel(c.model));
        try {
            model->prediction(c.input);
            ADD_FAILURE() << c.model << " " << c.feature << ": no error";
        } catch (const MLError& error) {
            EXPECT_EQ(error.kind(), c.kind) << c.model << ": " << error.what();
            EXPECT_EQ(error.featureName(), c.feature) << c.model << ": " << error.what();
            // Looks for the name within quotes, so the plain word "required" elsewhere in the
            // message would not be enough.
            EXPECT_TRUE(contains(error.what(), "\"" + c.feature + "\"")) << error.what();
            EXPECT_TRUE(contains(error.what(), testModel(c.model).string())) << error.what();
        }
    }
}

TEST(MLModelCompilation, APackageCompilesIntoALoadableModel) {
    testsupport::TempDir folder;
    const fs::path package = folder / "Doubler.mlpackage";
    fs::copy(testsupport::testModelsDir() / "Doubler.mlpackage", package, fs::copy_options::recursive);
    // Compiling accepts the package folder as well as the model file inside it. In both cases the
    // result is named after the package, so the inner file does not give "model.mlmodelc".
    for (const fs::path& at : {package, package / "Data" / "com.apple.CoreML" / "model.mlmodel"}) {
        const fs::path compiled = MLModel::compileModel(at);
        EXPECT_EQ(compiled.filename(), "Doubler.mlmodelc");
        EXPECT_NE(compiled.parent_path(), folder.path()); // a temporary place, moved by the caller
        auto model = MLModel::load(compiled);
        auto result = model->prediction(features({{"x", denseArray({1, 4}, MLMultiArrayDataType::float32, {1, 2, 3, 4})}}));
        // The model doubles its input, so 1, 2, 3, 4 must come back as 2, 4, 6, 8; this shows that
        // the compiled weights and description really work.
        EXPECT_EQ(elements(*result->featureValue("y")->multiArrayValue()), (std::vector<double>{2, 4, 6, 8}));
        // The caller owns the compiled model and has to clear it away. Removing the parent takes
        // the temporary folder around it along.
        fs::remove_all(compiled.parent_path());
    }
}

TEST(MLModelCompilation, APackageUnderAnotherFolderNameCompiles) {
    testsupport::TempDir folder;
    // A package's content under the name of a compiled model. Loading refuses it, while compiling
    // goes by what is inside and accepts it.
    const fs::path renamed = folder / "Doubler.mlmodelc";
    fs::copy(testsupport::testModelsDir() / "Doubler.mlpackage", renamed, fs::copy_options::recursive);
    EXPECT_THROW(MLModel::load(renamed), MLError);
    const fs::path compiled = MLModel::compileModel(renamed);
    EXPECT_EQ(compiled.filename(), "Doubler.mlmodelc");
    // Source and result share a file name here, so the result must lie in another folder or it
    // would collide with its source.
    EXPECT_NE(compiled.parent_path(), folder.path());
    EXPECT_NO_THROW(MLModel::load(compiled));
    fs::remove_all(compiled.parent_path());
    // The opposite case: the right extension on something that is not a folder is refused.
    testsupport::writeFile(folder / "plain.mlpackage", "not a folder");
    EXPECT_THROW(MLModel::compileModel(folder / "plain.mlpackage"), MLError);
}

TEST(MLModelCompilation, BrokenPackagesAreReported) {
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> damage;
        MLError::Kind kind;
    };
    // Only a missing package is reported as modelNotFound. Any fault inside an existing one
    // becomes compilationFailed, whereas loading a compiled model tells a bad description from bad
    // weights.
    const std::vector<Case> cases{
        {"missing package", [](const fs::path& p) { fs::remove_all(p); }, MLError::Kind::modelNotFound},
        {"no model file", [](const fs::path& p) { fs::remove(p / "Data/com.apple.CoreML/model.mlmodel"); },
         MLError::Kind::compilationFailed},
        {"corrupt weights",
         [](const fs::path& p) { testsupport::writeFile(p / "Data/com.apple.CoreML/weights/weight.bin", "garbage"); },
         MLError::Kind::compilationFailed},
        {"invalid description", [](const fs::path& p) { testsupport::writeFile(p / "Data/com.apple.CoreML/model.mlmodel", "[]"); },
         MLError::Kind::compilationFailed},
    };
    for (const auto& c : cases) {
        testsupport::TempDir folder;
        const fs::path package = folder / "Doubler.mlpackage";
        fs::copy(testsupport::testModelsDir() / "Doubler.mlpackage", package, fs::copy_options::recursive);
        c.damage(package);
        try {
            MLModel::compileModel(package);
            ADD_FAILURE() << c.what << ": compiled";
        } catch (const MLError& error) {
            EXPECT_EQ(error.kind(), c.kind) << c.what << ": " << error.what();
            // The message names the package that was passed in, also when the damage lies in a
            // file deep inside it.
            EXPECT_TRUE(contains(error.what(), package.string())) << c.what << ": " << error.what();
        }
    }
}

} // namespace
