/*
 * Owns the installed model set and the steps that bring it in; the diarization run reads the same
 * set through a copy. A prepare request returns early when models are installed, and otherwise
 * loads, installs and prewarms, with one purge and second load if the first load fails. The mutex
 * guards just the optional holding the models and is held for a copy or a move, so slow work
 * happens outside it. Prewarming comes after installing and swallows standard exceptions, so it
 * cannot turn a good load into a failed one.
 */
#include "toolkit/diarization/offline/OfflineDiarizerManager.h"

#include <chrono>
#include <cstdio>

#include "platform/ml/MLMultiArray.h"
#include "toolkit/diarization/offline/OfflineEmbeddingExtractor.h"
#include "toolkit/diarization/offline/PLDATransform.h"
#include "toolkit/shared/ml/ZeroCopyFeatureProvider.h"

namespace fs = std::filesystem;

namespace sonexa {

OfflineDiarizerManager::OfflineDiarizerManager(OfflineDiarizerConfig config) : config_(std::move(config)) {}

std::optional<OfflineDiarizerModels> OfflineDiarizerManager::models() const {
    std::lock_guard lock(modelsMutex_);
    return models_;
}

void OfflineDiarizerManager::install(OfflineDiarizerModels models) {
    {
        // The inner scope releases the lock before logging.
        std::lock_guard lock(modelsMutex_);
        models_ = std::move(models);
    }
    logger_.info("Offline diarizer models initialized");
}

void OfflineDiarizerManager::initializeWithModels(OfflineDiarizerModels models) { install(std::move(models)); }

void OfflineDiarizerManager::prepareModels(const std::optional<fs::path>& directory, bool forcedReload) {
    // models() copies under the lock and releases it, so two threads that both find nothing
    // installed will both load; the later install replaces the earlier one.
    if (!forcedReload && models()) {
        logger_.debug("Offline diarizer models already prepared; skipping load");
        return;
    }
    const fs::path base = (directory ? *directory : OfflineDiarizerModels::defaultModelsDirectory()).lexically_normal();
    if (forcedReload) {
        // A failed purge is only logged, and the load then works with whatever is left in the
        // folder.
        try {
            purgeCachedRepository(base);
        } catch (const std::exception& error) {
            logger_.warning(std::string("Failed to purge diarizer cache during forced reload: ") + error.what());
        }
    }
    loadAndInstall(base);
}

void OfflineDiarizerManager::loadAndInstall(const fs::path& base) {
    try {
        // Installing happens only after a complete load, so a failure here leaves an earlier model
        // set in place.
        const OfflineDiarizerModels loaded = OfflineDiarizerModels::load(base);
        install(loaded);
        prewarm(loaded);
        logger_.info("Offline diarizer models loaded from " + base.string());
        return;
    } catch (const std::exception& error) {
        logger_.error(std::string("Initial offline diarizer model load failed: ") + error.what());
        logger_.info("Attempting fallback download and compilation");
    }
    try {
        purgeCachedRepository(base);
    } catch (const std::exception& error) {
        logger_.warning(std::string("Failed to remove cached diarizer repo before fallback: ") + error.what());
    }
    try {
        const OfflineDiarizerModels loaded = OfflineDiarizerModels::load(base);
        install(loaded);
        prewarm(loaded);
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, "%.2f", loaded.compilationDuration);
        logger_.info(std::string("Fallback download + compile completed in ") + seconds + "s at " + base.string());
    } catch (const std::exception& error) {
        logger_.error(std::string("Fallback offline diarizer model load failed: ") + error.what());
        // Rethrows the second load's own error with its type intact; the first one survives in the
        // log alone.
        throw;
    }
}

void OfflineDiarizerManager::purgeCachedRepository(const fs::path& baseFolder) {
    const fs::path folder = baseFolder / "speaker-diarization";
    // symlink_status does not follow links, so a dangling link also counts as present. remove_all
    // then deletes the link itself and not its target.
    if (fs::exists(fs::symlink_status(folder))) fs::remove_all(folder);
}

void OfflineDiarizerManager::prewarm(const OfflineDiarizerModels& models) const {
    using Clock = std::chrono::steady_clock;
    auto elapsed = [](Clock::time_point start) {
        char text[32];
        std::snprintf(text, sizeof text, "%.3f", std::chrono::duration<double>(Clock::now() - start).count());
        return std::string(text);
    };
    auto started = Clock::now();
    try {
        // Thrown so that a missing model ends in the same debug line as a failed prediction, and
        // the embedding prewarm below still runs.
        if (!models.segmentationModel) throw std::runtime_error("no segmentation model");
        prewarmSegmentation(*models.segmentationModel);
        logger_.debug("Segmentation model prewarmed in " + elapsed(started) + "s");
    } catch (const std::exception& error) {
        logger_.debug(std::string("Segmentation prewarm skipped: ") + error.what());
    }
    started = Clock::now();
    try {
        prewarmEmbedding(models);
        logger_.debug("Embedding stack prewarmed in " + elapsed(started) + "s");
    } catch (const std::exception& error) {
        logger_.debug(std::string("Embedding prewarm skipped: ") + error.what());
    }
}

void OfflineDiarizerManager::prewarmSegmentation(const platform::MLModel& segmentationModel) const {
    // The input has the shape of one full window of mono audio, batch and channel both 1; the
    // prediction's result is dropped.
    const std::int64_t window = config_.segmentation.samplesPerWindow();
    const auto input = std::make_shared<platform::MLMultiArray>(std::vector<std::int64_t>{1, 1, window},
                                                                platform::MLMultiArrayDataType::float32);
    ZeroCopyDiarizerFeatureProvider provider({{"audio", platform::MLFeatureValue(input)}});
    segmentationModel.prediction(provider);
}

void OfflineDiarizerManager::prewarmEmbedding(const OfflineDiarizerModels& models) const {
    if (!models.fbankModel || !models.embeddingModel || !models.pldaRhoModel)
        throw std::runtime_error("the embedding models are not all loaded");
    const PLDATransform transform(models.pldaRhoModel, models.pldaPsi);
    const OfflineEmbeddingExtractor extractor(models.fbankModel, models.embeddingModel, transform, config_);
    // The smallest segmentation that still drives the extractor: one chunk, one frame and one
    // speaker with weight 1, starting at 0 s.
    SegmentationOutput silence;
    silence.logProbs = {{{0.0f}}};
    silence.speakerWeights = {{{1.0f}}};
    silence.numChunks = 1;
    silence.numFrames = 1;
    silence.numSpeakers = 1;
    silence.chunkOffsets = {0.0};
    // The single frame spans the whole window, so a 10 s window gives a 10 s frame; the floor of
    // 0.001 keeps the duration above zero.
    silence.frameDuration = std::max(config_.segmentation.windowDurationSeconds, 0.001);
    extractor.extractEmbeddingsFromOutput(std::vector<float>(static_cast<std::size_t>(config_.segmentation.samplesPerWindow()), 0.0f),
                                          silence);
}

} // namespace sonexa
