#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include "platform/ml/MLModel.h"
#include "platform/ml/MLModelConfiguration.h"
#include "toolkit/shared/text/AppLogger.h"
#include "toolkit/tts/magpie/MagpieConstantsBundle.h"
#include "toolkit/tts/magpie/MagpieTypes.h"

// Owns what the Magpie synthesizer loads from disk: text encoder, decoder step, codec and the optional
// prefill model, the constants bundle and the local-transformer weights. Accessors throw
// notInitialized while their part is absent.
// Thread rule: one mutex guards the fields; loading holds it, so a second load waits for the first.
namespace sonexa {

class MagpieModelStore {
public:
    MagpieModelStore(std::optional<std::filesystem::path> directory, platform::MLComputeUnits computeUnits,
                     std::set<MagpieLanguage> preferredLanguages);

    void loadIfNeeded();
    std::shared_ptr<platform::MLModel> textEncoder() const;
    std::shared_ptr<platform::MLModel> decoderStep() const;
    std::shared_ptr<platform::MLModel> nanocodecDecoder() const;
    std::shared_ptr<platform::MLModel> decoderPrefill() const;
    bool hasDecoderPrefill() const;
    // Shared, immutable: the bundle and weights are large, and nobody changes them after loading.
    std::shared_ptr<const MagpieConstantsBundle> constants() const;
    std::shared_ptr<const MagpieLocalTransformerWeights> localTransformerWeights() const;
    std::filesystem::path repositoryDirectory() const;
    std::optional<std::filesystem::path> repositoryDirectoryIfKnown() const;
    void unload();

    std::shared_ptr<platform::MLModel> loadModel(const std::filesystem::path& folder, const std::string& name,
                                                 const platform::MLModelConfiguration& configuration, bool required);

private:
    AppLogger logger_{"MagpieModelStore"};
    mutable std::recursive_mutex mutex_;
    std::shared_ptr<platform::MLModel> textEncoderModel_, decoderPrefillModel_, decoderStepModel_,
        nanocodecDecoderModel_;
    std::shared_ptr<const MagpieConstantsBundle> constantsBundle_;
    std::shared_ptr<const MagpieLocalTransformerWeights> localTransformerWeights_;
    std::optional<std::filesystem::path> repoDirectory_;
    const std::optional<std::filesystem::path> directory_;
    const platform::MLComputeUnits computeUnits_;
    const std::set<MagpieLanguage> preferredLanguages_;
};

} // namespace sonexa
