#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine/support/ModelDownloadConfig.h"
#include "engine/support/ModelDownloaderError.h"
#include "engine/support/ModelInfo.h"
#include "engine/support/ModelRepositoryClient.h"
#include "engine/support/ModelState.h"
#include "engine/support/Progress.h"

namespace vantor {

// Makes Core ML models of a repository available on disk: from a folder the user holds, from the
// local snapshot, or by downloading. Every operation builds its own repository client.
// Thread rule: the configuration is fixed, so one downloader may serve several threads at once.
class ModelDownloader {
public:
    using StateCallback = std::function<void(ModelState)>;

    explicit ModelDownloader(ModelDownloadConfig config);
    ModelDownloader(std::string endpoint, std::string modelRepo, std::optional<std::string> modelToken,
                    std::string revision, bool useBackgroundSession);
    virtual ~ModelDownloader() = default;

    const ModelDownloadConfig& config() const { return config_; }

    // The local snapshot folder holding the model's files (offline on: only the local snapshot,
    // failing when nothing there matches; off or absent: fetched from the host).
    virtual std::filesystem::path downloadModel(const ModelInfo& info,
                                                const std::optional<std::filesystem::path>& base = std::nullopt,
                                                std::optional<bool> offline = std::nullopt) const;
    // Where the client keeps this repository: <base>/models/<repo>.
    virtual std::filesystem::path localRepoLocation(const std::optional<std::filesystem::path>& base = std::nullopt) const;
    // The model file of `modelName`: from the model folder, else the local snapshot, else (when
    // allowed) a download. The state callback hears downloading/downloaded for the last two.
    virtual std::filesystem::path resolveModel(const std::string& modelName, const ModelInfo& info,
                                               const std::optional<std::filesystem::path>& modelFolder,
                                               const std::optional<std::filesystem::path>& base, bool downloadAllowed,
                                               const StateCallback& stateCallback = {}) const;
    virtual std::string resolveModelPath(const std::string& modelName, const ModelInfo& info,
                                         const std::optional<std::filesystem::path>& modelFolder,
                                         const std::optional<std::filesystem::path>& base, bool downloadAllowed,
                                         const StateCallback& stateCallback = {}) const;
    // The local repository folder once every pattern has a local match, downloading when needed
    // and allowed.
    virtual std::filesystem::path downloadModels(const std::vector<std::string>& patterns,
                                                 const std::optional<std::filesystem::path>& base, bool downloadAllowed,
                                                 const ProgressCallback& progress = {}) const;
    // The repository's file names matching any pattern.
    virtual std::vector<std::string> listModelFiles(const std::vector<std::string>& patterns,
                                                    const std::optional<std::filesystem::path>& base = std::nullopt) const;
    // ModelUtilities::modelURL of the name in the folder when something exists there.
    virtual std::optional<std::filesystem::path> existingModelURL(const std::filesystem::path& folder,
                                                                  const std::string& modelName) const;

    // Whether the folders a pattern fixes before its first "*" exist below `folder` and the deepest
    // of them holds an entry.
    static bool patternExistsLocally(const std::string& pattern, const std::filesystem::path& folder);

protected:
    // The client an operation uses; a test or a derived downloader may hand out another.
    virtual ModelRepositoryClient makeClient(const std::optional<std::filesystem::path>& base,
                                             std::optional<bool> offline) const;

private:
    std::optional<std::filesystem::path> effectiveBase(const std::optional<std::filesystem::path>& base) const;

    ModelDownloadConfig config_;
};

} // namespace vantor
