#pragma once

#include "platform/ml/MLModelConfiguration.h"
#include "toolkit/shared/download/DownloadUtils.h"
#include "toolkit/shared/text/AppLogger.h"
#include "toolkit/tts/cosyvoice3/CosyVoice3PromptAssets.h"
#include "toolkit/tts/cosyvoice3/CosyVoice3Types.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace platform {
class MLMultiArray;
}

namespace sonexa {

class CosyVoice3ModelStore;
class CosyVoice3Synthesizer;
class CosyVoice3TextFrontend;

// The CosyVoice3 engine's entry: owns the model store, builds the synthesizer and (when its files are
// known) the text front end on initialisation, fetches prompt voices, and speaks text in a prompt
// voice or replays a front-end fixture. Experimental: synthesis is slow.
// Thread rule: internally locked; operations run one at a time.
class CosyVoice3TtsManager {
public:
    // Fixture synthesis only: no text front end.
    CosyVoice3TtsManager(std::filesystem::path directory, platform::MLComputeUnits computeUnits);
    CosyVoice3TtsManager(std::filesystem::path directory, std::filesystem::path tokenizerDirectory,
                         std::filesystem::path textEmbeddingsFile, std::filesystem::path specialTokensFile,
                         platform::MLComputeUnits computeUnits);
    ~CosyVoice3TtsManager();

    // Downloads the models, the front-end assets and, on request, the default voice, then builds a
    // manager over them. A failure creates none.
    static std::unique_ptr<CosyVoice3TtsManager> downloadAndCreate(
        const std::optional<std::filesystem::path>& baseDirectory, bool includeDefaultVoice,
        platform::MLComputeUnits computeUnits, const DownloadUtils::ProgressHandler& progress = {});

    CosyVoice3PromptAssets loadVoice(const std::string& id);
    const std::filesystem::path& directory() const;

    // Loads the models and the synthesizer, then the text front end; each part runs once.
    void initialize();

    CosyVoice3SynthesisResult synthesizeFixture(const std::filesystem::path& url, const CosyVoice3ParityOptions& options);
    CosyVoice3SynthesisResult synthesize(const std::string& text, const CosyVoice3PromptAssets& prompt,
                                         const CosyVoice3SynthesisOptions& options, bool skipNormalization = false);

    // "special_tokens.json": the top-level object or its "special_tokens" object, token text to id.
    // Entries that are no number, or whose id lies outside int32, are skipped (the latter with a warning).
    static std::map<std::string, std::int32_t> loadSpecialTokens(const std::filesystem::path& url, const AppLogger& logger);
    // The assembled array as a flat tPre x 896 row-major copy; another shape or type is invalidShape.
    static std::vector<float> checkLmInputEmbeds(const platform::MLMultiArray& array, int tPre);

private:
    AppLogger logger_;
    std::unique_ptr<CosyVoice3ModelStore> store_;
    std::optional<std::filesystem::path> tokenizerDirectory_;
    std::optional<std::filesystem::path> textEmbeddingsFile_;
    std::optional<std::filesystem::path> specialTokensFile_;
    std::shared_ptr<const CosyVoice3Synthesizer> synthesizer_;
    std::shared_ptr<const CosyVoice3TextFrontend> textFrontend_;
    std::mutex mutex_;
};

} // namespace sonexa
