/*
 * Produces the segmentation and embedding model pair along two routes. The fetching route turns
 * the requested directory into a repository folder, hands that folder's parent to
 * DownloadUtils::loadModels and picks the two models out of the returned map by file name;
 * download and prepare both end there. The other route, load, opens two given paths directly. Both
 * fall back to defaultConfiguration when no configuration is passed, and both time themselves with
 * a steady clock.
 */
#include "toolkit/diarization/DiarizerModels.h"

#include <chrono>
#include <cstdlib>
#include <vector>

#include "toolkit/shared/text/AppLogger.h"
#include "toolkit/shared/ml/DiarizerError.h"
#include "toolkit/shared/ml/MLModelConfigurationUtils.h"
#include "toolkit/shared/download/ModelNames.h"
#include "platform/foundation/Elapsed.h"

namespace sonexa {

namespace {

using platform::secondsSince;

} // namespace

const std::set<std::string>& DiarizerModels::requiredModels() {
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid; the language makes this first initialisation safe across threads.
    static const std::set<std::string> names = ModelNames::Diarizer::requiredModels();
    return names;
}

std::filesystem::path DiarizerModels::defaultModelsDirectory() {
    return MLModelConfigurationUtils::defaultModelsDirectory(Repo(Repo::diarizer));
}

platform::MLModelConfiguration DiarizerModels::defaultConfiguration() {
    platform::MLModelConfiguration configuration;
    configuration.allowLowPrecisionAccumulationOnGPU = true;
    // The presence of the variable decides, not its value: CI=0 or CI=false also leaves the GPU
    // out.
    configuration.computeUnits =
        std::getenv("CI") ? platform::MLComputeUnits::cpuAndNeuralEngine : platform::MLComputeUnits::all;
    return configuration;
}

std::filesystem::path DiarizerModels::repositoryFolder(const std::optional<std::filesystem::path>& directory) {
    if (!directory) return defaultModelsDirectory();
    std::filesystem::path folder = directory->lexically_normal();
    // A trailing separator survives lexically_normal and leaves filename() empty, so
    // "models/speaker-diarization/" would miss the name comparison below and gain a second folder
    // of the same name inside it. Taking the parent path drops just the separator. The root "/" is
    // its own parent and comes through unchanged.
    if (!folder.has_filename() && folder.has_parent_path()) folder = folder.parent_path();
    // The loader keeps a repository in <root>/<folder name>. Handing it the parent of any given
    // folder would put the models next to that folder rather than into it.
    if (folder.filename() == Repo(Repo::diarizer).folderName()) return folder;
    return folder / Repo(Repo::diarizer).folderName();
}

DiarizerModels DiarizerModels::downloadIfNeeded(const std::optional<std::filesystem::path>& directory,
                                                const std::optional<platform::MLModelConfiguration>& configuration,
                                                const DownloadUtils::ProgressHandler& progress) {
    const AppLogger logger("DiarizerModels");
    logger.info("Checking for diarizer models...");
    const auto start = std::chrono::steady_clock::now();
    const std::filesystem::path folder = repositoryFolder(directory);
    const platform::MLModelConfiguration settings = configuration.value_or(defaultConfiguration());
    const std::vector<std::string> names(requiredModels().begin(), requiredModels().end());
    // The loader appends the folder name itself, so it gets the parent: a request for "/m"
    // resolves to "/m/speaker-diarization" and "/m" is passed as the root.
    auto models = DownloadUtils::loadModels(Repo::diarizer, names, folder.parent_path(), settings.computeUnits,
                                            std::nullopt, progress);
    DiarizerModels result;
    const auto segmentation = models.find(ModelNames::Diarizer::segmentationFile);
    // A name absent from the map and a name mapped to a null pointer are treated alike, so a
    // result returned from here holds two non-null models.
    if (segmentation == models.end() || !segmentation->second)
        throw DiarizerError(DiarizerError::Kind::modelDownloadFailed);
    const auto embedding = models.find(ModelNames::Diarizer::embeddingFile);
    if (embedding == models.end() || !embedding->second) throw DiarizerError(DiarizerError::Kind::modelDownloadFailed);
    result.segmentationModel = segmentation->second;
    result.embeddingModel = embedding->second;
    result.compilationDuration = secondsSince(start);
    return result;
}

DiarizerModels DiarizerModels::download(const std::optional<std::filesystem::path>& directory,
                                        const std::optional<platform::MLModelConfiguration>& configuration,
                                        const DownloadUtils::ProgressHandler& progress) {
    // Filling in the default here leads to the same folder as passing no directory, because the
    // default already ends in the repository's folder name and repositoryFolder returns such a
    // path as it is.
    return downloadIfNeeded(directory.value_or(defaultModelsDirectory()), configuration, progress);
}

DiarizerModels DiarizerModels::prepare(const std::optional<std::filesystem::path>& directory,
                                       const std::optional<platform::MLModelConfiguration>& configuration,
                                       const DownloadUtils::ProgressHandler& progress) {
    return downloadIfNeeded(directory, configuration, progress);
}

DiarizerModels DiarizerModels::load(const std::filesystem::path& segmentationURL,
                                    const std::filesystem::path& embeddingURL,
                                    const std::optional<platform::MLModelConfiguration>& configuration) {
    const AppLogger logger("DiarizerModels");
    logger.info("Loading predownloaded models");
    const platform::MLModelConfiguration settings = configuration.value_or(defaultConfiguration());
    const auto start = std::chrono::steady_clock::now();
    DiarizerModels result;
    // An exception from either load ends the call before result is returned, so a caller can't
    // receive one filled by the first load alone.
    result.segmentationModel = platform::MLModel::load(segmentationURL, settings);
    result.embeddingModel = platform::MLModel::load(embeddingURL, settings);
    result.compilationDuration = secondsSince(start);
    return result;
}

} // namespace sonexa
