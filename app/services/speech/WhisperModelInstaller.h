#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "app/services/speech/InstallProgress.h"
#include "conversion/fetch/ModelHubOptions.h"
#include "conversion/fetch/ModelInstallError.h"

namespace parlora {

// Turns a model name into a runnable model folder: the published Whisper checkpoint of the same
// model is fetched from the model hub ("openai_whisper-base" -> "openai/whisper-base") into the
// repository client's snapshot folder, converted in this process, and the model folder placed at
// the target only when complete. The checkpoint files it fetched are removed afterwards, whether
// the install succeeded, failed or was cancelled; files that were already in the snapshot stay.
// Progress runs from 0 to 1 over download (the first 60 %) and conversion; a checkpoint listed without
// a size reports the bytes its download received instead (InstallProgress).
// Thread rule: holds only its options; installs of different targets may run at once.
class WhisperModelInstaller {
public:
    // The hub's address defaults to REGISTRY_URL, MODEL_REGISTRY_URL, else the public hub; the token
    // to HF_TOKEN, HUGGING_FACE_HUB_TOKEN or HUGGINGFACEHUB_API_TOKEN (empty ones are passed over).
    using Options = ModelHubOptions;
    using ProgressHandler = std::function<void(const InstallProgress& progress)>;

    WhisperModelInstaller() = default;
    explicit WhisperModelInstaller(Options options) : options_(std::move(options)) {}

    // "openai_whisper-<size>" -> "openai/whisper-<size>"; absent for any other name.
    static std::optional<std::string> hubRepository(const std::string& modelName);
    // The checkpoint files fetched from the hub.
    static const std::vector<std::string>& hubFiles();

    // Moves the model folder at `target`, which the engine could not load (`reason`), out of the way,
    // so that the next attempt installs the model afresh instead of failing on it again; the folder
    // set aside goes with the next attempt's leftovers. Logs what it did; never throws.
    static void setAside(const std::filesystem::path& target, const std::string& reason);

    // True while another install of the model (of this program or another) holds its fetch or its
    // placement into `target`.
    bool installingElsewhere(const std::string& modelName, const std::filesystem::path& target) const;

    // Throws ModelInstallError.
    void install(const std::string& modelName, const std::filesystem::path& target, std::stop_token stop = {},
                 const ProgressHandler& progress = {}) const;

private:
    Options options_;
};

} // namespace parlora
