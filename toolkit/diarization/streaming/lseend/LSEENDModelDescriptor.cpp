/*
 * Turns a variant into two local paths, downloading only when needed. The cache root is created
 * first, then each required item is looked for under the repository's folder, and a single missing
 * item sets off a download for the variant's stem into the root before the paths are returned.
 */
#include "toolkit/diarization/streaming/lseend/LSEENDModelDescriptor.h"

#include "toolkit/shared/ml/MLModelConfigurationUtils.h"
#include "toolkit/shared/text/AppLogger.h"
#include "toolkit/shared/text/SystemInfo.h"

namespace sonexa {

namespace fs = std::filesystem;

namespace {

const AppLogger& descriptorLogger() {
    static const AppLogger instance("LSEENDModelDescriptor");
    return instance;
}

} // namespace

LSEENDModelDescriptor LSEENDModelDescriptor::resolve(ModelNames::LSEEND::Variant variant,
                                                     const std::optional<fs::path>& cacheDirectory,
                                                     const DownloadUtils::ProgressHandler& progressHandler) {
    SystemInfoReporter::shared().logOnce(descriptorLogger());
    const fs::path root =
        cacheDirectory ? *cacheDirectory : MLModelConfigurationUtils::applicationSupportDirectory() / "Sonexa" / "Models";
    fs::create_directories(root);
    const fs::path folder = root / Repo(Repo::lseend).folderName();
    const std::string stem = ModelNames::LSEEND::pathStem(variant);
    bool missing = false;
    for (const auto& name : ModelNames::getRequiredModelNames(Repo::lseend, stem)) {
        // With an error code, exists() reports false instead of throwing, so an item that cannot
        // be examined counts as missing and leads to a download.
        std::error_code error;
        if (!fs::exists(folder / name, error)) missing = true;
    }
    if (missing) {
        descriptorLogger().info("Models not found in cache at " + folder.string());
        DownloadUtils::downloadRepo(Repo::lseend, root, stem, progressHandler);
    }
    return {variant, folder / (stem + ".mlmodelc"), folder / (stem + ".json")};
}

} // namespace sonexa
