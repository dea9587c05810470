#pragma once

#include "platform/ml/MLModelDescription.h"

#include <filesystem>
#include <string>

namespace platform {

// The on-disk form of models, shared by the loader, the compiler and the test-model generator.
// A compiled model is a folder <Name>.mlmodelc holding the description as JSON ("coremldata.bin") and a
// TorchScript archive ("weights/weight.bin") whose forward(self, features: Dict[str, Tensor]) returns a
// Dict[str, Tensor] keyed by output names; a stateful model also finds its state buffers in `features`
// under their names and returns the buffers it changed under the same names. float16 features and
// states reach forward as float32 tensors; int32 as int32; float64 as float64.
// A model package is a folder <Name>.mlpackage holding the same two files as
// Data/com.apple.CoreML/model.mlmodel and Data/com.apple.CoreML/weights/weight.bin.
// Thread rule: stateless functions.
class CompiledModelFormat {
public:
    static constexpr const char* descriptionFileName = "coremldata.bin";
    static constexpr const char* weightsFileName = "weights/weight.bin";
    static constexpr const char* packageModelFileName = "Data/com.apple.CoreML/model.mlmodel";
    static constexpr const char* packageWeightsFileName = "Data/com.apple.CoreML/weights/weight.bin";

    // The description as JSON text:
    // {"inputs": [feature...], "outputs": [feature...], "states": [feature...], "metadata": {key: text}}
    // feature: {"name", "dataType": "float16|float32|float64|int32", "shape": [..], "optional": bool,
    //           "shapeRange": [[lower, upper|-1]..] | "enumeratedShapes": [[..]..]}
    static std::string encodeDescription(const MLModelDescription& description);
    // Parses and checks a description; throws MLError (descriptionInvalid) naming `model` and the feature.
    static MLModelDescription decodeDescription(const std::string& json, const std::filesystem::path& model);
};

} // namespace platform
