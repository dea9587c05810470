#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include "platform/ml/MLModel.h"
#include "toolkit/shared/text/AppLogger.h"
#include "toolkit/tts/common/TtsModels.h"

namespace sonexa {

// The two Kokoro models of one or more managers, loaded through TtsModels::download on first need,
// with each ready variant's input_ids length and, once, the width of "ref_s".
// Entries are only ever added. Thread rule: every operation holds the cache's lock (a load runs
// under it, so overlapping first loads happen once).
class KokoroModelCache {
public:
    using Variant = ModelNames::TTS::Variant;
    using Model = std::shared_ptr<platform::MLModel>;
    // Fetches and loads the variants; TtsModels::download over the cache's folder by default.
    using Downloader = std::function<TtsModels(const std::set<Variant>& variants)>;

    KokoroModelCache(std::optional<std::filesystem::path> directory, platform::MLComputeUnits computeUnits,
                     Downloader downloader = {});

    // No variants, or none given: both.
    void loadModelsIfNeeded(const std::optional<std::set<Variant>>& variants = std::nullopt);
    Model model(Variant variant);
    std::int64_t tokenLength(Variant variant);
    std::int64_t getReferenceDimension();
    void registerPreloadedModels(const std::map<Variant, Model>& models);

    std::set<Variant> readyVariants() const;

private:
    void loadModelsLocked(const std::optional<std::set<Variant>>& variants);
    Model fetchModelLocked(Variant variant);
    Model referenceModelLocked() const;

    mutable std::mutex mutex_;
    AppLogger logger_;
    std::map<Variant, Model> kokoroModels_;
    std::map<Variant, std::int64_t> tokenLengthCache_;
    std::map<Variant, Model> downloadedModels_;
    std::optional<std::int64_t> referenceDimension_;
    std::optional<std::filesystem::path> directory_;
    platform::MLComputeUnits computeUnits_;
    Downloader downloader_;
};

} // namespace sonexa
