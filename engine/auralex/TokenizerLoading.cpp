/*
 * Works out which Whisper variant a model is and supplies the matching tokenizer. The variant
 * comes from the model's output sizes or from its configuration, and it decides the repository
 * name of the tokenizer. Loading looks in local folders first and downloads only if none is found
 * or the one found cannot be read.
 */
#include "engine/auralex/TokenizerLoading.h"

#include "engine/core/BPETokenizer.h"
#include "engine/core/WhisperTokenizerWrapper.h"
#include "engine/support/Logging.h"
#include "engine/support/ModelRepositoryClient.h"

namespace fs = std::filesystem;

namespace auralex {

namespace {

constexpr const char* kTokenizerFile = "tokenizer.json";
constexpr const char* kTokenizerConfigFile = "tokenizer_config.json";
constexpr const char* kModelConfigFile = "config.json";

// Without a tokenizer folder the download base stays absent in the client's options.
vantor::ModelRepositoryClient makeClient(const std::optional<fs::path>& tokenizerFolder, bool background,
                                         const std::string& endpoint) {
    vantor::ModelRepositoryClient::Options options;
    options.downloadBase = tokenizerFolder;
    options.endpoint = endpoint;
    options.useBackgroundSession = background;
    return vantor::ModelRepositoryClient(std::move(options));
}

// The tokenizer of a local folder, or absent (with the reason logged) when it cannot be built.
std::shared_ptr<const Tokenizer> readLocalTokenizer(const fs::path& folder) {
    try {
        // Checked separately because the folder search only asks for the tokenizer file. Failures
        // in this block end as null, so the caller can go on to the download.
        if (!fs::exists(folder / kTokenizerConfigFile)) {
            vantor::Logging::debug({"Tokenizer configuration not found in local config"});
            return nullptr;
        }
        const nlohmann::json config = vantor::ModelRepositoryClient::readConfiguration(folder / kTokenizerConfigFile);
        const nlohmann::json data = vantor::ModelRepositoryClient::readConfiguration(folder / kTokenizerFile);
        return std::make_shared<BPETokenizer>(data, config);
    } catch (const std::exception& error) {
        vantor::Logging::debug({"Error loading local tokenizer: " + std::string(error.what())});
        return nullptr;
    }
}

} // namespace

// Always gives a variant, guessing where the sizes do not fit: 51865 with width 1280 is largev2,
// while 51865 with an unlisted width such as 400 falls back to base. For 51866 the width is not
// looked at.
ModelVariant detectWhisperVariant(int64_t logitsSize, int64_t embeddingSize) {
    switch (logitsSize) {
    case 51864:
        switch (embeddingSize) {
        case 384: return ModelVariant::tinyEn;
        case 512: return ModelVariant::baseEn;
        case 768: return ModelVariant::smallEn;
        case 1024: return ModelVariant::mediumEn;
        default: return ModelVariant::baseEn;
        }
    case 51865:
        switch (embeddingSize) {
        case 384: return ModelVariant::tiny;
        case 512: return ModelVariant::base;
        case 768: return ModelVariant::small;
        case 1024: return ModelVariant::medium;
        case 1280: return ModelVariant::largev2;
        default: return ModelVariant::base;
        }
    case 51866: return ModelVariant::largev3;
    default:
        vantor::Logging::error({"Unrecognized vocabulary size: " + std::to_string(logitsSize) + ", defaulting to base variant"});
        return ModelVariant::base;
    }
}

// Stricter than detectWhisperVariant: a missing or unreadable file, a missing or non-integer
// field, or an unlisted pair of sizes gives an absent value instead of a default, so the caller
// can recognise the size another way.
std::optional<ModelVariant> whisperVariantFromConfig(const fs::path& modelFolder) {
    const fs::path file = modelFolder / kModelConfigFile;
    std::error_code error;
    // The error code overload keeps a failed file check from throwing; it counts as no
    // configuration.
    if (!fs::is_regular_file(file, error)) return std::nullopt;
    nlohmann::json config;
    try {
        config = vantor::ModelRepositoryClient::readConfiguration(file);
    } catch (const std::exception& failure) {
        vantor::Logging::error({"Model configuration unreadable, recognising the size from the models: " + std::string(failure.what())});
        return std::nullopt;
    }
    // A configuration that is not a JSON object yields end() for both fields and is rejected by
    // the test below.
    const auto width = config.is_object() ? config.find("d_model") : config.end();
    const auto vocabulary = config.is_object() ? config.find("vocab_size") : config.end();
    if (width == config.end() || vocabulary == config.end() || !width->is_number_integer() ||
        !vocabulary->is_number_integer()) {
        return std::nullopt;
    }
    const auto d = width->get<int64_t>();
    const auto v = vocabulary->get<int64_t>();
    // Each Whisper size has its own width; the vocabulary tells English-only (51864), the first
    // multilingual ones (51865) and large-v3 with its turbo variant (51866) apart.
    struct Size {
        int64_t width;
        ModelVariant english, multilingual;
    };
    // The width 1280 has no English model; its English entry merely fills the field and is never
    // returned, because the loop excludes that width.
    constexpr Size sizes[] = {
        {384, ModelVariant::tinyEn, ModelVariant::tiny},       {512, ModelVariant::baseEn, ModelVariant::base},
        {768, ModelVariant::smallEn, ModelVariant::small},     {1024, ModelVariant::mediumEn, ModelVariant::medium},
        {1280, ModelVariant::largev2, ModelVariant::largev2},
    };
    // Tested ahead of the table, which has no entry for this vocabulary. With any other width,
    // 51866 matches nothing in the loop and the result is absent.
    if (v == 51866 && d == 1280) return ModelVariant::largev3;
    for (const Size& size : sizes) {
        if (size.width != d) continue;
        if (v == 51865) return size.multilingual;
        // No English-only large model was ever published.
        if (v == 51864 && d != 1280) return size.english;
    }
    return std::nullopt;
}

// The result serves as the repository name for both the local lookup and the download, so it has
// to follow the naming of the public repositories.
std::string whisperTokenizerName(ModelVariant variant) { return "openai/whisper-" + toString(variant); }

bool hasTokenizerFile(const fs::path& folder) {
    const fs::path file = folder / kTokenizerFile;
    std::error_code error;
    // A check that fails, for example for lack of access, counts as not found and does not throw.
    const bool found = fs::exists(file, error);
    vantor::Logging::debug({"Checking for local tokenizer at " + file.string() + " - " + (found ? "found" : "not found")});
    return found;
}

std::optional<fs::path> findLocalTokenizerFolder(const fs::path& hubFolder, const std::optional<fs::path>& tokenizerFolder,
                                                 const std::vector<fs::path>& extraSearchPaths) {
    // The order is the precedence: the hub folder, then the given tokenizer folder, then the extra
    // paths. The first folder holding the tokenizer file wins, and its content is not read here.
    std::vector<fs::path> candidates = {hubFolder};
    if (tokenizerFolder) candidates.push_back(*tokenizerFolder);
    candidates.insert(candidates.end(), extraSearchPaths.begin(), extraSearchPaths.end());
    for (const fs::path& candidate : candidates) {
        if (hasTokenizerFile(candidate)) {
            vantor::Logging::debug({"Found local tokenizer at " + candidate.string()});
            return candidate;
        }
    }
    vantor::Logging::debug({"No tokenizer found in any local search paths"});
    return std::nullopt;
}

// Never returns null: it gives a tokenizer or lets the error of the download or of reading the
// downloaded files reach the caller.
std::shared_ptr<const WhisperTokenizer> loadWhisperTokenizer(ModelVariant variant, const std::optional<fs::path>& tokenizerFolder,
                                                             const std::vector<fs::path>& extraSearchPaths,
                                                             bool useBackgroundDownloadSession, const std::string& endpoint) {
    const std::string name = whisperTokenizerName(variant);
    // Needed even if nothing is downloaded, since the client knows where a former download of this
    // repository would lie.
    const vantor::ModelRepositoryClient client = makeClient(tokenizerFolder, useBackgroundDownloadSession, endpoint);
    const fs::path hubFolder = client.localRepoLocation(name);

    if (auto local = findLocalTokenizerFolder(hubFolder, tokenizerFolder, extraSearchPaths)) {
        // Only the first folder found is tried. If it cannot be read, the download follows without
        // a look at the remaining folders.
        if (auto tokenizer = readLocalTokenizer(*local)) {
            vantor::Logging::debug({"Loading tokenizer from " + local->string()});
            return std::make_shared<WhisperTokenizerWrapper>(std::move(tokenizer), *local);
        }
    }

    vantor::Logging::debug({"Downloading tokenizer from Hub at " + hubFolder.string()});
    // The snapshot is limited to the two files the tokenizer is built from, so model weights in
    // the same repository are not fetched.
    const fs::path folder = client.snapshot(name, "main", {kTokenizerFile, kTokenizerConfigFile});
    return std::make_shared<WhisperTokenizerWrapper>(BPETokenizer::load(folder), folder);
}

std::shared_ptr<const WhisperTokenizer> loadWhisperTokenizer(ModelVariant variant, const std::optional<fs::path>& tokenizerFolder,
                                                             bool useBackgroundDownloadSession) {
    // Passes no extra search paths and leaves the endpoint to its default argument.
    return loadWhisperTokenizer(variant, tokenizerFolder, {}, useBackgroundDownloadSession);
}

} // namespace auralex
