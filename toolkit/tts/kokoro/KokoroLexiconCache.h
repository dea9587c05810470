#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <unordered_set>

#include "toolkit/tts/kokoro/KokoroAudioAssembly.h"
#include "toolkit/tts/kokoro/KokoroChunker.h"

namespace sonexa::KokoroSynthesizer {

// The pronunciation lexicon "us_lexicon_cache.json" ({"lower": {word: [tokens]}, "caseSensitive": ...}),
// each word's tokens kept only where the vocabulary knows them. One instance per process.
// Thread rule: every operation holds the cache's lock; the maps are handed out as copies.
class LexiconCache {
public:
    using PhonemeMap = KokoroChunker::PhonemeMap;

    // Loads unless loaded from this folder's file with a non-empty case-sensitive map (a lexicon of
    // another folder is replaced); a file that gives no lexicon throws
    // TTSError::processingFailed("Missing lexicon cache (expected us_lexicon_cache.json)").
    void ensureLoaded(const std::filesystem::path& kokoroFolder, const std::unordered_set<std::string>& allowed);
    bool loadCache(const std::filesystem::path& file, const std::unordered_set<std::string>& allowed);
    LexiconFootprint estimatedFootprint() const;

    PhonemeMap wordToPhonemes() const;
    PhonemeMap caseSensitiveWordToPhonemes() const;
    bool containsLowercase(const std::string& word) const;
    bool isLoaded() const;

private:
    bool loadCacheLocked(const std::filesystem::path& file, const std::unordered_set<std::string>& allowed);

    mutable std::mutex mutex_;
    PhonemeMap wordToPhonemes_;
    PhonemeMap caseSensitiveWordToPhonemes_;
    bool isLoaded_ = false;
    std::filesystem::path loadedFrom_;
};

LexiconCache& lexiconCache();

// Vocabulary and lexicon of <cache>/Models/kokoro into the shared instances.
void loadLexicon();

} // namespace sonexa::KokoroSynthesizer
