/*
 * Prepares the model folder and turns its contents into one Qwen3AsrModels value. download picks a
 * folder and fills it when modelsExist finds a gap or the caller forces it; load then reads both
 * models, the embeddings and the vocabulary, and downloadAndLoad chains the two. load returns only
 * after all four parts succeeded, so a caller gets no half-filled value. Calls share nothing in
 * memory, but they do share the disk: compileAndLoadModel leaves the compiled model in the folder,
 * and later loads start from it.
 */
#include "toolkit/asr/families/decoder_only/Qwen3AsrModels.h"

#include <chrono>
#include <fstream>
#include <random>
#include <sstream>
#include <system_error>

#include <nlohmann/json.hpp>

#include "toolkit/asr/families/decoder_only/DecoderOnlyLog.h"
#include "toolkit/asr/families/decoder_only/Qwen3AsrError.h"
#include "toolkit/shared/download/ModelNames.h"
#include "toolkit/shared/ml/MLModelConfigurationUtils.h"
#include "platform/foundation/Elapsed.h"

namespace fs = std::filesystem;

namespace sonexa {

namespace {

constexpr std::string_view kModelsCategory = "Qwen3AsrModels";

void info(const std::string& message) { decoderonly::log(platform::LogLevel::info, kModelsCategory, message); }
void debug(const std::string& message) { decoderonly::log(platform::LogLevel::debug, kModelsCategory, message); }

using platform::secondsSince;

// Searches from the start again after each erase, so text that an erase joins together is checked
// too. The 7 is the length of "-coreml": "a-coreml/f32" becomes "a/f32".
std::string withoutCoreml(std::string name) {
    for (auto at = name.find("-coreml"); at != std::string::npos; at = name.find("-coreml")) name.erase(at, 7);
    return name;
}

// Moves everything in `from` into `to` (replacing what is there), then removes `from`.
void moveContents(const fs::path& from, const fs::path& to) {
    fs::create_directories(to);
    for (const auto& entry : fs::directory_iterator(from)) {
        const fs::path target = to / entry.path().filename();
        std::error_code ignored;
        // A rename cannot replace a folder that still has contents, and compiled models are
        // folders, so the old entry goes first. A failed removal is not reported here; if a filled
        // folder stays in the way, the rename throws.
        fs::remove_all(target, ignored);
        fs::rename(entry.path(), target);
    }
}

} // namespace

std::string_view toString(Qwen3AsrVariant variant) { return variant == Qwen3AsrVariant::f32 ? "f32" : "int8"; }

std::optional<Qwen3AsrVariant> qwen3AsrVariantFromRawValue(std::string_view raw) {
    if (raw == "f32") return Qwen3AsrVariant::f32;
    if (raw == "int8") return Qwen3AsrVariant::int8;
    return std::nullopt;
}

Repo repo(Qwen3AsrVariant variant) { return variant == Qwen3AsrVariant::f32 ? Repo::qwen3Asr : Repo::qwen3AsrInt8; }

fs::path Qwen3AsrModels::modelsRootDirectory() {
    fs::path base;
    try {
        base = MLModelConfigurationUtils::applicationSupportDirectory();
    } catch (const std::exception&) {
        // temp_directory_path can throw as well, and that exception reaches the caller.
        base = fs::temp_directory_path();
    }
    return base / "Sonexa" / "Models";
}

// For this folder download hands downloadRepo only the root, so the path built here must be the
// one downloadRepo fills for the same repository. If the two differed, download would return a
// folder without the files.
fs::path Qwen3AsrModels::defaultCacheDirectory(Qwen3AsrVariant variant) {
    return modelsRootDirectory() / withoutCoreml(repo(variant).name());
}

// Tests presence only, not size or content. The error_code overload makes a path that cannot be
// examined count as missing instead of throwing.
bool Qwen3AsrModels::modelsExist(const fs::path& directory) {
    for (const char* name : {ModelNames::Qwen3ASR::audioEncoderFile, ModelNames::Qwen3ASR::decoderStatefulFile,
                             ModelNames::Qwen3ASR::embeddingWeights, vocabularyFileName}) {
        std::error_code error;
        if (!fs::exists(directory / name, error)) return false;
    }
    return true;
}

fs::path Qwen3AsrModels::download(Qwen3AsrVariant variant, const std::optional<fs::path>& directory, bool force,
                                  const DownloadUtils::ProgressHandler& progress) {
    const std::string raw(toString(variant));
    const fs::path defaultFolder = defaultCacheDirectory(variant);
    const fs::path target = directory.value_or(defaultFolder);
    // Force also skips the check for existing files. The folder is deleted before the download
    // starts, so when the download fails the old models are no longer there to fall back on.
    if (force) {
        std::error_code ignored;
        fs::remove_all(target, ignored);
    } else if (modelsExist(target)) {
        info(decoderonly::format("Qwen3-ASR %s models already present at: %s", raw.c_str(), target.c_str()));
        return target;
    }
    info(decoderonly::format("Downloading Qwen3-ASR %s models from HuggingFace...", raw.c_str()));
    const Repo repository = repo(variant);
    // Compares the paths as text without touching the disk: "/m/x/../f32" equals "/m/f32", while a
    // symbolic link to the default folder counts as a different folder and goes through staging.
    if (target.lexically_normal() == defaultFolder.lexically_normal()) {
        DownloadUtils::downloadRepo(repository, modelsRootDirectory(), std::nullopt, progress);
    } else {
        // The repository download fills <root>/<repository folder>; for a caller's own folder it runs in
        // a staging root beside that folder (same file system, so the files are renamed, not copied).
        std::random_device random;
        // The random number keeps the staging folders of separate downloads beside the same target
        // apart.
        const fs::path staging = target.parent_path() / (".qwen3-asr-download-" + std::to_string(random()));
        try {
            DownloadUtils::downloadRepo(repository, staging, std::nullopt, progress);
            // Reached only when the whole download has returned, so a download that throws puts
            // nothing into the target.
            moveContents(staging / repository.folderName(), target);
        } catch (...) {
            // Cleanup uses the non-throwing overload so that the original exception is the one the
            // caller receives.
            std::error_code ignored;
            fs::remove_all(staging, ignored);
            throw;
        }
        std::error_code ignored;
        fs::remove_all(staging, ignored);
    }
    info(decoderonly::format("Successfully downloaded Qwen3-ASR %s models", raw.c_str()));
    return target;
}

// Passes force as false, so a complete folder is loaded without any download.
Qwen3AsrModels Qwen3AsrModels::downloadAndLoad(Qwen3AsrVariant variant, const std::optional<fs::path>& directory,
                                               platform::MLComputeUnits computeUnits,
                                               const DownloadUtils::ProgressHandler& progress) {
    return load(download(variant, directory, false, progress), computeUnits);
}

std::shared_ptr<platform::MLModel> Qwen3AsrModels::compileAndLoadModel(const std::string& name,
                                                                       const fs::path& directory,
                                                                       const platform::MLModelConfiguration& configuration) {
    const fs::path compiled = directory / (name + ".mlmodelc");
    const fs::path package = directory / (name + ".mlpackage");
    // An existing compiled folder wins without a look at the package. A replaced .mlpackage
    // therefore takes effect only once the .mlmodelc beside it has been deleted.
    if (!fs::exists(compiled)) {
        if (!fs::exists(package)) throw Qwen3AsrError::modelNotFound(name);
        info(decoderonly::format("Compiling %s.mlpackage -> .mlmodelc ...", name.c_str()));
        const auto start = std::chrono::steady_clock::now();
        const fs::path temporary = platform::MLModel::compileModel(package);
        info(decoderonly::format("  %s: compiled in %.2fs", name.c_str(), secondsSince(start)));
        std::error_code ignored;
        fs::remove_all(compiled, ignored);
        try {
            // The compiled model is a folder, hence the recursive copy. A copy also works when the
            // compiler's output lies on another file system, where a rename would fail.
            fs::copy(temporary, compiled, fs::copy_options::recursive);
        } catch (...) {
            fs::remove_all(temporary.parent_path(), ignored);
            throw;
        }
        // The compiler made a fresh folder for its output; both go.
        fs::remove_all(temporary, ignored);
        // Unlike remove_all, remove deletes a folder only when it is empty; otherwise the folder
        // stays and the error is dropped.
        fs::remove(temporary.parent_path(), ignored);
    }
    // Starts a new clock, so the load time leaves out any compilation above.
    const auto start = std::chrono::steady_clock::now();
    auto model = platform::MLModel::load(compiled, configuration);
    debug(decoderonly::format("  %s: loaded in %.2fs", name.c_str(), secondsSince(start)));
    return model;
}

// The check turns a missing file into modelNotFound with the file's name; whatever the
// EmbeddingWeights constructor throws passes through unchanged.
std::shared_ptr<const EmbeddingWeights> Qwen3AsrModels::loadEmbeddings(const fs::path& directory) {
    const fs::path file = directory / embeddingsFileName;
    if (!fs::exists(file)) throw Qwen3AsrError::modelNotFound(embeddingsFileName);
    const auto start = std::chrono::steady_clock::now();
    auto weights = std::make_shared<const EmbeddingWeights>(file);
    info(decoderonly::format("Loaded embedding weights in %.2fs (%ld x %ld)", secondsSince(start),
                             static_cast<long>(weights->vocabSize()), static_cast<long>(weights->hiddenSize())));
    return weights;
}

// Turns the file's text -> id object around, because decoding looks pieces up by id.
std::map<int64_t, std::string> Qwen3AsrModels::loadVocabulary(const fs::path& directory) {
    const fs::path file = directory / vocabularyFileName;
    if (!fs::exists(file)) throw Qwen3AsrError::modelNotFound(vocabularyFileName);
    std::ifstream stream(file, std::ios::binary);
    if (!stream) throw fs::filesystem_error("cannot read vocabulary", file, std::make_error_code(std::errc::io_error));
    std::ostringstream text;
    text << stream.rdbuf();
    const nlohmann::json json = nlohmann::json::parse(text.str());
    if (!json.is_object()) throw Qwen3AsrError::invalidVocabulary();
    std::map<int64_t, std::string> vocabulary;
    for (const auto& [piece, id] : json.items()) {
        // One value that is not an integer rejects the whole vocabulary. A number written as 3.0
        // is parsed as floating point and is rejected too.
        if (!id.is_number_integer()) throw Qwen3AsrError::invalidVocabulary();
        // When two texts carry the same id, the one visited later stays. The reader's default
        // object type iterates in key order, so {"a": 5, "b": 5} leaves 5 -> "b".
        vocabulary[id.get<int64_t>()] = piece;
    }
    info(decoderonly::format("Loaded vocabulary: %ld tokens", static_cast<long>(vocabulary.size())));
    return vocabulary;
}

// Both models get the same compute units. The parts load in a fixed order, so with several files
// missing the error names the first in that order: encoder, decoder, embeddings, vocabulary.
Qwen3AsrModels Qwen3AsrModels::load(const fs::path& directory, platform::MLComputeUnits computeUnits) {
    platform::MLModelConfiguration configuration;
    configuration.computeUnits = computeUnits;
    info(decoderonly::format("Loading Qwen3-ASR models (2-model pipeline) from %s", directory.c_str()));
    const auto start = std::chrono::steady_clock::now();
    Qwen3AsrModels models;
    models.audioEncoder = compileAndLoadModel(audioEncoderName, directory, configuration);
    models.decoderStateful = compileAndLoadModel(decoderName, directory, configuration);
    models.embeddingWeights = loadEmbeddings(directory);
    // Logged before the vocabulary is read, so the time covers the two models and the embeddings
    // only.
    info(decoderonly::format("Loaded Qwen3-ASR models (2-model) in %.2fs", secondsSince(start)));
    models.vocabulary = loadVocabulary(directory);
    return models;
}

} // namespace sonexa
