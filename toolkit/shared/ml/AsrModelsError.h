#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>

namespace sonexa {

// The error of finding, downloading and loading recogniser model sets.
// Thread rule: an immutable value, safe to pass between threads.
class AsrModelsError : public std::runtime_error {
public:
    enum class Kind { modelNotFound, downloadFailed, loadingFailed, modelCompilationFailed };

    static AsrModelsError modelNotFound(std::string name, std::filesystem::path location);
    static AsrModelsError downloadFailed(std::string message);
    static AsrModelsError loadingFailed(std::string message);
    static AsrModelsError modelCompilationFailed(std::string message);

    Kind kind() const { return kind_; }
    // The payload: the model's name for modelNotFound, the message for the other cases.
    const std::string& message() const { return message_; }
    // Where the model was looked for (modelNotFound only).
    const std::filesystem::path& location() const { return location_; }
    std::string errorDescription() const { return what(); }

private:
    AsrModelsError(Kind kind, std::string message, std::filesystem::path location);
    Kind kind_;
    std::string message_;
    std::filesystem::path location_;
};

} // namespace sonexa
