/*
 * Carries a failure's kind, text, model folder and feature in one exception, and turns the kind
 * into a name for display.
 */
#include "platform/ml/MLError.h"

namespace platform {

// The message reaches what() unchanged: folder and feature are only stored beside it, so whoever
// throws must also write them into the text.
MLError::MLError(Kind kind, const std::string& message, std::filesystem::path model, std::string feature)
    : std::runtime_error(message), kind_(kind), model_(std::move(model)), feature_(std::move(feature)) {}

std::string toString(MLError::Kind kind) {
    switch (kind) {
    case MLError::Kind::invalidArgument: return "invalidArgument";
    case MLError::Kind::modelNotFound: return "modelNotFound";
    case MLError::Kind::descriptionMissing: return "descriptionMissing";
    case MLError::Kind::descriptionInvalid: return "descriptionInvalid";
    case MLError::Kind::weightsInvalid: return "weightsInvalid";
    case MLError::Kind::compilationFailed: return "compilationFailed";
    case MLError::Kind::inputMissing: return "inputMissing";
    case MLError::Kind::inputInvalid: return "inputInvalid";
    case MLError::Kind::outputMissing: return "outputMissing";
    case MLError::Kind::outputInvalid: return "outputInvalid";
    case MLError::Kind::stateInvalid: return "stateInvalid";
    case MLError::Kind::predictionFailed: return "predictionFailed";
    case MLError::Kind::runtimeUnavailable: return "runtimeUnavailable";
    }
    // Reached only by a number cast from outside the enumerators; without a default case,
    // compilers can warn when a new kind has no name.
    return "unknown";
}

} // namespace platform
