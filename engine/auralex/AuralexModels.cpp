/*
 * Takes the models from a folder or download to a loaded state and back. Setup only settles the
 * folder; loading then brings up the feature extractor, optional prefill data, decoder and
 * encoder, and finally a tokenizer chosen from the model's configuration or its sizes. The model
 * state tells ensureModelsLoaded whether a load is still needed. Timings and the tokenizer are
 * written under mutex_, while loadMutex_ makes on-demand loads wait for one another.
 */
#include "engine/auralex/Auralex.h"

#include "engine/auralex/ModelNames.h"
#include "engine/auralex/TokenizerLoading.h"
#include "engine/core/WhisperError.h"
#include "engine/core/models/WhisperMLModel.h"
#include "engine/decoding/TextDecoderContextPrefill.h"
#include "engine/support/ModelRepositoryClient.h"
#include "engine/support/ModelUtilities.h"
#include "platform/foundation/Elapsed.h"

#include <chrono>
#include <cstdio>

namespace fs = std::filesystem;

namespace auralex {

namespace {

using Clock = std::chrono::steady_clock;

using platform::secondsSince;

std::string twoDecimals(double value) {
    char text[64];
    std::snprintf(text, sizeof text, "%.2f", value);
    return text;
}

// The error_code overload doesn't throw on a file system error, so an unreadable path counts as
// absent.
bool existsAt(const fs::path& path) {
    std::error_code error;
    return fs::exists(path, error);
}

// Gives null for an empty stage or one that isn't a WhisperMLModel, and callers then skip loading
// or unloading it. The pointer doesn't own the stage, so something else must keep it alive.
template <typename Stage>
WhisperMLModel* asModel(const std::shared_ptr<Stage>& stage) {
    return dynamic_cast<WhisperMLModel*>(stage.get());
}

} // namespace

// An explicit folder wins over downloading and isn't checked here; loadModels does that. With no
// folder and download off, nothing is set, and a later load throws if the folder is still missing.
void Auralex::setupModels(const std::optional<std::string>& model, const std::optional<fs::path>& downloadBase,
                          const std::optional<std::string>& modelRepo, const std::optional<std::string>& modelToken,
                          const std::optional<std::string>& modelFolder, bool download,
                          const std::string& modelSupportFileName, const std::string& endpoint) {
    if (modelFolder) {
        setModelFolder(fs::path(*modelFolder));
        return;
    }
    if (!download) return;
    const std::string repo = modelRepo.value_or(defaultModelRepo);
    try {
        std::string variant;
        if (model) {
            variant = *model;
        } else {
            const ModelSupportConfig config = fetchModelSupportConfig(repo, downloadBase, modelToken, modelSupportFileName, endpoint);
            // Even when the config fetch fails, its fallback still names a default for this
            // device, so the download goes ahead.
            variant = config.modelSupport(deviceName()).defaultModel;
        }
        // The class qualifier is needed because the bool parameter download hides the method of
        // that name.
        setModelFolder(Auralex::download(variant, downloadBase, useBackgroundDownloadSession(), repo, modelToken, endpoint));
    } catch (const std::exception& error) {
        throw WhisperError(WhisperError::Kind::modelsUnavailable,
                           "Model not found. Please check the model or repo name and try again.\nError: " + std::string(error.what()));
    }
}

// Ends in the prewarmed state, not loaded, so ensureModelsLoaded still runs a full load
// afterwards.
void Auralex::prewarmModels() { loadModels(true); }

// Leaves the model state to the callers and keeps the tokenizer, which the next load can reuse.
void Auralex::dropLoadedModels() {
    for (WhisperMLModel* stage : {asModel(featureExtractor()), asModel(audioEncoder()), asModel(textDecoder())})
        if (stage) stage->unloadModel();
}

void Auralex::loadModels(bool prewarmMode) {
    setModelState(prewarmMode ? vantor::ModelState::prewarming : vantor::ModelState::loading);
    const auto start = Clock::now();
    try {
        const auto folder = modelFolder();
        if (!folder) throw WhisperError(WhisperError::Kind::modelsUnavailable, "Model folder is not set.");
        vantor::Logging::debug({"Loading models from " + folder->string() + " with prewarmMode: " + (prewarmMode ? "true" : "false")});

        const fs::path melURL = vantor::ModelUtilities::modelURL(*folder, "MelSpectrogram");
        const fs::path encoderURL = vantor::ModelUtilities::modelURL(*folder, "AudioEncoder");
        const fs::path decoderURL = vantor::ModelUtilities::modelURL(*folder, "TextDecoder");
        const fs::path prefillURL = vantor::ModelUtilities::modelURL(*folder, "TextDecoderContextPrefill");
        // All three are checked before anything is loaded, so a missing file fails early. Prefill
        // data is optional and is tested separately below.
        for (const fs::path& required : {melURL, encoderURL, decoderURL}) {
            if (!existsAt(required))
                throw WhisperError(WhisperError::Kind::modelsUnavailable, "Model file not found at " + required.string());
        }

        const ModelComputeOptions compute = modelCompute();
        if (WhisperMLModel* mel = asModel(featureExtractor())) {
            vantor::Logging::debug({"Loading feature extractor"});
            mel->loadModel(melURL, compute.melCompute, prewarmMode);
            vantor::Logging::debug({"Loaded feature extractor"});
        }

        const auto decoder = textDecoder();
        if (existsAt(prefillURL)) {
            vantor::Logging::debug({"Loading text decoder prefill data"});
            decoder->setPrefillData(std::make_shared<TextDecoderContextPrefill>());
            // The object is read back from the decoder, and a null result skips its load.
            if (auto prefill = decoder->prefillData()) prefill->loadModel(prefillURL, compute.prefillCompute, prewarmMode);
            vantor::Logging::debug({"Loaded text decoder prefill data"});
        }

        if (WhisperMLModel* decoderModel = asModel(decoder)) {
            vantor::Logging::debug({"Loading text decoder"});
            const auto decoderStart = Clock::now();
            decoderModel->loadModel(decoderURL, compute.textDecoderCompute, prewarmMode);
            const double duration = secondsSince(decoderStart);
            {
                // Taken only after the load, so mutex_ isn't held during slow work. The same
                // measurement counts as specialization time when prewarming and as load time
                // otherwise.
                std::lock_guard lock(mutex_);
                (prewarmMode ? currentTimings_.decoderSpecializationTime : currentTimings_.decoderLoadTime) = duration;
            }
            vantor::Logging::debug({"Loaded text decoder in " + twoDecimals(duration) + "s"});
        }

        if (WhisperMLModel* encoder = asModel(audioEncoder())) {
            vantor::Logging::debug({"Loading audio encoder"});
            const auto encoderStart = Clock::now();
            encoder->loadModel(encoderURL, compute.audioEncoderCompute, prewarmMode);
            const double duration = secondsSince(encoderStart);
            {
                std::lock_guard lock(mutex_);
                (prewarmMode ? currentTimings_.encoderSpecializationTime : currentTimings_.encoderLoadTime) = duration;
            }
            vantor::Logging::debug({"Loaded audio encoder in " + twoDecimals(duration) + "s"});
        }

        // Prewarming stops before the tokenizer. Its duration is kept so that the full load can
        // add it to the total.
        if (prewarmMode) {
            setModelState(vantor::ModelState::prewarmed);
            std::lock_guard lock(mutex_);
            currentTimings_.prewarmLoadTime = secondsSince(start);
            return;
        }

        // Must follow the decoder and encoder loads, whose sizes it reads. It sits inside the try
        // so that a tokenizer failure also drops the models.
        loadTokenizerIfNeeded();
    } catch (...) {
        // A load that failed part-way leaves nothing loaded and says so, so the next use loads again.
        dropLoadedModels();
        setModelState(vantor::ModelState::unloaded);
        throw;
    }
    setModelState(vantor::ModelState::loaded);
    double modelLoading = 0;
    {
        std::lock_guard lock(mutex_);
        // Counts an earlier prewarm: 4.0s of prewarming and a 1.5s load are reported as 5.5s.
        currentTimings_.modelLoading = secondsSince(start) + currentTimings_.prewarmLoadTime;
        modelLoading = currentTimings_.modelLoading;
    }
    vantor::Logging::info({"Loaded models for whisper size: " + toString(modelVariant()) + " in " + twoDecimals(modelLoading) + "s"});
}

// Also refreshes the decoder's multilingual flag, so it's worth calling even when the tokenizer is
// kept.
void Auralex::loadTokenizerIfNeeded() {
    const auto decoder = textDecoder();
    const auto encoder = audioEncoder();
    const std::optional<int64_t> logitsSize = decoder->logitsSize();
    const std::optional<int64_t> embedSize = encoder->embeddingDimension();
    // A converted model's encoder hands the decoder its stacked cross-attention keys and values,
    // so its output width says nothing about the size; the checkpoint's configuration does.
    const auto folder = modelFolder();
    const std::optional<ModelVariant> configured = folder ? whisperVariantFromConfig(*folder) : std::nullopt;
    // The multilingual flag follows the loaded decoder even when the tokenizer stays.
    if (configured) {
        decoder->setModelMultilingual(isMultilingual(*configured));
    } else if (logitsSize) {
        // Used only without a configuration. English-only Whisper models have 51864 logits, so
        // 51865 means multilingual. With neither source the flag stays as it was.
        decoder->setModelMultilingual(*logitsSize != 51864);
    }

    std::optional<std::pair<int64_t, int64_t>> loadedFor;
    bool held = false;
    {
        std::lock_guard lock(mutex_);
        held = tokenizer_ != nullptr;
        loadedFor = tokenizerDimensions_;
    }
    // A tokenizer set from outside stays; one loaded here stays while the models keep their sizes.
    const bool sizesChanged = loadedFor && logitsSize && embedSize && *loadedFor != std::make_pair(*logitsSize, *embedSize);
    if (held && !sizesChanged) {
        vantor::Logging::debug({"Tokenizer already exists on Auralex, skipping load"});
        return;
    }
    // Both sizes are required even when the configuration names the variant, because they're
    // stored below for the next comparison.
    if (!logitsSize || !embedSize) throw WhisperError(WhisperError::Kind::tokenizerUnavailable, "Tokenizer is unavailable");

    const ModelVariant variant = configured ? *configured : detectWhisperVariant(*logitsSize, *embedSize);
    setModelVariant(variant);
    vantor::Logging::debug({"Loading tokenizer for " + toString(variant)});
    const auto start = Clock::now();

    std::vector<fs::path> searchPaths;
    if (folder) {
        vantor::ModelRepositoryClient::Options options;
        // Makes the model folder the base of the client's local lookup, so a tokenizer stored with
        // the model can be found.
        options.downloadBase = *folder;
        searchPaths = {*folder, vantor::ModelRepositoryClient(options).localRepoLocation(whisperTokenizerName(variant))};
    }
    auto loaded = loadWhisperTokenizer(variant, tokenizerFolder(), searchPaths, useBackgroundDownloadSession());

    const double duration = secondsSince(start);
    {
        // The tokenizer and its dimensions change under one lock, so the check above can't see a
        // new tokenizer with old sizes.
        std::lock_guard lock(mutex_);
        currentTimings_.tokenizerLoadTime = duration;
        tokenizer_ = loaded;
        tokenizerDimensions_ = std::make_pair(*logitsSize, *embedSize);
    }
    decoder->setTokenizer(std::move(loaded));
    vantor::Logging::debug({"Loaded tokenizer in " + twoDecimals(duration) + "s"});
}

// The tokenizer survives, and reloading models of the same sizes skips that step.
void Auralex::unloadModels() {
    setModelState(vantor::ModelState::unloading);
    dropLoadedModels();
    setModelState(vantor::ModelState::unloaded);
    vantor::Logging::info({"Unloaded all models"});
}

// Stops capture and resets every timing, including the prewarm time that loadModels adds to its
// total. Loaded models and their state are untouched.
void Auralex::clearState() {
    if (auto processor = audioProcessor()) processor->stopLiveCapture();
    setCurrentTimings(TranscriptionTimings{});
}

// The logger is shared, so the callback isn't limited to this instance.
void Auralex::setLoggingCallback(vantor::Logging::Callback callback) {
    vantor::Logging::shared().setLoggingCallback(std::move(callback));
}

// The state is checked under the lock, so a second caller waits for the first load and then finds
// it done. A failed load leaves the state unloaded, and the next call tries again. loadModels
// takes mutex_ itself, which is why a separate mutex guards this.
void Auralex::ensureModelsLoaded() {
    std::lock_guard lock(loadMutex_);
    if (modelState() != vantor::ModelState::loaded) loadModels(false);
}

} // namespace auralex
