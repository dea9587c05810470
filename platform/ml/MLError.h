#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>

namespace platform {

// The one error of the machine-learning layer. Its message names the model folder and the feature
// where there is one, so a caller can show it as it stands.
class MLError : public std::runtime_error {
public:
    enum class Kind {
        invalidArgument,    // a malformed array, shape, stride, index or view
        modelNotFound,      // the model folder (or package) does not exist or is not a folder
        descriptionMissing, // no coremldata.bin in the folder
        descriptionInvalid, // coremldata.bin is not a valid description
        weightsInvalid,     // weights/weight.bin missing, unreadable or not a TorchScript archive
        compilationFailed,  // a model package could not be compiled
        inputMissing,       // a declared, non-optional input was not provided
        inputInvalid,       // an input is not a multi-array or breaks its declared shape
        outputMissing,      // the model's result lacks a declared, non-optional output
        outputInvalid,      // an output breaks its declared shape, or an output backing does not fit it
        stateInvalid,       // a state from another model, or a state value of the wrong shape
        predictionFailed,   // the model itself failed while computing
        runtimeUnavailable, // the runtime module that computes models cannot be opened (RuntimeModule.h)
    };

    MLError(Kind kind, const std::string& message, std::filesystem::path model = {}, std::string feature = {});

    Kind kind() const { return kind_; }
    // The model folder the error is about; empty when none.
    const std::filesystem::path& modelPath() const { return model_; }
    // The feature (input, output or state name) the error is about; empty when none.
    const std::string& featureName() const { return feature_; }

private:
    Kind kind_;
    std::filesystem::path model_;
    std::string feature_;
};

// "invalidArgument", "modelNotFound", ... (the enumerator's name).
std::string toString(MLError::Kind kind);

} // namespace platform
