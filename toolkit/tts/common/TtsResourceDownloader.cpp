/*
 * Resolves the cache folder and fetches Kokoro files into it. Repository files and voice
 * embeddings share one folder, which is created on the way, and a file already there ends the work
 * before any transfer. Voice names are checked before they become part of a path or address.
 * Transfer errors are rewrapped with the name of the file or voice, while errors from creating
 * folders or writing an embedding pass through.
 */
#include "toolkit/tts/common/TtsResourceDownloader.h"

#include <cstdlib>

#include "toolkit/shared/download/AssetDownloader.h"
#include "toolkit/shared/download/DownloadUtils.h"
#include "toolkit/shared/download/ModelRegistry.h"
#include "toolkit/tts/common/TTSError.h"
#include "toolkit/tts/common/TtsConstants.h"

#include <pwd.h>
#include <unistd.h>

namespace sonexa {

namespace {
// An empty HOME counts as unset; otherwise the cache path would become relative to the working
// directory. The temporary folder is the last resort, when the account has no entry either.
std::filesystem::path homeDirectory() {
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    // Without HOME, the account database knows the home folder.
    if (const passwd* entry = ::getpwuid(::getuid()); entry && entry->pw_dir) return entry->pw_dir;
    return std::filesystem::temp_directory_path();
}

const AppLogger& downloaderLogger() {
    static const AppLogger logger("TtsResourceDownloader");
    return logger;
}

// Creates the folder on each call, so callers can write into the result at once;
// create_directories accepts a folder that exists.
std::filesystem::path kokoroFolder() {
    const auto folder = TtsResourceDownloader::cacheDirectory() / TtsConstants::modelsFolderName / "kokoro";
    std::filesystem::create_directories(folder);
    return folder;
}
} // namespace

std::filesystem::path TtsResourceDownloader::cacheDirectory() {
    const std::filesystem::path folder = homeDirectory() / ".cache" / "sonexa";
    if (!std::filesystem::exists(folder)) std::filesystem::create_directories(folder);
    return folder;
}

// Compares explicit ASCII ranges, so the answer does not depend on the locale and bytes of
// non-ASCII letters are refused. Without "/" and "." an id such as "../x" cannot name a file
// outside the voices folder.
bool TtsResourceDownloader::isValidVoiceId(const std::string& voice) {
    if (voice.empty()) return false;
    for (const char c : voice) {
        const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                             c == '-';
        if (!allowed) return false;
    }
    return true;
}

void TtsResourceDownloader::requireValidVoiceId(const std::string& voice) {
    if (!isValidVoiceId(voice)) throw TTSError::modelNotFound("Invalid voice identifier: " + voice);
}

std::filesystem::path TtsResourceDownloader::downloadRepoFile(const std::string& fileName) {
    const auto destination = kokoroFolder() / fileName;
    if (std::filesystem::exists(destination)) return destination;
    // Resolved outside the try block, so an address error is not reported as a failed download.
    const std::string address = ModelRegistry::resolveModel(TtsConstants::kokoroRepository, fileName);
    try {
        AssetDownloader::Descriptor descriptor;
        descriptor.description = fileName;
        descriptor.remoteURL = address;
        descriptor.destinationURL = destination;
        descriptor.skipIfExists = true;
        descriptor.transferMode = AssetDownloader::TransferMode::data(AssetDownloader::writeData);
        AssetDownloader::ensure(descriptor, DownloadUtils::sharedSession(), downloaderLogger());
    } catch (const std::exception& error) {
        throw TTSError::modelNotFound("Failed to download " + fileName + ": " + error.what());
    }
    return destination;
}

// Returns the bytes without storing them; ensureVoiceEmbedding does the storing.
std::string TtsResourceDownloader::downloadVoiceEmbedding(const std::string& voice) {
    requireValidVoiceId(voice);
    const std::string address =
        ModelRegistry::resolveModel(TtsConstants::kokoroRepository, "voices/" + voice + ".json");
    try {
        std::string bytes = AssetDownloader::fetchData(address, voice + " voice embedding JSON",
                                                       DownloadUtils::sharedSession(), downloaderLogger());
        downloaderLogger().info("Downloaded voice embedding JSON for " + voice);
        return bytes;
    } catch (const std::exception& error) {
        throw TTSError::modelNotFound("Voice embedding JSON unavailable for " + voice + ": " + error.what());
    }
}

void TtsResourceDownloader::ensureVoiceEmbedding(const std::string& voice) {
    // Checked here as well as in the download, so that a bad id does not even create the voices
    // folder.
    requireValidVoiceId(voice);
    const auto folder = kokoroFolder() / "voices";
    std::filesystem::create_directories(folder);
    const auto file = folder / (voice + ".json");
    if (std::filesystem::exists(file)) return;
    // The whole body is in memory before the file is written. A failed transfer thus leaves no
    // file behind that the existence check would accept on the next call.
    const std::string bytes = downloadVoiceEmbedding(voice);
    AssetDownloader::writeData(bytes, file);
    downloaderLogger().info("Voice embedding cached: " + voice);
}

} // namespace sonexa
