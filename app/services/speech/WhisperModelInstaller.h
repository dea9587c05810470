#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <vector>

namespace platform {
class HttpClient;
}

namespace parlora {

// Why a model could not be installed, in kinds a screen can word.
class ModelInstallError : public std::runtime_error {
public:
    enum class Kind {
        noConnection,    // the model hub could not be reached, and no local copy of the checkpoint exists
        unavailable,     // the hub answered, but does not offer the checkpoint (or refused it)
        noSpace,         // the disk is full
        damagedDownload, // the checkpoint's files are incomplete or broken (the message names the tensor)
        cancelled,       // a stop request ended it
        failed,          // anything else (the message says what)
    };
    ModelInstallError(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
    Kind kind() const { return kind_; }

private:
    Kind kind_;
};

// Turns a model name into a runnable model folder: the published Whisper checkpoint of the same
// model is fetched from the model hub ("openai_whisper-base" -> "openai/whisper-base") into the
// repository client's snapshot folder, converted in this process, and the model folder placed at
// the target only when complete. The checkpoint files it fetched are removed afterwards, whether
// the install succeeded, failed or was cancelled; files that were already in the snapshot stay.
// Progress runs from 0 to 1 over download (the first 60 %) and conversion.
// Thread rule: holds only its options; installs of different targets may run at once.
class WhisperModelInstaller {
public:
    struct Options {
        // Base of the repository client's snapshots; absent: its default.
        std::optional<std::filesystem::path> downloadBase;
        // The hub's address; absent: REGISTRY_URL, MODEL_REGISTRY_URL, else the public hub.
        std::optional<std::string> endpoint;
        // Access token; absent: HF_TOKEN, HUGGING_FACE_HUB_TOKEN or HUGGINGFACEHUB_API_TOKEN.
        std::optional<std::string> token;
        // As the repository client's switch: true only the local snapshot, absent falls back to it.
        std::optional<bool> offline;
        const platform::HttpClient* httpClient = nullptr;
    };
    using ProgressHandler = std::function<void(double fraction)>;

    WhisperModelInstaller() = default;
    explicit WhisperModelInstaller(Options options) : options_(std::move(options)) {}

    // "openai_whisper-<size>" -> "openai/whisper-<size>"; absent for any other name.
    static std::optional<std::string> hubRepository(const std::string& modelName);
    // The checkpoint files fetched from the hub.
    static const std::vector<std::string>& hubFiles();

    // Throws ModelInstallError.
    void install(const std::string& modelName, const std::filesystem::path& target, std::stop_token stop = {},
                 const ProgressHandler& progress = {}) const;

private:
    Options options_;
};

} // namespace parlora
