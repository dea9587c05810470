#include "toolkit/tts/kokoro/LexiconAssetManager.h"

#include "toolkit/tts/common/TtsResourceDownloader.h"

namespace sonexa {

LexiconAssetManager::LexiconAssetManager() : logger_("com.sonexa.tts", "LexiconAssetManager") {}

void LexiconAssetManager::ensureCoreAssets() {
    std::lock_guard lock(mutex_);
    try {
        TtsResourceDownloader::downloadRepoFile("us_lexicon_cache.json");
    } catch (const std::exception& error) {
        // A missing lexicon is reported when it is loaded.
        logger_.warning(std::string("Failed to download lexicon cache: ") + error.what());
    }
}

} // namespace sonexa
