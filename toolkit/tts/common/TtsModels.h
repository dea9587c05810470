#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "platform/ml/MLModel.h"
#include "toolkit/shared/download/DownloadUtils.h"
#include "toolkit/shared/download/ModelNames.h"

namespace sonexa {

// The loaded Kokoro models, by variant ("kokoro_21_5s.mlmodelc", "kokoro_21_15s.mlmodelc").
// download fetches what is missing from "Tidewell/kokoro-82m-coreml" into <folder>/Models/kokoro,
// loads the models and runs one warm-up prediction on each with zero inputs:
//   "input_ids", "attention_mask" int32 [1, L] (L the model's input-id length), "ref_s" float32 [1, S],
//   "random_phases" float32 (the declared shape, else [1, 9]) and, when declared, "source_noise"
//   float16 [1, N, 9] of uniform noise in [-1, 1] (N 120000 or 360000).
// A failed warm-up is logged as a warning; the model is kept.
// Thread rule: a value; the models it holds are shared and safe for concurrent predictions.
struct TtsModels {
    using Variant = ModelNames::TTS::Variant;

    std::map<Variant, std::shared_ptr<platform::MLModel>> kokoroModels;

    // No variants, or none given: both models, without narrowing the download. Errors of the cache
    // folder, the download and the loading pass unchanged; a requested model the loader did not
    // return is TTSError::modelNotFound with its file name.
    static TtsModels download(const std::optional<std::set<Variant>>& variants = std::nullopt,
                              const std::optional<std::filesystem::path>& folder = std::nullopt,
                              platform::MLComputeUnits computeUnits = platform::MLComputeUnits::all,
                              const DownloadUtils::ProgressHandler& progress = {});
    // The model loader download goes through: DownloadUtils::loadModels, or a stand-in.
    using Loader = std::function<std::map<std::string, std::shared_ptr<platform::MLModel>>(
        Repo repo, const std::vector<std::string>& modelNames, const std::filesystem::path& modelsDirectory,
        platform::MLComputeUnits computeUnits, const std::optional<std::string>& variant,
        const DownloadUtils::ProgressHandler& progress)>;
    static TtsModels download(const Loader& loader, const std::optional<std::set<Variant>>& variants,
                              const std::optional<std::filesystem::path>& folder, platform::MLComputeUnits computeUnits,
                              const DownloadUtils::ProgressHandler& progress = {});
    // One prediction on dummy inputs; never throws. `random` draws the noise (the system's random
    // source when none is given).
    static void warmUp(const platform::MLModel& model, Variant variant, std::mt19937* random = nullptr);

    std::shared_ptr<platform::MLModel> model(Variant variant) const;
    std::set<Variant> availableVariants() const;
    static std::filesystem::path defaultCacheDirectory();

    // "5s", "15s".
    static const char* label(Variant variant);
    // Samples of the noise input: 120000 or 360000.
    static std::int64_t noiseLength(Variant variant);
};

} // namespace sonexa
