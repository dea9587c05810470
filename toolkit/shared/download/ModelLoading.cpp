// Loading the compiled models of a repository, downloading what is missing and retrying a broken copy once.

#include "platform/ml/MLModel.h"
#include "platform/foundation/ExceptionText.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>

#include "toolkit/shared/download/DownloadUtils.h"
#include "toolkit/shared/download/DownloadSupport.h"
#include "toolkit/shared/download/ModelNames.h"
#include "toolkit/shared/ml/MLModelConfigurationUtils.h"
#include "toolkit/shared/text/SystemInfo.h"

namespace fs = std::filesystem;

namespace sonexa {

using namespace download_detail;

std::map<std::string, std::shared_ptr<platform::MLModel>> DownloadUtils::loadModels(
    Repo repo, const std::vector<std::string>& modelNames, const fs::path& modelsDirectory,
    platform::MLComputeUnits computeUnits, const std::optional<std::string>& variant, const ProgressHandler& progress) {
    SystemInfoReporter::shared().logOnce(logger());
    std::exception_ptr first;
    try {
        return loadModelsOnce(repo, modelNames, modelsDirectory, computeUnits, variant, progress);
    } catch (...) {
        // The exception is kept so that the checks and the second pass run outside the handler,
        // and so that it can be rethrown unchanged.
        first = std::current_exception();
    }
    // Only a broken local copy is worth deleting: a network failure, a rate limit or a name the
    // intact copy does not hold would throw away good files and fail again.
    const fs::path local = modelsDirectory / repo.folderName();
    // The remote test comes first because a failed download can leave an incomplete copy, which
    // the intactness check would otherwise count as broken. A model load error is enough by
    // itself; the files are inspected only for the remaining errors.
    const bool broken = !isRemoteError(first) &&
                        (isModelLoadError(first) ||
                         !localCopyIsIntact(local, ModelNames::getRequiredModelNames(repo, variant), modelNames));
    if (!broken) std::rethrow_exception(first);

    logger().warning("First load failed: " + platform::exceptionText(first, "Unknown error"));
    logger().info("Deleting cache and re-downloading…");
    std::error_code ec;
    if (somethingAt(local)) {
        // The error_code overload keeps a failed deletion from throwing, so the second pass still
        // runs over whatever is left.
        fs::remove_all(local, ec);
        if (ec) {
            logger().warning("Failed to delete cache: " + ec.message());
            logger().info("Will attempt to overwrite during re-download");
        } else {
            logger().info("Successfully deleted corrupted cache at " + local.string());
        }
    }
    // This call is outside the try, so a second failure goes to the caller and there is no third
    // pass. Progress starts over and can fall back from a higher fraction.
    return loadModelsOnce(repo, modelNames, modelsDirectory, computeUnits, variant, progress);
}

// Two lists are at work: the required names of the repository decide whether to download, while
// modelNames decides what is loaded. A requested name outside the required set does not trigger a
// download and ends in fileNoSuchFile if it is absent.
std::map<std::string, std::shared_ptr<platform::MLModel>> DownloadUtils::loadModelsOnce(
    Repo repo, const std::vector<std::string>& modelNames, const fs::path& modelsDirectory,
    platform::MLComputeUnits computeUnits, const std::optional<std::string>& variant, const ProgressHandler& progress) {
    SystemInfoReporter::shared().logOnce(logger());
    fs::create_directories(modelsDirectory);
    const fs::path local = modelsDirectory / repo.folderName();
    const ModelNames::NameSet required = ModelNames::getRequiredModelNames(repo, variant);
    // One absent name is enough to start downloadRepo. An empty set counts as present, so nothing
    // is downloaded for it.
    const bool present = std::all_of(required.begin(), required.end(), [&](const std::string& n) { return somethingAt(local / n); });
    if (present) {
        logger().info("Found " + repo.folderName() + " locally, no download needed");
        // Loading fills the upper half of the scale, so a skipped download reports 0.5 at once.
        if (progress) progress({0.5, DownloadPhase::downloading(0, 0)});
    } else {
        logger().info("Models not found in cache at " + local.string());
        downloadRepo(repo, modelsDirectory, variant, progress);
    }

    const platform::MLModelConfiguration configuration = MLModelConfigurationUtils::defaultConfiguration(computeUnits);
    std::map<std::string, std::shared_ptr<platform::MLModel>> models;
    // Zero names are harmless here, because the division by n happens only inside the loop.
    const auto n = static_cast<double>(modelNames.size());
    for (size_t i = 0; i < modelNames.size(); ++i) {
        const std::string& name = modelNames[i];
        const fs::path model = local / name;
        std::error_code ec;
        if (!somethingAt(model))
            throw ModelFileError(ModelFileError::fileNoSuchFile, model, "Model file not found: " + name);
        // If the check itself fails, is_directory returns false and the path is treated as
        // corrupt.
        if (!fs::is_directory(model, ec))
            throw ModelFileError(ModelFileError::fileReadCorruptFile, model, "Model path is not a directory: " + name);
        // Checked before loading so that an incomplete model folder gives an error naming the
        // absent file.
        if (!somethingAt(model / "coremldata.bin")) {
            logger().error("Missing coremldata.bin in " + name);
            throw ModelFileError(ModelFileError::fileReadCorruptFile, model / "coremldata.bin",
                                 "Missing coremldata.bin in model: " + name);
        }
        // Sent before the load: four models report 0.5, 0.625, 0.75 and 0.875, and 1.0 follows
        // after the loop.
        if (progress) progress({static_cast<double>(i) * 0.5 / n + 0.5, DownloadPhase::compiling(name)});
        const auto started = std::chrono::steady_clock::now();
        // A repeated name is loaded again and replaces its earlier entry. If a load throws, the
        // models gathered so far are dropped with the map.
        models[name] = platform::MLModel::load(model, configuration);
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
        char elapsed[32];
        std::snprintf(elapsed, sizeof elapsed, "%.2f", ms);
        logger().info("Compiled model " + name + " in " + elapsed + " ms :: " + SystemInfo::summary());
    }
    if (progress) progress({1.0, DownloadPhase::compiling("")});
    return models;
}

} // namespace sonexa
