#pragma once

#include <mutex>

#include "toolkit/shared/text/AppLogger.h"

namespace sonexa {

// Makes sure the pronunciation lexicon file "us_lexicon_cache.json" is in <cache>/Models/kokoro.
// Thread rule: calls run one at a time.
class LexiconAssetManager {
public:
    LexiconAssetManager();
    // Downloads the lexicon when missing; a failure is only logged as a warning.
    void ensureCoreAssets();

private:
    std::mutex mutex_;
    AppLogger logger_;
};

} // namespace sonexa
