/*
 * Loads the requested Kokoro models through a replaceable loader and runs a first prediction on
 * each before handing them out. The download turns the variants into file names, passes these to
 * the loader, matches the returned models back to their variants and stops with an error if one is
 * absent. Warm-up then builds dummy inputs from the model's own description, so input lengths are
 * not fixed here. Loading errors reach the caller, while a standard exception during warm-up ends
 * in the log.
 */
#include "toolkit/tts/common/TtsModels.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <vector>

#include "platform/ml/MLDictionaryFeatureProvider.h"
#include "platform/ml/MLMultiArray.h"
#include "toolkit/shared/text/AppLogger.h"
#include "toolkit/tts/common/KokoroModelShapes.h"
#include "toolkit/tts/common/TTSError.h"
#include "toolkit/tts/common/TtsConstants.h"
#include "toolkit/tts/common/TtsResourceDownloader.h"

namespace sonexa {

namespace {

const AppLogger& logger() {
    static const AppLogger instance("com.sonexa.tts", "TtsModels");
    return instance;
}

// A non-zero value needs type int32 or float32, since anything but int32 is written as 32-bit
// floats. The float16 noise is therefore filled separately in warmUp.
std::shared_ptr<platform::MLMultiArray> filled(std::vector<int64_t> shape, platform::MLMultiArrayDataType type,
                                               float value) {
    auto array = std::make_shared<platform::MLMultiArray>(std::move(shape), type);
    if (value != 0.0f) {
        // Fresh arrays are dense and zero-filled; only non-zero fills need writing.
        const int64_t count = array->count();
        if (type == platform::MLMultiArrayDataType::int32)
            std::fill_n(array->data<int32_t>(), count, static_cast<int32_t>(value));
        else
            std::fill_n(array->data<float>(), count, value);
    }
    return array;
}

} // namespace

const char* TtsModels::label(Variant variant) { return variant == Variant::fiveSecond ? "5s" : "15s"; }

// Five or fifteen seconds at TtsConstants::audioSampleRate: 5 * 24000 = 120000 and 15 * 24000 =
// 360000.
std::int64_t TtsModels::noiseLength(Variant variant) {
    return variant == Variant::fiveSecond ? 120000 : 360000;
}

std::filesystem::path TtsModels::defaultCacheDirectory() { return TtsResourceDownloader::cacheDirectory(); }

// Gives null for a variant that was not loaded.
std::shared_ptr<platform::MLModel> TtsModels::model(Variant variant) const {
    const auto found = kokoroModels.find(variant);
    return found == kokoroModels.end() ? nullptr : found->second;
}

std::set<TtsModels::Variant> TtsModels::availableVariants() const {
    std::set<Variant> variants;
    for (const auto& [variant, loaded] : kokoroModels) variants.insert(variant);
    return variants;
}

TtsModels TtsModels::download(const std::optional<std::set<Variant>>& variants,
                              const std::optional<std::filesystem::path>& folder,
                              platform::MLComputeUnits computeUnits, const DownloadUtils::ProgressHandler& progress) {
    return download(&DownloadUtils::loadModels, variants, folder, computeUnits, progress);
}

TtsModels TtsModels::download(const Loader& loader, const std::optional<std::set<Variant>>& variants,
                              const std::optional<std::filesystem::path>& folder,
                              platform::MLComputeUnits computeUnits, const DownloadUtils::ProgressHandler& progress) {
    const std::filesystem::path base = folder ? *folder : TtsResourceDownloader::cacheDirectory();
    const std::filesystem::path modelsFolder = base / TtsConstants::modelsFolderName;

    // list and fileNames run in parallel: index i means the same variant in both when the loaded
    // models are matched below.
    std::vector<Variant> list;
    if (variants && !variants->empty()) {
        list.assign(variants->begin(), variants->end());
        // The set is ordered by enum value, so a sort is needed to get file-name order. Text order
        // puts "kokoro_21_15s" before "kokoro_21_5s", as "1" sorts before "5"; the default list
        // below starts with the five-second model instead.
        std::sort(list.begin(), list.end(), [](Variant a, Variant b) {
            return ModelNames::TTS::fileName(a) < ModelNames::TTS::fileName(b);
        });
    } else {
        list = {Variant::fiveSecond, Variant::fifteenSecond};
    }
    std::vector<std::string> fileNames;
    for (const Variant variant : list) fileNames.push_back(ModelNames::TTS::fileName(variant));
    // A filter goes to the loader when a single model is wanted. It holds one name, so two models
    // are requested without it.
    const std::optional<std::string> filter = fileNames.size() == 1 ? std::optional(fileNames.front()) : std::nullopt;

    const auto loaded = loader(Repo::kokoro, fileNames, modelsFolder, computeUnits, filter, progress);

    TtsModels result;
    for (std::size_t i = 0; i < list.size(); ++i) {
        const auto found = loaded.find(fileNames[i]);
        // A null model counts as missing too. The throw comes before any warm-up, so no time is
        // spent on an incomplete set.
        if (found == loaded.end() || !found->second) throw TTSError::modelNotFound(fileNames[i]);
        result.kokoroModels[list[i]] = found->second;
    }

    std::map<Variant, double> seconds;
    for (const auto& [variant, model] : result.kokoroModels) {
        // The steady clock keeps the measurement free of changes to the system time.
        const auto start = std::chrono::steady_clock::now();
        warmUp(*model, variant);
        seconds[variant] = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    for (const Variant variant : list) {
        const auto measured = seconds.find(variant);
        if (measured == seconds.end()) continue;
        char text[32];
        std::snprintf(text, sizeof text, "%.2f", measured->second);
        logger().info(std::string("Warm-up completed for ") + label(variant) + " in " + text + "s");
    }
    return result;
}

// Runs one prediction for its side effect and drops the output. Passing a seeded generator makes
// the noise repeatable; the caller's generator is advanced by the draws.
void TtsModels::warmUp(const platform::MLModel& model, Variant variant, std::mt19937* random) {
    try {
        const auto& inputs = model.modelDescription().inputDescriptionsByName;
        // The lower bound of 1 keeps the shape usable should the model report no length; the style
        // dimension is treated alike.
        const int64_t length = std::max<int64_t>(1, inputIdsLength(model));
        const int64_t style = std::max<int64_t>(1, refStyleDimension(model));
        std::map<std::string, std::shared_ptr<platform::MLMultiArray>> features;
        features["input_ids"] = filled({1, length}, platform::MLMultiArrayDataType::int32, 0.0f);
        features["attention_mask"] = filled({1, length}, platform::MLMultiArrayDataType::int32, 1.0f);
        features["ref_s"] = filled({1, style}, platform::MLMultiArrayDataType::float32, 0.0f);
        // Stays in use when the model does not declare the input or declares it without a shape.
        std::vector<int64_t> phasesShape{1, 9};
        if (const auto found = inputs.find("random_phases");
            found != inputs.end() && found->second.multiArrayConstraint && !found->second.multiArrayConstraint->shape.empty())
            phasesShape = found->second.multiArrayConstraint->shape;
        features["random_phases"] = filled(phasesShape, platform::MLMultiArrayDataType::float32, 0.0f);
        if (inputs.count("source_noise")) {
            const int64_t n = noiseLength(variant);
            auto noise = std::make_shared<platform::MLMultiArray>(std::vector<int64_t>{1, n, 9},
                                                                  platform::MLMultiArrayDataType::float16);
            // Declared outside the if because random may point to it until the noise is drawn. It
            // is seeded from the system source when the caller gave no generator.
            std::mt19937 systemRandom;
            if (!random) {
                std::random_device device;
                systemRandom.seed(device());
                random = &systemRandom;
            }
            // Inclusive of both ends, as the noise the model was trained with.
            std::uniform_real_distribution<float> uniform(-1.0f, std::nextafter(1.0f, 2.0f));
            // Writes straight into the array's storage, which relies on a fresh array being dense.
            // The five-second model needs 1 * 120000 * 9 = 1080000 values, the fifteen-second one
            // three times as many.
            platform::Float16* storage = noise->data<platform::Float16>();
            for (int64_t i = 0; i < noise->count(); ++i) storage[i] = static_cast<platform::Float16>(uniform(*random));
            features["source_noise"] = std::move(noise);
        }
        const platform::MLDictionaryFeatureProvider provider(features);
        model.prediction(provider, platform::MLPredictionOptions{});
    } catch (const std::exception& error) {
        logger().warning(std::string("Warm-up prediction failed for variant ") + label(variant) + ": " + error.what());
    }
}

} // namespace sonexa
