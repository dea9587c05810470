/*
 * Locates the StyleTTS2 bundle on disk and fetches it when a required file is absent.
 * downloadBundle resolves the folder, runs the existence check over the required files and returns
 * at once if none is missing. Otherwise it downloads and runs the same check again, so a path is
 * returned only after that check has passed.
 */
#include "toolkit/tts/styletts2/StyleTTS2ResourceDownloader.h"

#include "toolkit/shared/download/ModelNames.h"
#include "toolkit/shared/text/AppLogger.h"
#include "toolkit/tts/common/TtsResourceDownloader.h"
#include "toolkit/tts/styletts2/StyleTTS2Constants.h"
#include "toolkit/tts/styletts2/StyleTTS2Error.h"

namespace sonexa::StyleTTS2ResourceDownloader {

namespace fs = std::filesystem;

namespace {

const AppLogger& logger() {
    static const AppLogger instance("StyleTTS2ResourceDownloader");
    return instance;
}

// Stops at the first absent path, given relative to the bundle. The error_code overload returns
// false when the lookup itself fails, so an unreadable path counts as missing instead of throwing.
std::optional<std::string> firstMissing(const fs::path& bundle) {
    for (const auto& path : ModelNames::StyleTTS2::requiredModels()) {
        std::error_code ec;
        if (!fs::exists(bundle / path, ec)) return std::string(path);
    }
    return std::nullopt;
}

} // namespace

fs::path bundleDirectory(const std::optional<fs::path>& directory) {
    const fs::path base = directory ? *directory : TtsResourceDownloader::cacheDirectory();
    return base / StyleTTS2Constants::modelsSubdirectory / "styletts2";
}

fs::path downloadBundle(const std::optional<fs::path>& directory, const DownloadUtils::ProgressHandler& progress) {
    const fs::path bundle = bundleDirectory(directory);
    if (!firstMissing(bundle)) {
        logger().info("StyleTTS2 models found in cache");
        return bundle;
    }
    const fs::path models = bundle.parent_path();
    fs::create_directories(models);
    logger().info("Downloading StyleTTS2 bundle from HuggingFace...");
    try {
        DownloadUtils::downloadRepo(Repo::styleTts2, models, std::nullopt, progress);
    } catch (const DownloadUtils::HuggingFaceDownloadError& error) {
        // The repository step ends with its own check of the same required files; a file it still
        // finds missing is reported below in this engine's words, every other failure as it is.
        if (error.kind() != DownloadUtils::HuggingFaceDownloadError::Kind::modelNotFound ||
            !ModelNames::StyleTTS2::requiredModels().count(error.path()))
            throw;
    }
    // Reached after a normal download and after the swallowed modelNotFound alike, so both report
    // a missing file with the same error.
    if (const auto missing = firstMissing(bundle))
        throw StyleTTS2Error::downloadFailed("Missing required asset after download: " + *missing);
    return bundle;
}

} // namespace sonexa::StyleTTS2ResourceDownloader
