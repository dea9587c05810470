/*
 * Finds the staged Kokoro models, the shared G2P files and single voice packs on disk, and fetches
 * what is absent. The two repository functions resolve a root folder, test a list of required
 * names below it and download when a name is missing, so a repeated call with a complete cache
 * needs no network. Voice packs take another path: the name is filtered first, and the result
 * serves as both the local file name and the remote one.
 */
#include "toolkit/tts/kokoro-ane/KokoroAneResourceDownloader.h"

#include "toolkit/shared/download/AssetDownloader.h"
#include "toolkit/shared/download/ModelNames.h"
#include "toolkit/shared/download/ModelRegistry.h"
#include "toolkit/shared/download/Repo.h"
#include "toolkit/tts/common/TtsResourceDownloader.h"
#include "toolkit/tts/common/UnicodeText.h"
#include "toolkit/tts/kokoro-ane/KokoroAneError.h"

namespace fs = std::filesystem;

namespace sonexa::KokoroAneResourceDownloader {

namespace {

const AppLogger& logger() {
    static const AppLogger instance("KokoroAneResourceDownloader");
    return instance;
}

fs::path rootOrDefault(const std::optional<fs::path>& modelsDirectory) {
    return modelsDirectory ? *modelsDirectory : defaultModelsDirectory();
}

// Tests existence alone, so a file and a folder both count and contents are not examined. An empty
// list of names gives true.
bool allPresent(const fs::path& folder, const ModelNames::NameSet& names) {
    for (const std::string& name : names)
        if (!fs::exists(folder / name)) return false;
    return true;
}

} // namespace

fs::path defaultModelsDirectory() { return TtsResourceDownloader::cacheDirectory() / "Models"; }

fs::path downloadModels(const std::optional<fs::path>& modelsDirectory, const DownloadUtils::ProgressHandler& progress) {
    const fs::path root = rootOrDefault(modelsDirectory);
    const fs::path repo = root / Repo(Repo::kokoroAne).folderName();
    if (allPresent(repo, ModelNames::KokoroAne::requiredFiles())) {
        logger().info("Found staged Kokoro models in cache at " + repo.string());
        return repo;
    }
    logger().info("Downloading staged Kokoro models from HuggingFace...");
    // Reached when even one required name is missing; the request is for the repository as a
    // whole, not for the missing names.
    DownloadUtils::downloadRepo(Repo::kokoroAne, root, std::nullopt, progress);
    return repo;
}

void downloadG2PAssets(const std::optional<fs::path>& modelsDirectory, const DownloadUtils::ProgressHandler& progress) {
    const fs::path root = rootOrDefault(modelsDirectory);
    if (allPresent(root / Repo(Repo::kokoro).folderName(), ModelNames::G2P::requiredModels())) return;
    logger().info("Downloading shared kokoro G2P assets from HuggingFace...");
    DownloadUtils::downloadRepo(Repo::kokoro, root, std::string("g2p-only"), progress);
}

// Works on whole characters but judges each by its first code point, so a letter keeps the
// combining marks that follow it. For example "af-heart/1" becomes "afheart1": the separators go,
// which also keeps a path out of the file name.
std::string filteredVoiceName(const std::string& voice) {
    std::string kept;
    for (const std::string& character : UnicodeText::characters(voice)) {
        std::size_t position = 0;
        const char32_t first = UnicodeText::nextCodePoint(character, position);
        if (character == "_" || UnicodeText::isAlphabetic(first) || UnicodeText::hasNumericType(first))
            kept += character;
    }
    return kept;
}

fs::path downloadVoicePack(const std::string& voice, const fs::path& folder) {
    const std::string name = filteredVoiceName(voice);
    // The message carries the name as given, since the filtered one is empty here.
    if (name.empty()) throw KokoroAneError::downloadFailed("Invalid voice name: " + voice);
    const fs::path local = folder / (name + ".bin");
    if (fs::exists(local)) return local;
    logger().info("Downloading voice pack '" + name + "' from HuggingFace...");
    const std::string url = ModelRegistry::resolveModel(Repo(Repo::kokoroAne).remotePath(), "ANE/" + name + ".bin");
    const std::string bytes =
        AssetDownloader::fetchData(url, name + " voice pack", DownloadUtils::sharedSession(), logger());
    AssetDownloader::writeData(bytes, local);
    // Integer division rounds the size down: a pack of 522240 bytes is logged as 510 KB.
    logger().info("Downloaded voice pack '" + name + "' (" + std::to_string(bytes.size() / 1024) + " KB)");
    return local;
}

} // namespace sonexa::KokoroAneResourceDownloader
