#pragma once

// Test-model generator: the support API for model families.
//
// A family is one file tools/modelgen/families/<Family>.cpp (picked up by the build on its own) that
// registers a generator with PARLORA_MODELGEN_FAMILY. The generator describes each model as a ModelSpec
// (TorchScript source, named tensors, the description) and hands it to the ModelWriter, which writes
// <Name>.mlmodelc (or <Name>.mlpackage) into the test-models folder. No libtorch header is needed:
//
//   #include "tools/modelgen/ModelWriter.h"
//   PARLORA_MODELGEN_FAMILY(Doubler) {
//       modelgen::ModelSpec modelSpec;
//       modelSpec.name = "Doubler";
//       modelSpec.source = R"(
//   def forward(self, features: Dict[str, Tensor]) -> Dict[str, Tensor]:
//       return {"y": features["x"] * self.scale}
//   )";
//       modelSpec.tensors.push_back(modelgen::NamedTensor::floats("scale", {1}, {2.0f}));
//       modelSpec.input("x", platform::MLMultiArrayDataType::float32, {1, 4});
//       modelSpec.output("y", platform::MLMultiArrayDataType::float32, {1, 4});
//       writer.writeCompiledModel(modelSpec);
//   }
//
// forward's contract (features in, outputs out, states, float16 computed as float32) is the one of
// platform::CompiledModelFormat. Keep models tiny and deterministic: weights come from fixed values or
// from seededUniform, never from an unseeded random source.

#include "platform/ml/MLModelDescription.h"
#include "platform/ml/MLMultiArrayDataType.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace modelgen {

// A named tensor of the model (a buffer, read in TorchScript as self.<name>).
struct NamedTensor {
    std::string name;
    std::vector<int64_t> shape;
    std::vector<float> floatValues; // used when isInteger is false (float32 tensor)
    std::vector<int32_t> intValues; // used when isInteger is true (int32 tensor)
    bool isInteger = false;

    static NamedTensor floats(std::string name, std::vector<int64_t> shape, std::vector<float> values);
    static NamedTensor ints(std::string name, std::vector<int64_t> shape, std::vector<int32_t> values);
};

// Everything the writer needs for one model.
struct ModelSpec {
    std::string name;                 // folder name without extension, e.g. "AudioEncoder"
    std::string source;               // TorchScript methods, at least forward (see above)
    std::vector<NamedTensor> tensors; // registered before `source` is compiled
    platform::MLModelDescription description;

    // Shorthands that add a multi-array feature to the description; return the added description
    // so callers can make it optional or give it a shape constraint.
    platform::MLFeatureDescription& input(const std::string& featureName, platform::MLMultiArrayDataType dataType,
                                          std::vector<int64_t> shape);
    platform::MLFeatureDescription& output(const std::string& featureName, platform::MLMultiArrayDataType dataType,
                                           std::vector<int64_t> shape);
    platform::MLFeatureDescription& state(const std::string& featureName, platform::MLMultiArrayDataType dataType,
                                          std::vector<int64_t> shape);
};

// Writes models into one output folder. Errors (TorchScript that does not compile, a tensor whose
// values do not fill its shape, a file that cannot be written) are thrown as std::runtime_error
// naming the model.
class ModelWriter {
public:
    explicit ModelWriter(std::filesystem::path outputFolder);

    const std::filesystem::path& outputFolder() const { return outputFolder_; }
    // Writes <outputFolder>/<name>.mlmodelc, replacing what was there; returns its path.
    std::filesystem::path writeCompiledModel(const ModelSpec& modelSpec) const;
    // Writes <outputFolder>/<name>.mlpackage, replacing what was there; returns its path.
    std::filesystem::path writeModelPackage(const ModelSpec& modelSpec) const;

private:
    std::filesystem::path outputFolder_;
};

// `count` values uniform in [low, high) from a fixed-seed generator: the same on every machine.
std::vector<float> seededUniform(uint32_t seed, std::size_t count, float low, float high);

// Registers a family's generator; used through PARLORA_MODELGEN_FAMILY.
using FamilyGenerator = void (*)(const ModelWriter& writer);
bool registerFamily(const char* familyName, FamilyGenerator generator);
// Every registered family, in registration order.
const std::vector<std::pair<std::string, FamilyGenerator>>& registeredFamilies();

} // namespace modelgen

// Defines and registers a family generator: PARLORA_MODELGEN_FAMILY(Name) { ... uses `writer` ... }
#define PARLORA_MODELGEN_FAMILY(familyName)                                                              \
    static void parloraModelgenFamily_##familyName(const ::modelgen::ModelWriter& writer);                \
    [[maybe_unused]] static const bool parloraModelgenRegistered_##familyName =                          \
        ::modelgen::registerFamily(#familyName, &parloraModelgenFamily_##familyName);                    \
    static void parloraModelgenFamily_##familyName([[maybe_unused]] const ::modelgen::ModelWriter& writer)
