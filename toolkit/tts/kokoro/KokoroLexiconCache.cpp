/*
 * Holds the pronunciation lexicon read from a JSON file: one map under "lower" and one under
 * "caseSensitive", both reduced to tokens the vocabulary knows. loadLexicon builds the allowed
 * token set and calls ensureLoaded on the shared cache, which reads the file only when needed.
 * Readers get copies or counts. The public methods take mutex_, while loadCacheLocked relies on
 * its caller holding it.
 */
#include "toolkit/tts/kokoro/KokoroLexiconCache.h"

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "toolkit/tts/common/TTSError.h"
#include "toolkit/tts/common/TtsResourceDownloader.h"
#include "toolkit/tts/kokoro/KokoroSynthesizerLogger.h"
#include "toolkit/tts/kokoro/KokoroVocabulary.h"

namespace sonexa::KokoroSynthesizer {

namespace {

// Counts without decoding: continuation bytes are skipped, and a lead byte from 0xF0 up starts a
// four-byte character, which needs two UTF-16 units. "é" is two bytes but counts 1. The text must
// be valid UTF-8.
std::size_t utf16Length(const std::string& text) {
    std::size_t units = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if ((byte & 0xC0) == 0x80) continue;
        units += byte >= 0xF0 ? 2 : 1;
    }
    return units;
}

// A word whose tokens are all filtered out stays in the map with an empty list. A token that is
// not a string throws, which loadCacheLocked catches as a failed load.
LexiconCache::PhonemeMap decodeMap(const nlohmann::json& value, const std::unordered_set<std::string>& allowed) {
    LexiconCache::PhonemeMap map;
    map.reserve(value.size());
    for (const auto& item : value.items()) {
        std::vector<std::string> tokens;
        for (const auto& token : item.value()) {
            const auto text = token.get<std::string>();
            if (allowed.count(text)) tokens.push_back(text);
        }
        map.emplace(item.key(), std::move(tokens));
    }
    return map;
}

} // namespace

// The lock is held through the load, so threads arriving together wait for one read instead of
// each starting their own.
void LexiconCache::ensureLoaded(const std::filesystem::path& kokoroFolder,
                                const std::unordered_set<std::string>& allowed) {
    std::lock_guard lock(mutex_);
    const std::filesystem::path file = kokoroFolder / "us_lexicon_cache.json";
    // Another path or an empty case-sensitive map forces a new read. A different allowed set does
    // not, since that set is applied only while reading.
    if (isLoaded_ && !caseSensitiveWordToPhonemes_.empty() && loadedFrom_ == file) return;
    if (!loadCacheLocked(file, allowed))
        throw TTSError::processingFailed("Missing lexicon cache (expected us_lexicon_cache.json)");
}

bool LexiconCache::loadCache(const std::filesystem::path& file, const std::unordered_set<std::string>& allowed) {
    std::lock_guard lock(mutex_);
    return loadCacheLocked(file, allowed);
}

bool LexiconCache::loadCacheLocked(const std::filesystem::path& file, const std::unordered_set<std::string>& allowed) {
    if (!std::filesystem::exists(file)) {
        // No other file's lexicon answers for this one.
        wordToPhonemes_.clear();
        caseSensitiveWordToPhonemes_.clear();
        isLoaded_ = false;
        loadedFrom_.clear();
        return false;
    }
    try {
        std::ifstream in(file, std::ios::binary);
        if (!in) throw std::runtime_error("The file “" + file.filename().string() + "” couldn’t be opened.");
        std::ostringstream buffer;
        buffer << in.rdbuf();
        const auto document = nlohmann::json::parse(buffer.str());
        if (!document.is_object()) throw std::runtime_error("The data isn’t in the correct format.");
        for (const char* key : {"lower", "caseSensitive"})
            if (!document.contains(key) || !document.at(key).is_object())
                throw std::runtime_error(std::string("No value associated with key \"") + key + "\".");
        // Both maps are decoded into locals first, so an error in the second cannot leave the
        // cache with halves of two lexicons.
        auto lower = decodeMap(document.at("lower"), allowed);
        auto caseSensitive = decodeMap(document.at("caseSensitive"), allowed);
        if (lower.empty()) return false;
        wordToPhonemes_ = std::move(lower);
        caseSensitiveWordToPhonemes_ = std::move(caseSensitive);
        isLoaded_ = true;
        loadedFrom_ = file;
        logger().info("Loaded lexicon cache: " + std::to_string(wordToPhonemes_.size()) + " entries");
        return true;
    } catch (const std::exception& error) {
        // Any read, parse or format error ends here as a warning and an empty cache; the caller
        // sees only false.
        logger().warning(std::string("Failed to load lexicon cache: ") + error.what());
        wordToPhonemes_.clear();
        caseSensitiveWordToPhonemes_.clear();
        isLoaded_ = false;
        loadedFrom_.clear();
        return false;
    }
}

// Both maps are counted under one lock, so the figures belong to the same load. A word in both
// maps counts twice. The entry "hi" with the tokens "h" and "i" adds 1 entry, 2 tokens and 4
// UTF-16 units.
LexiconFootprint LexiconCache::estimatedFootprint() const {
    std::lock_guard lock(mutex_);
    LexiconFootprint footprint;
    for (const auto* map : {&wordToPhonemes_, &caseSensitiveWordToPhonemes_})
        for (const auto& [word, tokens] : *map) {
            ++footprint.entryCount;
            footprint.utf16Count += static_cast<std::int64_t>(utf16Length(word));
            footprint.tokenCount += static_cast<std::int64_t>(tokens.size());
            for (const auto& token : tokens) footprint.utf16Count += static_cast<std::int64_t>(utf16Length(token));
        }
    return footprint;
}

// Copies the whole map under the lock, so a later reload cannot change what the caller holds. The
// copy is costly for a large lexicon, so take it once rather than per word.
LexiconCache::PhonemeMap LexiconCache::wordToPhonemes() const {
    std::lock_guard lock(mutex_);
    return wordToPhonemes_;
}

LexiconCache::PhonemeMap LexiconCache::caseSensitiveWordToPhonemes() const {
    std::lock_guard lock(mutex_);
    return caseSensitiveWordToPhonemes_;
}

// Looks the word up exactly as given; the caller must lowercase it first.
bool LexiconCache::containsLowercase(const std::string& word) const {
    std::lock_guard lock(mutex_);
    return wordToPhonemes_.count(word) > 0;
}

bool LexiconCache::isLoaded() const {
    std::lock_guard lock(mutex_);
    return isLoaded_;
}

// Made on first use and shared by the whole process.
LexiconCache& lexiconCache() {
    static LexiconCache cache;
    return cache;
}

// The vocabulary's symbols, not their ids, form the allowed set. It is built on each call, even
// when the cache is already loaded. ensureLoaded's error reaches the caller when no lexicon can be
// read.
void loadLexicon() {
    const auto folder = TtsResourceDownloader::cacheDirectory() / "Models" / "kokoro";
    const auto table = KokoroVocabulary::shared().getVocabulary();
    std::unordered_set<std::string> allowed;
    allowed.reserve(table.size());
    for (const auto& [symbol, id] : table) allowed.insert(symbol);
    lexiconCache().ensureLoaded(folder, allowed);
}

} // namespace sonexa::KokoroSynthesizer
