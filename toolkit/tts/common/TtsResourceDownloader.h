#pragma once

#include <filesystem>
#include <string>

namespace sonexa {

// Where the speech-synthesis engines keep their downloaded files.
// Thread rule: stateless; callable from any thread.
class TtsResourceDownloader {
public:
    // $HOME/.cache/sonexa, created with its missing parents when absent; a folder that cannot be
    // made throws the file system's error unchanged.
    static std::filesystem::path cacheDirectory();

    // Kokoro side files from "Tidewell/kokoro-82m-coreml" into <cache>/Models/kokoro; a file that is
    // present is used as it is. Transfer failures are TTSError::modelNotFound ("Failed to download " +
    // name + ": " + reason); folder and address errors pass unchanged.
    static std::filesystem::path downloadRepoFile(const std::string& fileName);
    // The bytes of "voices/<voice>.json"; a failed transfer is TTSError::modelNotFound
    // ("Voice embedding JSON unavailable for " + voice + ": " + reason).
    static std::string downloadVoiceEmbedding(const std::string& voice);
    // Makes sure <cache>/Models/kokoro/voices/<voice>.json exists, written atomically.
    static void ensureVoiceEmbedding(const std::string& voice);
    // Voice ids enter file and repository paths: only letters, digits, "_" and "-" are accepted;
    // others are refused with TTSError::modelNotFound before any file or network access.
    static bool isValidVoiceId(const std::string& voice);
    static void requireValidVoiceId(const std::string& voice);
};

} // namespace sonexa
