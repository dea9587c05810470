// Models that exercise the machine-learning layer itself: element types, state, strides, flexible
// shapes, broken results, packages, concurrency and an encoder-sized model for the benchmark.

#include "tools/modelgen/ModelWriter.h"

using platform::MLMultiArrayDataType;
using platform::MLMultiArrayShapeConstraint;

namespace {

// float16 and int32 in and out; "widened" shows the float16 rounding of its input in float32.
modelgen::ModelSpec mixedTypes() {
    modelgen::ModelSpec modelSpec;
    modelSpec.name = "MixedTypes";
    modelSpec.source = R"(
def forward(self, features: Dict[str, Tensor]) -> Dict[str, Tensor]:
    half_in = features["half_in"]
    int_in = features["int_in"]
    return {"half_out": half_in * 2.0 + 0.5,
            "widened": half_in,
            "int_out": int_in * 3 - 1,
            "int_sum": torch.sum(int_in, dim=1, keepdim=True).int()}
)";
    modelSpec.input("half_in", MLMultiArrayDataType::float16, {1, 4});
    modelSpec.input("int_in", MLMultiArrayDataType::int32, {1, 3});
    modelSpec.output("half_out", MLMultiArrayDataType::float16, {1, 4});
    modelSpec.output("widened", MLMultiArrayDataType::float32, {1, 4});
    modelSpec.output("int_out", MLMultiArrayDataType::int32, {1, 3});
    modelSpec.output("int_sum", MLMultiArrayDataType::int32, {1, 1});
    modelSpec.description.metadata["author"] = "Parlora tests";
    return modelSpec;
}

// A running sum (float16 state) and a call counter (int32 state).
modelgen::ModelSpec accumulator() {
    modelgen::ModelSpec modelSpec;
    modelSpec.name = "Accumulator";
    modelSpec.source = R"(
def forward(self, features: Dict[str, Tensor]) -> Dict[str, Tensor]:
    running_sum = features["running_sum"] + features["x"]
    counter = features["counter"] + 1
    return {"sum": running_sum, "count": counter, "running_sum": running_sum, "counter": counter}
)";
    modelSpec.input("x", MLMultiArrayDataType::float32, {1, 4});
    modelSpec.state("running_sum", MLMultiArrayDataType::float16, {1, 4});
    modelSpec.state("counter", MLMultiArrayDataType::int32, {1});
    modelSpec.output("sum", MLMultiArrayDataType::float32, {1, 4});
    modelSpec.output("count", MLMultiArrayDataType::int32, {1});
    return modelSpec;
}

// A key/value-cache step: writes "value" into row "position" of the float16 state "cache" in place and
// returns it, and replaces the float16 state "window" by window + 1/3. "seen_cache" and "seen_window" show
// what the step read; "latest" is the cache tensor itself. A negative position returns "window" as [3, 2].
modelgen::ModelSpec keyValueStep() {
    modelgen::ModelSpec modelSpec;
    modelSpec.name = "KeyValueStep";
    modelSpec.source = R"(
def forward(self, features: Dict[str, Tensor]) -> Dict[str, Tensor]:
    position = int(features["position"][0])
    cache = features["cache"]
    window = features["window"]
    out: Dict[str, Tensor] = {"seen_cache": cache * 1.0, "seen_window": window * 1.0}
    if position >= 0:
        cache[0, :, position, :] = features["value"].reshape([2, 3])
        out["window"] = window + 1.0 / 3.0
    else:
        out["window"] = torch.zeros([3, 2])
    out["cache"] = cache
    out["latest"] = cache
    return out
)";
    modelSpec.input("position", MLMultiArrayDataType::int32, {1});
    modelSpec.input("value", MLMultiArrayDataType::float32, {1, 6});
    modelSpec.state("cache", MLMultiArrayDataType::float16, {1, 2, 4, 3});
    modelSpec.state("window", MLMultiArrayDataType::float16, {2, 3});
    modelSpec.output("seen_cache", MLMultiArrayDataType::float32, {1, 2, 4, 3});
    modelSpec.output("seen_window", MLMultiArrayDataType::float32, {2, 3});
    modelSpec.output("latest", MLMultiArrayDataType::float32, {1, 2, 4, 3});
    return modelSpec;
}

// Reads a [2, 3, 5] input element by element: its position-weighted sum tells any misread element apart.
// "passthrough" returns the input itself.
modelgen::ModelSpec stridedSum() {
    modelgen::ModelSpec modelSpec;
    modelSpec.name = "StridedSum";
    modelSpec.source = R"(
def forward(self, features: Dict[str, Tensor]) -> Dict[str, Tensor]:
    x = features["x"]
    return {"row_sums": torch.sum(x, dim=2), "weighted": torch.sum(x * self.weights).reshape([1]), "copy": x * 1.0,
            "passthrough": x}
)";
    std::vector<float> weights(30);
    for (std::size_t i = 0; i < weights.size(); ++i) weights[i] = static_cast<float>(i + 1);
    modelSpec.tensors.push_back(modelgen::NamedTensor::floats("weights", {2, 3, 5}, weights));
    modelSpec.input("x", MLMultiArrayDataType::float32, {2, 3, 5});
    modelSpec.output("row_sums", MLMultiArrayDataType::float32, {2, 3});
    modelSpec.output("weighted", MLMultiArrayDataType::float32, {1});
    modelSpec.output("copy", MLMultiArrayDataType::float16, {2, 3, 5});
    modelSpec.output("passthrough", MLMultiArrayDataType::float32, {2, 3, 5});
    return modelSpec;
}

// A flexible length [1, 1..16] and an optional input.
modelgen::ModelSpec flexibleScaler() {
    modelgen::ModelSpec modelSpec;
    modelSpec.name = "FlexibleScaler";
    modelSpec.source = R"(
def forward(self, features: Dict[str, Tensor]) -> Dict[str, Tensor]:
    x = features["x"]
    if "offset" in features:
        x = x + features["offset"]
    return {"y": x * 10.0}
)";
    auto& x = modelSpec.input("x", MLMultiArrayDataType::float32, {1, 4});
    x.multiArrayConstraint->shapeConstraint.type = MLMultiArrayShapeConstraint::Type::range;
    x.multiArrayConstraint->shapeConstraint.sizeRangeForDimension = {{1, 1}, {1, 16}};
    modelSpec.input("offset", MLMultiArrayDataType::float32, {1, 1}).isOptional = true;
    auto& y = modelSpec.output("y", MLMultiArrayDataType::float32, {1, 4});
    y.multiArrayConstraint->shapeConstraint = x.multiArrayConstraint->shapeConstraint;
    return modelSpec;
}

// Declares outputs its forward does not deliver as declared.
modelgen::ModelSpec brokenOutputs(const std::string& name, const std::string& returned) {
    modelgen::ModelSpec modelSpec;
    modelSpec.name = name;
    modelSpec.source = "\ndef forward(self, features: Dict[str, Tensor]) -> Dict[str, Tensor]:\n"
                  "    x = features[\"x\"]\n    return " + returned + "\n";
    modelSpec.input("x", MLMultiArrayDataType::float32, {1, 4});
    modelSpec.output("present", MLMultiArrayDataType::float32, {1, 4});
    modelSpec.output("extra", MLMultiArrayDataType::float32, {1, 4}).isOptional = true;
    modelSpec.output("required", MLMultiArrayDataType::float32, {1, 4});
    return modelSpec;
}

// A dense layer with fixed weights: enough arithmetic for concurrent predictions to interleave.
modelgen::ModelSpec denseLayer() {
    modelgen::ModelSpec modelSpec;
    modelSpec.name = "DenseLayer";
    modelSpec.source = R"(
def forward(self, features: Dict[str, Tensor]) -> Dict[str, Tensor]:
    hidden = torch.tanh(torch.matmul(features["x"], self.first))
    return {"y": torch.matmul(hidden, self.second)}
)";
    modelSpec.tensors.push_back(modelgen::NamedTensor::floats("first", {64, 128}, modelgen::seededUniform(1, 64 * 128, -0.2f, 0.2f)));
    modelSpec.tensors.push_back(modelgen::NamedTensor::floats("second", {128, 16}, modelgen::seededUniform(2, 128 * 16, -0.2f, 0.2f)));
    modelSpec.input("x", MLMultiArrayDataType::float32, {1, 64});
    modelSpec.output("y", MLMultiArrayDataType::float16, {1, 16});
    return modelSpec;
}

// Encoder-sized: [1, 384, 1, 1500] float16 in and out, one 384 x 384 channel mix with a bias and ReLU.
modelgen::ModelSpec benchEncoder() {
    modelgen::ModelSpec modelSpec;
    modelSpec.name = "BenchEncoder";
    modelSpec.source = R"(
def forward(self, features: Dict[str, Tensor]) -> Dict[str, Tensor]:
    x = features["melspectrogram_features"].squeeze(2)
    y = torch.relu(torch.matmul(self.weight, x) + self.bias)
    return {"encoder_output_embeds": y.unsqueeze(2)}
)";
    modelSpec.tensors.push_back(modelgen::NamedTensor::floats("weight", {384, 384}, modelgen::seededUniform(3, 384 * 384, -0.05f, 0.05f)));
    modelSpec.tensors.push_back(modelgen::NamedTensor::floats("bias", {384, 1}, modelgen::seededUniform(4, 384, -0.1f, 0.1f)));
    modelSpec.input("melspectrogram_features", MLMultiArrayDataType::float16, {1, 384, 1, 1500});
    modelSpec.output("encoder_output_embeds", MLMultiArrayDataType::float16, {1, 384, 1, 1500});
    return modelSpec;
}

// Compiled at run time by the tests: y = 2 x.
modelgen::ModelSpec doubler() {
    modelgen::ModelSpec modelSpec;
    modelSpec.name = "Doubler";
    modelSpec.source = R"(
def forward(self, features: Dict[str, Tensor]) -> Dict[str, Tensor]:
    return {"y": features["x"] * 2.0}
)";
    modelSpec.input("x", MLMultiArrayDataType::float32, {1, 4});
    modelSpec.output("y", MLMultiArrayDataType::float32, {1, 4});
    return modelSpec;
}

} // namespace

PARLORA_MODELGEN_FAMILY(BasicModels) {
    writer.writeCompiledModel(mixedTypes());
    writer.writeCompiledModel(accumulator());
    writer.writeCompiledModel(keyValueStep());
    writer.writeCompiledModel(stridedSum());
    writer.writeCompiledModel(flexibleScaler());
    writer.writeCompiledModel(brokenOutputs("MissingOutput", "{\"present\": x}"));
    writer.writeCompiledModel(brokenOutputs("WrongShapeOutput", "{\"present\": x, \"required\": x.reshape([2, 2])}"));
    writer.writeCompiledModel(denseLayer());
    writer.writeCompiledModel(benchEncoder());
    writer.writeCompiledModel(doubler());
    writer.writeModelPackage(doubler());
}
