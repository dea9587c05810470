/*
 * Answers which speech models suit this device and fetches one of them from a model repository. A
 * support config is downloaded as JSON, with a built-in fallback when that fails, and the device
 * name selects its entry for recommendations and for the list of available models. The download
 * path reads no config: it lists repository files, narrows them to exactly one model folder and
 * returns that folder's local path. Each repository call builds its own client, so no state is
 * shared between calls.
 */
#include "engine/auralex/Auralex.h"

#include "platform/foundation/BoundedJson.h"

#include "engine/auralex/ModelNames.h"
#include "engine/core/JSONCoding.h"
#include "engine/core/WhisperError.h"
#include "engine/support/ModelRepositoryClient.h"
#include "engine/support/TextUtilities.h"

#include <fstream>
#include <set>
#include <sstream>

namespace fs = std::filesystem;

namespace auralex {

namespace {

// The config fetch passes false for background, as it needs its small file at once; only the model
// download lets its caller choose.
vantor::ModelRepositoryClient makeClient(const std::optional<fs::path>& downloadBase, const std::optional<std::string>& token,
                                         const std::string& endpoint, bool background) {
    vantor::ModelRepositoryClient::Options options;
    options.downloadBase = downloadBase;
    options.token = token;
    options.endpoint = endpoint;
    options.useBackgroundSession = background;
    return vantor::ModelRepositoryClient(std::move(options));
}

std::string inQuotes(const std::string& text) { return "\"" + text + "\""; }

// Two names a and b give ["a", "b"], and an empty list gives [].
std::string quotedList(const std::vector<std::string>& texts) {
    std::string list = "[";
    for (std::size_t i = 0; i < texts.size(); ++i) list += (i ? ", " : "") + inQuotes(texts[i]);
    return list + "]";
}

// Binary mode keeps the bytes as they are on disk. A file that can't be opened throws, which
// fetchModelSupportConfig turns into its fallback.
std::string readText(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + file.string());
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The cast drops the fraction, so 0.999 shows as 99% and 100% appears only once the fraction
// reaches 1.
std::string describe(const vantor::Progress& progress) {
    return std::to_string(progress.completedUnitCount) + " of " + std::to_string(progress.totalUnitCount) + " bytes (" +
           std::to_string(static_cast<int>(progress.fractionCompleted() * 100.0)) + "%)";
}

} // namespace

// Makes no repository request, unlike recommendedRemoteModels.
ModelSupport Auralex::recommendedModels() {
    const std::string identifier = deviceName();
    vantor::Logging::debug({"Running on " + identifier});
    return modelSupportForDevice(identifier);
}

// A failed fetch doesn't surface here, because the fetch then returns the fallback config and the
// device is looked up in that.
ModelSupport Auralex::recommendedRemoteModels(const std::string& repo, const std::optional<fs::path>& downloadBase,
                                              const std::optional<std::string>& token, const std::string& modelSupportFileName,
                                              const std::string& endpoint) {
    const std::string identifier = deviceName();
    return modelSupportForDevice(identifier, fetchModelSupportConfig(repo, downloadBase, token, modelSupportFileName, endpoint));
}

ModelSupportConfig Auralex::fetchModelSupport(const std::string& repo, const std::optional<fs::path>& downloadBase,
                                              const std::optional<std::string>& token, const std::string& modelSupportFileName,
                                              const std::string& endpoint) {
    return fetchModelSupportConfig(repo, downloadBase, token, modelSupportFileName, endpoint);
}

// Once the client is built, a std::exception from listing, downloading, reading or parsing is
// logged and answered with the fallback, so callers can't tell a fetched config from the built-in
// one except through the log.
ModelSupportConfig Auralex::fetchModelSupportConfig(const std::string& repo, const std::optional<fs::path>& downloadBase,
                                                    const std::optional<std::string>& token, const std::string& modelSupportFileName,
                                                    const std::string& endpoint) {
    const vantor::ModelRepositoryClient client = makeClient(downloadBase, token, endpoint, false);
    const ModelSupportConfig& fallback = Constants::fallbackModelSupportConfig();
    vantor::Logging::debug({"Searching for config file matching " + inQuotes(modelSupportFileName) + " in " + repo});
    try {
        const std::vector<std::string> matches = client.listFiles(repo, modelRevision, {modelSupportFileName});
        if (matches.empty()) {
            vantor::Logging::info({"No config files found matching " + inQuotes(modelSupportFileName) + " in " + repo + ", using fallback"});
            return fallback;
        }
        // With several matches the listing order decides, since nothing here sorts them.
        const std::string& path = matches.front();
        if (matches.size() > 1) {
            vantor::Logging::info({"Multiple config files found (" + std::to_string(matches.size()) + "): " + quotedList(matches) +
                                   ". Using first matching file: " + path});
        }
        // The chosen path serves as the pattern, so other matches aren't requested. The file keeps
        // its repository path below the snapshot folder, hence the join on the next line.
        const fs::path folder = client.snapshot(repo, modelRevision, {path});
        return platform::boundedjson::parse(readText(folder / path)).get<ModelSupportConfig>();
    } catch (const std::exception& error) {
        vantor::Logging::error({"Fetch model support config failed with error: " + std::string(error.what())});
        return fallback;
    }
}

// Patterns are matched against the supported names in this device's config entry, not against the
// repository's files. The set removes names matched by more than one pattern and sorts them before
// formatting; no patterns means no names.
std::vector<std::string> Auralex::fetchAvailableModels(const std::string& repo, const std::vector<std::string>& patterns,
                                                       const std::optional<fs::path>& downloadBase,
                                                       const std::optional<std::string>& token,
                                                       const std::string& modelSupportFileName, const std::string& endpoint) {
    const ModelSupportConfig config = fetchModelSupportConfig(repo, downloadBase, token, modelSupportFileName, endpoint);
    const std::vector<std::string> supported = config.modelSupport(deviceName()).supported;
    std::set<std::string> names;
    for (const std::string& pattern : patterns)
        for (std::string& name : vantor::filterByGlob(pattern, supported)) names.insert(std::move(name));
    return formatModelFiles(std::vector<std::string>(names.begin(), names.end()));
}

// Throws modelsUnavailable unless the variant resolves to exactly one folder. Listing and transfer
// errors are logged and rethrown unchanged, and setupModels wraps them.
fs::path Auralex::download(const std::string& variant, const std::optional<fs::path>& downloadBase, bool useBackgroundSession,
                           const std::string& repo, const std::optional<std::string>& token, const std::string& endpoint,
                           const vantor::ProgressCallback& progressCallback) {
    const vantor::ModelRepositoryClient client = makeClient(downloadBase, token, endpoint, useBackgroundSession);
    const auto folderNames = [&](const std::string& pattern) {
        vantor::Logging::debug({"Searching for models matching " + inQuotes(pattern) + " in " + repo});
        std::set<std::string> folders;
        try {
            // Keeps the part before the first slash, so a_tiny/x.json and a_tiny/y.bin both give
            // a_tiny and count as one folder.
            for (const std::string& path : client.listFiles(repo, modelRevision, {pattern})) folders.insert(path.substr(0, path.find('/')));
        } catch (const std::exception& error) {
            vantor::Logging::debug({error.what()});
            throw;
        }
        return folders;
    };

    // The slash right after the variant ties it to the end of a folder name: tiny matches a_tiny/x
    // but not a_tiny.en/x.
    std::string pattern = "*" + variant + "/*";
    std::set<std::string> folders = folderNames(pattern);
    if (folders.size() != 1) {
        if (folders.size() > 1) vantor::Logging::debug({"Multiple models found matching " + inQuotes(pattern)});
        // Narrows an ambiguous variant. If large-v3 finds both openai_large-v3 and
        // distil_large-v3, requiring openai earlier in the path leaves just the first.
        pattern = "*openai*" + variant + "/*";
        folders = folderNames(pattern);
        if (folders.size() != 1) {
            const std::string message =
                std::string(folders.empty() ? "No" : "Multiple") + " models found matching " + inQuotes(pattern) + " in " + repo;
            vantor::Logging::debug({message});
            throw WhisperError(WhisperError::Kind::modelsUnavailable, message);
        }
    }

    const std::string folder = *folders.begin();
    vantor::Logging::debug({"Downloading model " + folder + "..."});
    try {
        // Uses the pattern from the last search, which has just been shown to match a single
        // folder; going back to the broader one after a narrowed search would fetch the other
        // folders too.
        const fs::path snapshot = client.snapshot(repo, modelRevision, {pattern}, [&](const vantor::Progress& progress) {
            vantor::Logging::debug({describe(progress)});
            // The callback is optional, and setupModels passes none.
            if (progressCallback) progressCallback(progress);
        });
        return snapshot / folder;
    } catch (const std::exception& error) {
        vantor::Logging::debug({error.what()});
        throw;
    }
}

} // namespace auralex
