/*
 * Keeps loaded Kokoro models by variant and hands out a model, its token length or the reference
 * style width, loading on first need. The public methods take the mutex and then call the Locked
 * helpers, which expect it to be held already. A load moves a variant through two maps: the
 * downloader's result lands in downloadedModels_, and promotion to kokoroModels_ makes it ready
 * and records its token length. Preloaded models go straight into both maps and so spare a
 * download.
 */
#include "toolkit/tts/kokoro/KokoroModelCache.h"

#include <algorithm>
#include <string>
#include <vector>

#include "toolkit/tts/common/KokoroModelShapes.h"
#include "toolkit/tts/common/TTSError.h"

namespace sonexa {

KokoroModelCache::KokoroModelCache(std::optional<std::filesystem::path> directory,
                                   platform::MLComputeUnits computeUnits, Downloader downloader)
    : logger_("com.sonexa.tts", "KokoroModelCache"),
      directory_(std::move(directory)),
      computeUnits_(computeUnits),
      downloader_(std::move(downloader)) {
    // The default downloader captures copies of the folder and compute units instead of this, so
    // the callable holds no pointer into the cache.
    if (!downloader_) {
        downloader_ = [directory = directory_, units = computeUnits_](const std::set<Variant>& variants) {
            return TtsModels::download(variants, directory, units);
        };
    }
}

KokoroModelCache::Model KokoroModelCache::referenceModelLocked() const {
    // Prefers the fifteen-second model, then the first ready variant in map order; null means
    // nothing is ready yet, so callers must test the result.
    if (auto found = kokoroModels_.find(Variant::fifteenSecond); found != kokoroModels_.end()) return found->second;
    return kokoroModels_.empty() ? nullptr : kokoroModels_.begin()->second;
}

void KokoroModelCache::loadModelsLocked(const std::optional<std::set<Variant>>& variants) {
    std::set<Variant> requested = variants && !variants->empty()
                                      ? *variants
                                      : std::set<Variant>{Variant::fiveSecond, Variant::fifteenSecond};
    std::set<Variant> missing;
    for (const Variant v : requested)
        if (!kokoroModels_.count(v)) missing.insert(v);
    if (missing.empty()) return;
    // A missing variant may already be downloaded: if a request for one variant brought back both,
    // the other waits in downloadedModels_ and is promoted later without a second fetch.
    std::set<Variant> toFetch;
    for (const Variant v : missing)
        if (!downloadedModels_.count(v)) toFetch.insert(v);
    if (!toFetch.empty()) {
        const TtsModels fetched = downloader_(toFetch);
        for (const auto& [variant, model] : fetched.kokoroModels) downloadedModels_[variant] = model;
    }
    // Every delivered variant becomes ready before an undelivered one is reported.
    std::optional<Variant> undelivered;
    for (const Variant v : missing) {
        const auto found = downloadedModels_.find(v);
        if (found == downloadedModels_.end()) {
            // Only the first undelivered variant, in set order, is kept for the error; the loop
            // goes on so that the others still become ready.
            if (!undelivered) undelivered = v;
            continue;
        }
        kokoroModels_[v] = found->second;
        tokenLengthCache_[v] = inputIdsLength(*found->second);
        logger_.info(std::string("Loaded Kokoro ") + TtsModels::label(v) + " model from cache");
    }
    // Nothing is stored for the undelivered variant, so the next request for it calls the
    // downloader again.
    if (undelivered) throw TTSError::modelNotFound(ModelNames::TTS::fileName(*undelivered));
    if (!referenceDimension_)
        if (const Model reference = referenceModelLocked()) referenceDimension_ = refStyleDimension(*reference);
    std::vector<std::string> names;
    for (const auto& [variant, model] : kokoroModels_) names.push_back(TtsModels::label(variant));
    std::sort(names.begin(), names.end());
    std::string list;
    for (std::size_t i = 0; i < names.size(); ++i) list += (i ? ", " : "") + names[i];
    logger_.info("Kokoro models ready: [" + list + "]");
}

void KokoroModelCache::loadModelsIfNeeded(const std::optional<std::set<Variant>>& variants) {
    std::lock_guard lock(mutex_);
    loadModelsLocked(variants);
}

// Serves callers that already hold the mutex; std::mutex is not recursive, so calling model() from
// tokenLength() would lock it twice.
KokoroModelCache::Model KokoroModelCache::fetchModelLocked(Variant variant) {
    if (auto found = kokoroModels_.find(variant); found != kokoroModels_.end()) return found->second;
    loadModelsLocked(std::set<Variant>{variant});
    if (auto found = kokoroModels_.find(variant); found != kokoroModels_.end()) return found->second;
    throw TTSError::modelNotFound(ModelNames::TTS::fileName(variant));
}

KokoroModelCache::Model KokoroModelCache::model(Variant variant) {
    std::lock_guard lock(mutex_);
    return fetchModelLocked(variant);
}

std::int64_t KokoroModelCache::tokenLength(Variant variant) {
    std::lock_guard lock(mutex_);
    if (auto found = tokenLengthCache_.find(variant); found != tokenLengthCache_.end()) return found->second;
    const std::int64_t length = inputIdsLength(*fetchModelLocked(variant));
    tokenLengthCache_[variant] = length;
    return length;
}

std::int64_t KokoroModelCache::getReferenceDimension() {
    std::lock_guard lock(mutex_);
    if (referenceDimension_) return *referenceDimension_;
    // Any ready model will do for the width; the fifteen-second one is loaded only when there is
    // none.
    Model reference = referenceModelLocked();
    if (!reference) {
        loadModelsLocked(std::set<Variant>{Variant::fifteenSecond});
        reference = referenceModelLocked();
    }
    if (!reference) throw TTSError::modelNotFound("Kokoro reference embedding model not available");
    referenceDimension_ = refStyleDimension(*reference);
    return *referenceDimension_;
}

void KokoroModelCache::registerPreloadedModels(const std::map<Variant, Model>& models) {
    std::lock_guard lock(mutex_);
    for (const auto& [variant, model] : models) {
        // Null entries are skipped, while a non-null model replaces one already held for that
        // variant, together with its token length.
        if (!model) continue;
        downloadedModels_[variant] = model;
        kokoroModels_[variant] = model;
        tokenLengthCache_[variant] = inputIdsLength(*model);
    }
    // A width that is already known is kept, even when the models given here replace earlier ones.
    if (!referenceDimension_) {
        Model reference;
        if (auto found = models.find(Variant::fifteenSecond); found != models.end()) reference = found->second;
        if (!reference) reference = referenceModelLocked();
        if (reference) referenceDimension_ = refStyleDimension(*reference);
    }
}

std::set<KokoroModelCache::Variant> KokoroModelCache::readyVariants() const {
    std::lock_guard lock(mutex_);
    std::set<Variant> ready;
    for (const auto& [variant, model] : kokoroModels_) ready.insert(variant);
    return ready;
}

} // namespace sonexa
