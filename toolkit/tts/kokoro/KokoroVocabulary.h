#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <unordered_map>

#include "toolkit/shared/text/AppLogger.h"

namespace sonexa {

// The phoneme-symbol to token-id table of "vocab_index.json" ({"vocab": {symbol: id}}), loaded once
// per process from <cache>/Models/kokoro, downloading the file when it is missing; loaded again when
// the cache folder has changed since (the table is keyed by the file it came from).
// Ids outside the signed 32-bit range are dropped with a warning.
// Thread rule: every operation holds the instance's lock; the download runs under it too, so two
// first callers load once.
class KokoroVocabulary {
public:
    using Table = std::unordered_map<std::string, std::int32_t>;

    static KokoroVocabulary& shared();

    Table getVocabulary();
    void loadVocabulary();
    void downloadVocabulary(const std::filesystem::path& cacheFolder);
    bool isLoaded() const;
    Table vocabulary() const;

    // The table of a file's text and the words of its log line ("integer map" or "generic map").
    // Throws TTSError::processingFailed with the format or missing-key message.
    struct Parsed {
        Table table;
        std::string shape;
    };
    static Parsed parse(const std::string& text, const AppLogger& logger);

    KokoroVocabulary();

private:
    static std::filesystem::path currentFile();
    void loadLocked();

    mutable std::mutex mutex_;
    AppLogger logger_;
    Table vocabulary_;
    bool isLoaded_ = false;
    std::filesystem::path loadedFrom_;
};

} // namespace sonexa
