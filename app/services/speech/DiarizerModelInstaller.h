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
#include "app/services/speech/ModelInstallGate.h"

namespace parlora {

// Makes the diarizer's two model folders from their published checkpoints: the segmentation model
// ("pyannote_segmentation.mlmodelc") from "pyannote/segmentation-3.0", whose conditions a user accepts
// on the hub before it serves them a token's worth of files, and the speaker-embedding model
// ("wespeaker_v2.mlmodelc") from "pyannote/wespeaker-voxceleb-resnet34-LM". Each repository's
// "config.yaml" and "pytorch_model.bin" are fetched into the repository client's snapshot folder,
// converted in this process by the given converters, checked to load with the inputs and outputs the
// diarizer feeds, and only when both are ready placed into the models folder, one right after the
// other; the fetched files go again afterwards. A failure or a cancellation leaves the models folder
// as it was. Neither the downloads nor the conversions take the disk below the hub options' reserve.
// The hub's address defaults to the toolkit's registry (its override, REGISTRY_URL, MODEL_REGISTRY_URL,
// else the public hub) and the token to the toolkit's token variables (HF_TOKEN, HUGGING_FACE_HUB_TOKEN,
// HUGGINGFACEHUB_API_TOKEN), so one setting serves every toolkit download.
// Progress runs from 0 to 1: both downloads fill the first 60 %, the conversions the rest; a checkpoint
// listed without a size reports the bytes its download received instead (InstallProgress).
// Thread rule: holds only its options; one install into a models folder at a time (a lock keeps two apart).
class DiarizerModelInstaller {
public:
    // Writes the model folder named as the toolkit loads it into `outputFolder`, from a fetched checkpoint
    // folder holding "config.yaml" and "pytorch_model.bin". A damaged checkpoint throws an exception
    // naming the tensor at fault.
    using Converter = std::function<void(const std::filesystem::path& checkpointFolder,
                                         const std::filesystem::path& outputFolder, std::stop_token stop)>;
    using ProgressHandler = std::function<void(const InstallProgress& progress)>;

    struct Options {
        ModelHubOptions hub;
        Converter segmentation; // writes "pyannote_segmentation.mlmodelc"
        Converter embedding;    // writes "wespeaker_v2.mlmodelc"
        // Lets this install run only when no other model install of the program does; null: at once.
        ModelInstallGate* gate = nullptr;
    };

    static constexpr const char* segmentationRepository = "pyannote/segmentation-3.0";
    static constexpr const char* embeddingRepository = "pyannote/wespeaker-voxceleb-resnet34-LM";
    // The files fetched from each repository.
    static const std::vector<std::string>& hubFiles();
    // Both model folders are in `modelsFolder`, each with its description and non-empty weights.
    static bool isComplete(const std::filesystem::path& modelsFolder);

    DiarizerModelInstaller() = default;
    explicit DiarizerModelInstaller(Options options) : options_(std::move(options)) {}

    // Both converters are given.
    bool canInstall() const { return options_.segmentation && options_.embedding; }
    // The hub's address and the token an install would use now (the variables are read afresh).
    std::string endpoint() const;
    std::optional<std::string> token() const;

    // True while another install of the models (of this program or another) holds a fetch of their
    // checkpoints or a placement into `modelsFolder`.
    bool installingElsewhere(const std::filesystem::path& modelsFolder) const;

    // Throws ModelInstallError; its repository() names the repository of a failed fetch or conversion.
    void install(const std::filesystem::path& modelsFolder, std::stop_token stop = {},
                 const ProgressHandler& progress = {}) const;

private:
    Options options_;
};

} // namespace parlora
