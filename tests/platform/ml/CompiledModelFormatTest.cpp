/*
 * Checks the text form of a model description and the shape rules that such a description carries.
 * One test encodes a description with inputs, outputs, states and metadata and expects an equal
 * one back; another feeds damaged JSON to the decoder and looks at the error's kind, feature name
 * and model path. The last asks constraints directly which shapes they accept.
 */
#include "platform/ml/CompiledModelFormat.h"
#include "platform/ml/MLError.h"

#include <gtest/gtest.h>

using namespace platform;

namespace {

// Leaves the shape constraint at its default, which accepts the given shape alone; callers add
// ranges or listed shapes to the result afterwards.
MLFeatureDescription arrayFeature(const std::string& name, MLMultiArrayDataType type, std::vector<int64_t> shape) {
    MLFeatureDescription feature;
    feature.name = name;
    feature.multiArrayConstraint = MLMultiArrayConstraint{std::move(shape), type, {}};
    return feature;
}

TEST(CompiledModelFormat, DescriptionRoundTrips) {
    MLModelDescription description;
    auto tokens = arrayFeature("input_ids", MLMultiArrayDataType::int32, {1});
    auto hidden = arrayFeature("hidden_states", MLMultiArrayDataType::float32, {1, 1, 1024});
    hidden.multiArrayConstraint->shapeConstraint.type = MLMultiArrayShapeConstraint::Type::range;
    // One pair of lowest and highest size for each dimension, in the order of the shape. An upper
    // bound of -1 means no limit, so here only the middle dimension may grow.
    hidden.multiArrayConstraint->shapeConstraint.sizeRangeForDimension = {{1, 1}, {1, -1}, {1024, 1024}};
    auto mel = arrayFeature("melspectrogram_features", MLMultiArrayDataType::float16, {1, 80, 1, 3000});
    mel.isOptional = true;
    mel.multiArrayConstraint->shapeConstraint.type = MLMultiArrayShapeConstraint::Type::enumerated;
    mel.multiArrayConstraint->shapeConstraint.enumeratedShapes = {{1, 80, 1, 3000}, {1, 128, 1, 3000}};
    description.inputDescriptionsByName = {{tokens.name, tokens}, {hidden.name, hidden}, {mel.name, mel}};
    auto logits = arrayFeature("logits", MLMultiArrayDataType::float16, {1, 1, 51865});
    description.outputDescriptionsByName = {{logits.name, logits}};
    MLFeatureDescription cache;
    cache.name = "kv_k_0";
    // A state carries its shape and element type in stateConstraint, not in multiArrayConstraint,
    // and its type has to be set by hand.
    cache.type = MLFeatureType::state;
    cache.stateConstraint = MLStateConstraint{{1, 8, 512, 128}, MLMultiArrayDataType::float16};
    description.stateDescriptionsByName = {{cache.name, cache}};
    description.metadata = {{"author", "Parlora"}, {"version", "1.0"}};

    const auto text = CompiledModelFormat::encodeDescription(description);
    // Compares the whole description, so a field lost or altered in the text fails the test.
    EXPECT_EQ(CompiledModelFormat::decodeDescription(text, "Model.mlmodelc"), description);
}

TEST(CompiledModelFormat, InvalidDescriptionsNameTheModelAndFeature) {
    struct Case {
        std::string json;
        // Empty where the fault lies in the document as a whole or where the entry has no name to
        // report.
        std::string feature;
    };
    // A valid output for the cases that damage something else, so that the decoder has only the
    // intended fault to complain about.
    const std::string output = R"({"name": "y", "dataType": "float32", "shape": [1]})";
    // Several faults show only when two values are compared: the range [3, 1] has its lower bound
    // above its upper one, the shape [2, 2] comes with a single range, "y" appears twice among the
    // outputs, and "s" is both an input and a state. Metadata values must be strings, so the
    // number 2 is refused.
    const std::vector<Case> cases{
        {"not json", ""},
        {"[]", ""},
        {R"({"inputs": [], "outputs": []})", ""},
        {R"({"outputs": [{"name": "y", "dataType": "bfloat16", "shape": [1]}]})", "y"},
        {R"({"outputs": [{"name": "y", "dataType": "float32", "shape": [-1]}]})", "y"},
        {R"({"outputs": [{"name": "y", "dataType": "float32"}]})", "y"},
        {R"({"outputs": [{"dataType": "float32", "shape": [1]}]})", ""},
        {R"({"inputs": [{"name": "x", "dataType": "float32", "shape": [2], "shapeRange": [[3, 1]]}], "outputs": [)" + output + "]}", "x"},
        {R"({"inputs": [{"name": "x", "dataType": "float32", "shape": [2, 2], "shapeRange": [[1, 4]]}], "outputs": [)" + output + "]}", "x"},
        {R"({"inputs": [{"name": "x", "dataType": "float32", "shape": [2], "optional": "yes"}], "outputs": [)" + output + "]}", "x"},
        {R"({"outputs": [)" + output + ", " + output + "]}", "y"},
        {R"({"inputs": [{"name": "s", "dataType": "float32", "shape": [1]}], "states": [{"name": "s", "dataType": "float32", "shape": [1]}], "outputs": [)" + output + "]}", "s"},
        {R"({"outputs": [)" + output + R"(], "metadata": {"version": 2}})", ""},
    };
    for (const auto& c : cases) {
        try {
            CompiledModelFormat::decodeDescription(c.json, "/models/Broken.mlmodelc");
            // Reached only if decoding did not throw; the exception is the expected way out.
            ADD_FAILURE() << "accepted: " << c.json;
        } catch (const MLError& error) {
            EXPECT_EQ(error.kind(), MLError::Kind::descriptionInvalid) << c.json;
            EXPECT_EQ(error.featureName(), c.feature) << c.json;
            EXPECT_EQ(error.modelPath(), "/models/Broken.mlmodelc");
            EXPECT_NE(std::string(error.what()).find("/models/Broken.mlmodelc"), std::string::npos) << error.what();
        }
    }
}

TEST(MLMultiArrayConstraint, AcceptsTheDefaultAndConstrainedShapes) {
    // All three constraints share the default shape {1, 4} and differ only in what else they
    // allow.
    MLMultiArrayConstraint exact{{1, 4}, MLMultiArrayDataType::float32, {}};
    MLMultiArrayConstraint ranged = exact;
    ranged.shapeConstraint.type = MLMultiArrayShapeConstraint::Type::range;
    ranged.shapeConstraint.sizeRangeForDimension = {{1, 1}, {2, -1}};
    MLMultiArrayConstraint listed = exact;
    listed.shapeConstraint.type = MLMultiArrayShapeConstraint::Type::enumerated;
    listed.shapeConstraint.enumeratedShapes = {{1, 8}, {2, 8}};
    struct Case {
        // A reference to one of the locals above, which outlive the list of cases.
        const MLMultiArrayConstraint& constraint;
        std::vector<int64_t> shape;
        bool accepted;
    };
    // The ranged constraint fixes the first dimension at 1 and lets the second start at 2: {1,
    // 100000} passes, {1, 1} is too small and {2, 4} breaks the first range. The listed one
    // accepts {1, 4} although it is not among the enumerated shapes, because it is the default. A
    // different number of dimensions is refused.
    for (const auto& c : std::vector<Case>{{exact, {1, 4}, true},
                                           {exact, {1, 5}, false},
                                           {exact, {4}, false},
                                           {ranged, {1, 2}, true},
                                           {ranged, {1, 100000}, true},
                                           {ranged, {1, 1}, false},
                                           {ranged, {2, 4}, false},
                                           {ranged, {1, 4, 1}, false},
                                           {listed, {1, 4}, true},
                                           {listed, {2, 8}, true},
                                           {listed, {3, 8}, false}}) {
        EXPECT_EQ(c.constraint.accepts(c.shape), c.accepted) << c.shape.size() << " " << c.shape.back();
    }
}

} // namespace
