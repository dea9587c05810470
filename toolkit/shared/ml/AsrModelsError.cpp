/*
 * Builds the errors for finding, downloading, loading and compiling models. Each factory fixes the
 * kind and passes its payload to the private constructor, which formats the what() text once and
 * keeps the raw parts for callers that need them.
 */
#include "toolkit/shared/ml/AsrModelsError.h"

namespace sonexa {

namespace {

std::string describeKind(AsrModelsError::Kind kind, const std::string& message, const std::filesystem::path& location) {
    using Kind = AsrModelsError::Kind;
    // There is no default label, so a compiler can warn when a new kind lacks a text.
    switch (kind) {
    case Kind::modelNotFound: return "ASR model '" + message + "' not found at: " + location.string();
    case Kind::downloadFailed: return "Failed to download ASR models: " + message;
    case Kind::loadingFailed: return "Failed to load ASR models: " + message;
    case Kind::modelCompilationFailed:
        return "Failed to compile ASR models: " + message + ". Try deleting the models and re-downloading.";
    }
    return {};
}

} // namespace

// The base class is initialised first, so describeKind reads message and location before they are
// moved into the members.
AsrModelsError::AsrModelsError(Kind kind, std::string message, std::filesystem::path location)
    : std::runtime_error(describeKind(kind, message, location)), kind_(kind), message_(std::move(message)),
      location_(std::move(location)) {}

AsrModelsError AsrModelsError::modelNotFound(std::string name, std::filesystem::path location) {
    return AsrModelsError(Kind::modelNotFound, std::move(name), std::move(location));
}
AsrModelsError AsrModelsError::downloadFailed(std::string message) {
    return AsrModelsError(Kind::downloadFailed, std::move(message), {});
}
AsrModelsError AsrModelsError::loadingFailed(std::string message) {
    return AsrModelsError(Kind::loadingFailed, std::move(message), {});
}
AsrModelsError AsrModelsError::modelCompilationFailed(std::string message) {
    return AsrModelsError(Kind::modelCompilationFailed, std::move(message), {});
}

} // namespace sonexa
