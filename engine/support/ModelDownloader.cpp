/*
 * Finds model files on disk or fetches them from a repository, trying local places first.
 * resolveModel looks in a given folder, then in the client's cache through an offline
 * downloadModel, and only then downloads. downloadModels takes a list of patterns and skips the
 * download when each has local files. Both work through short-lived clients that makeClient builds
 * from the stored configuration, with a base passed to the call winning over the configured one.
 * Errors of the client pass on to the caller, except in the cache attempt, where they count as a
 * miss.
 */
#include "engine/support/ModelDownloader.h"

#include "engine/support/Logging.h"
#include "engine/support/ModelUtilities.h"

namespace fs = std::filesystem;

namespace vantor {

namespace {

const std::string prefix = "[ModelDownloader] ";

} // namespace

ModelDownloader::ModelDownloader(ModelDownloadConfig config) : config_(std::move(config)) {}

// The braces fill ModelDownloadConfig by position, so this order must follow the struct's fields.
// Download base and model folder stay absent, which leaves them to the arguments of each call.
ModelDownloader::ModelDownloader(std::string endpoint, std::string modelRepo, std::optional<std::string> modelToken,
                                 std::string revision, bool useBackgroundSession)
    : ModelDownloader(ModelDownloadConfig{std::nullopt, std::move(modelRepo), std::move(modelToken), std::nullopt,
                                          useBackgroundSession, std::move(endpoint), std::move(revision)}) {}

std::optional<fs::path> ModelDownloader::effectiveBase(const std::optional<fs::path>& base) const {
    return base ? base : config_.downloadBase;
}

// Uses base exactly as given, so callers run it through effectiveBase first. Each call builds a
// new client, and an absent offline is passed on as absent.
ModelRepositoryClient ModelDownloader::makeClient(const std::optional<fs::path>& base,
                                                  std::optional<bool> offline) const {
    ModelRepositoryClient::Options options;
    options.downloadBase = base;
    options.token = config_.modelToken;
    options.endpoint = config_.endpoint;
    options.useBackgroundSession = config_.useBackgroundSession;
    options.offline = offline;
    return ModelRepositoryClient(std::move(options));
}

fs::path ModelDownloader::downloadModel(const ModelInfo& info, const std::optional<fs::path>& base,
                                        std::optional<bool> offline) const {
    const std::string pattern = info.searchPattern();
    ModelRepositoryClient client = makeClient(effectiveBase(base), offline);
    if (offline == true) {
        Logging::debug({prefix + "Searching for models matching \"" + pattern + "\" in " + config_.modelRepo});
        // An empty listing is turned into an error so that resolveModel sees a cache miss instead
        // of a snapshot without the model.
        if (client.listFiles(config_.modelRepo, config_.revision, {pattern}).empty())
            throw ModelDownloaderError::modelUnavailable("No models found matching \"" + pattern + "\" in " +
                                                        config_.modelRepo);
        Logging::debug({prefix + "Downloading model " + pattern + " with offline mode: true"});
    } else {
        Logging::debug({prefix + "Downloading model " + pattern + " with offline mode: false"});
    }
    return client.snapshot(config_.modelRepo, config_.revision, {pattern});
}

fs::path ModelDownloader::localRepoLocation(const std::optional<fs::path>& base) const {
    return makeClient(effectiveBase(base), std::nullopt).localRepoLocation(config_.modelRepo);
}

std::optional<fs::path> ModelDownloader::existingModelURL(const fs::path& folder, const std::string& modelName) const {
    fs::path url = ModelUtilities::modelURL(folder, modelName);
    // The error_code form makes a path that cannot be examined count as absent instead of
    // throwing.
    std::error_code error;
    if (fs::exists(url, error)) return url;
    return std::nullopt;
}

fs::path ModelDownloader::resolveModel(const std::string& modelName, const ModelInfo& info,
                                       const std::optional<fs::path>& modelFolder, const std::optional<fs::path>& base,
                                       bool downloadAllowed, const StateCallback& stateCallback) const {
    std::optional<fs::path> folder = modelFolder ? modelFolder : config_.modelFolder;
    if (folder) {
        // A hit here returns without reporting a state; a miss is no error and falls through to
        // the cache, even when the caller named the folder.
        if (auto url = ModelDownloader::existingModelURL(info.folderURL(*folder), modelName)) {
            Logging::debug({prefix + "Found " + modelName + " in model folder"});
            return *url;
        }
    }

    const auto effective = effectiveBase(base);
    try {
        fs::path snapshot = ModelDownloader::downloadModel(info, effective, true);
        if (auto url = ModelDownloader::existingModelURL(info.folderURL(snapshot), modelName)) {
            Logging::debug({prefix + "Found existing " + modelName + " in cache"});
            if (stateCallback) stateCallback(ModelState::downloaded);
            return *url;
        }
    } catch (const std::exception&) {
        // Not in the cache; go on to the download.
    }

    // Tested only after the folder and cache attempts, so a model already on disk resolves with
    // downloads disabled too.
    if (!downloadAllowed)
        throw ModelDownloaderError::modelUnavailable("No model found for " + modelName + " (download disabled)");

    // Reported before the blocking call; if the download throws, the exception is the only further
    // signal.
    if (stateCallback) stateCallback(ModelState::downloading);
    fs::path snapshot = ModelDownloader::downloadModel(info, effective, std::nullopt);
    auto url = ModelDownloader::existingModelURL(info.folderURL(snapshot), modelName);
    // A snapshot can succeed without holding this model, so the file is looked up again before the
    // downloaded state is reported.
    if (!url) throw ModelDownloaderError::modelUnavailable("No model found for " + modelName);
    Logging::debug({prefix + "Downloaded " + modelName});
    if (stateCallback) stateCallback(ModelState::downloaded);
    return *url;
}

std::string ModelDownloader::resolveModelPath(const std::string& modelName, const ModelInfo& info,
                                              const std::optional<fs::path>& modelFolder,
                                              const std::optional<fs::path>& base, bool downloadAllowed,
                                              const StateCallback& stateCallback) const {
    return resolveModel(modelName, info, modelFolder, base, downloadAllowed, stateCallback).string();
}

bool ModelDownloader::patternExistsLocally(const std::string& pattern, const fs::path& folder) {
    std::vector<std::string> kept;
    std::size_t start = 0;
    while (start <= pattern.size()) {
        std::size_t end = pattern.find('/', start);
        if (end == std::string::npos) end = pattern.size();
        std::string piece = pattern.substr(start, end - start);
        start = end + 1;
        if (piece.empty()) continue;
        if (piece.find('*') != std::string::npos) break;
        kept.push_back(piece);
    }
    // A pattern that is empty or has a wildcard in its first piece names no folder to test, so it
    // counts as missing.
    if (kept.empty()) return false;
    fs::path path = folder;
    for (const auto& piece : kept) path /= piece;
    std::error_code error;
    if (!fs::exists(path, error)) return false;
    fs::directory_iterator listing(path, error);
    return !error && listing != fs::directory_iterator();
}

fs::path ModelDownloader::downloadModels(const std::vector<std::string>& patterns, const std::optional<fs::path>& base,
                                         bool downloadAllowed, const ProgressCallback& progress) const {
    const auto effective = effectiveBase(base);
    const fs::path location = ModelDownloader::localRepoLocation(effective);
    // One missing pattern is enough to leave the cache path; an empty list leaves this true and
    // returns the location with no download.
    bool allPresent = true;
    for (const auto& pattern : patterns) {
        if (!patternExistsLocally(pattern, location)) {
            allPresent = false;
            break;
        }
    }
    if (allPresent) {
        Logging::debug({prefix + "All models found in local cache at " + location.string()});
        return location;
    }
    if (!downloadAllowed)
        throw ModelDownloaderError::modelUnavailable("No local models found for repo '" + config_.modelRepo +
                                                    "' and download is disabled.");
    Logging::info({prefix + "Downloading " + std::to_string(patterns.size()) + " model(s) from " + config_.modelRepo +
                   "..."});
    // The full pattern list is requested, not just the missing ones, so the one returned folder
    // serves the whole request.
    fs::path snapshot = makeClient(effective, std::nullopt).snapshot(config_.modelRepo, config_.revision, patterns, progress);
    Logging::info({prefix + "Download complete: " + snapshot.string()});
    return snapshot;
}

std::vector<std::string> ModelDownloader::listModelFiles(const std::vector<std::string>& patterns,
                                                         const std::optional<fs::path>& base) const {
    return makeClient(effectiveBase(base), std::nullopt).listFiles(config_.modelRepo, config_.revision, patterns);
}

} // namespace vantor
