/*
 * Maps the parts of the PocketTTS repository to local paths and downloads those that are absent.
 * The language pack and the Mimi encoder are placed under one repository folder derived from the
 * optional base directory, while a voice goes into the constants_bin folder of a pack the caller
 * already has. Each download function looks on disk first and returns early on a hit.
 */
#include "toolkit/tts/pocket/PocketTtsResourceDownloader.h"

#include "toolkit/shared/download/AssetDownloader.h"
#include "toolkit/shared/download/ModelNames.h"
#include "toolkit/shared/download/ModelRegistry.h"
#include "toolkit/shared/text/AppLogger.h"
#include "toolkit/tts/common/TtsResourceDownloader.h"
#include "toolkit/tts/pocket/PocketTTSError.h"
#include "toolkit/tts/pocket/PocketTtsConstants.h"
#include "toolkit/tts/pocket/PocketTtsConstantsLoader.h"

namespace sonexa::PocketTtsResourceDownloader {

namespace {

namespace fs = std::filesystem;

const AppLogger& logger() {
    static const AppLogger instance("PocketTtsResourceDownloader");
    return instance;
}

// The pack counts as cached when these five entries exist. The four model names must match those
// PocketTtsModelStore loads, and constants_bin is also where downloadVoice looks for voice files.
const char* requiredNames[] = {"cond_step.mlmodelc", "flowlm_step.mlmodelc", "flow_decoder.mlmodelc",
                               "mimi_decoder.mlmodelc", "constants_bin"};

} // namespace

fs::path baseDirectory(const std::optional<fs::path>& directory) {
    return directory ? *directory : TtsResourceDownloader::cacheDirectory();
}

fs::path repositoryDirectory(const std::optional<fs::path>& directory) {
    return baseDirectory(directory) / PocketTtsConstants::modelsDirectoryName / "pocket-tts";
}

fs::path downloadLanguagePack(PocketTtsLanguage language, const std::optional<fs::path>& directory,
                              const DownloadUtils::ProgressHandler& progress) {
    const auto repository = repositoryDirectory(directory);
    const auto folder = PocketTtsLanguages::repositoryFolder(language);
    const auto languageFolder = repository / folder;
    const auto raw = PocketTtsLanguages::rawValue(language);
    bool complete = true;
    // One missing entry makes the whole pack incomplete, and the && then skips the remaining
    // lookups: without flowlm_step.mlmodelc, the last three names are not checked.
    for (const auto* name : requiredNames) complete = complete && fs::exists(languageFolder / name);
    if (complete) {
        logger().info("PocketTTS " + raw + " models found in cache");
        return languageFolder;
    }
    logger().info("Downloading PocketTTS " + raw + " language pack from HuggingFace (" + folder + ")...");
    // The target is the repository root, not languageFolder, because `folder` is already given as
    // the path inside the repository. The path returned below relies on the pack landing in
    // repository / folder.
    DownloadUtils::downloadRepoSubdirectory(Repo::pocketTts, folder, repository, progress);
    return languageFolder;
}

fs::path downloadMimiEncoder(const std::optional<fs::path>& directory) {
    const auto repository = repositoryDirectory(directory);
    const auto encoder = repository / "mimi_encoder.mlmodelc";
    if (fs::exists(encoder)) {
        logger().info("Mimi encoder found in cache");
        return encoder;
    }
    fs::create_directories(repository);
    logger().info("Downloading Mimi encoder for voice cloning...");
    DownloadUtils::downloadRepoSubdirectory(Repo::pocketTts, "mimi_encoder.mlmodelc", repository);
    // Checked again after the download, so the caller gets a clear downloadFailed here and not a
    // model loading error later.
    if (!fs::exists(encoder)) throw PocketTTSError::downloadFailed("Failed to download Mimi encoder model");
    return encoder;
}

// The cleaned name forms both the local file name and the remote path, so a voice fetched once is
// found on disk by the next call. loadVoice receives the name as passed.
PocketTtsVoiceData downloadVoice(const std::string& voice, const fs::path& languageFolder, PocketTtsLanguage language) {
    const auto clean = PocketTtsConstantsLoader::cleanVoiceName(voice);
    // Without this test an empty cleaned name would lead to a file called just ".safetensors".
    if (clean.empty()) throw PocketTTSError::processingFailed("Invalid voice name: " + voice);
    const auto file = languageFolder / "constants_bin" / (clean + ".safetensors");
    if (fs::exists(file)) return PocketTtsConstantsLoader::loadVoice(voice, languageFolder);
    const auto raw = PocketTtsLanguages::rawValue(language);
    const auto url = ModelRegistry::resolveModel("Tidewell/pocket-tts-coreml",
                                                 "v2/" + raw + "/constants_bin/" + clean + ".safetensors");
    logger().info("Downloading voice '" + clean + "' for " + raw + " from HuggingFace (" + clean + ".safetensors)...");
    const auto bytes = AssetDownloader::fetchData(url, clean + " voice prompt (" + raw + ")", DownloadUtils::sharedSession(),
                                                  logger());
    // The file has to be written before loadVoice below, which is given the folder and not the
    // bytes.
    AssetDownloader::writeData(bytes, file);
    // Integer division rounds down: 2047 bytes are logged as 1 KB.
    logger().info("Downloaded voice '" + clean + "' (" + std::to_string(bytes.size() / 1024) + " KB)");
    return PocketTtsConstantsLoader::loadVoice(voice, languageFolder);
}

} // namespace sonexa::PocketTtsResourceDownloader
