/*
 * Fetches repository files that are not yet on disk and returns their local paths. downloadModels
 * establishes the repository folder and returns it; the tokenizer, embedding and voice functions
 * take such a folder and add to it. Single files go through fetchInto, while the model set and the
 * tokenizer folder are requested as a group. Presence on disk is the test throughout, so repeated
 * calls with a complete folder start no transfer from here.
 */
#include "toolkit/tts/cosyvoice3/CosyVoice3ResourceDownloader.h"

#include "toolkit/shared/download/AssetDownloader.h"
#include "toolkit/shared/download/ModelNames.h"
#include "toolkit/shared/download/ModelRegistry.h"
#include "toolkit/shared/download/Repo.h"
#include "toolkit/shared/text/AppLogger.h"
#include "toolkit/tts/common/CosyVoice3Error.h"
#include "toolkit/tts/common/TtsResourceDownloader.h"
#include "toolkit/tts/common/UnicodeText.h"
#include "toolkit/tts/cosyvoice3/CosyVoice3Constants.h"

#include <unicode/uchar.h>

namespace sonexa::CosyVoice3ResourceDownloader {
namespace {

namespace fs = std::filesystem;

const AppLogger& logger() {
    // Built on first use; the language makes this initialisation thread-safe.
    static const AppLogger instance("com.sonexa.tts", "CosyVoice3ResourceDownloader");
    return instance;
}

fs::path fetchInto(const std::string& remotePath, const fs::path& destination, const std::string& description) {
    AssetDownloader::Descriptor descriptor;
    descriptor.description = description;
    descriptor.remoteURL = ModelRegistry::resolveModel(repositoryId, remotePath);
    descriptor.destinationURL = destination;
    descriptor.skipIfExists = true;
    descriptor.transferMode = AssetDownloader::TransferMode::file();
    return AssetDownloader::ensure(descriptor, DownloadUtils::sharedSession(), logger());
}

} // namespace

// Accepts Unicode letters and numbers plus "-" and "_". Dots and slashes are refused, so an id
// stays one plain name when it becomes part of a local and a remote path. Combining marks are
// neither letters nor numbers: a precomposed "é" passes, but "e" followed by U+0301 does not.
bool isValidVoiceId(const std::string& voiceId) {
    if (voiceId.empty() || !UnicodeText::isValidUtf8(voiceId)) return false;
    for (char32_t c : UnicodeText::codePoints(voiceId)) {
        if (c == U'-' || c == U'_') continue;
        if ((U_GET_GC_MASK(static_cast<UChar32>(c)) & (U_GC_L_MASK | U_GC_N_MASK)) == 0) return false;
    }
    return true;
}

// The files end up under <base>/Models/cosyvoice3, with the shared cache directory as base when
// none is given. Progress is reported for the model download alone, not for the embedding table.
fs::path downloadModels(const std::optional<fs::path>& baseDirectory, const DownloadUtils::ProgressHandler& progress) {
    const fs::path base = baseDirectory ? *baseDirectory : TtsResourceDownloader::cacheDirectory();
    const fs::path modelsDirectory = base / CosyVoice3Constants::Files::modelsFolder;
    const fs::path repositoryDirectory = modelsDirectory / "cosyvoice3";
    bool allPresent = true;
    // One missing name is enough to request the repository download again.
    for (const auto& name : ModelNames::getRequiredModelNames(Repo::cosyvoice3, std::nullopt))
        if (!fs::exists(repositoryDirectory / name)) allPresent = false;
    if (allPresent) {
        logger().info("CosyVoice3 .mlmodelc bundles found in cache");
    } else {
        logger().info("Downloading CosyVoice3 .mlmodelc bundles from HuggingFace...");
        // Takes the parent folder, whereas the check above looks inside its "cosyvoice3"
        // sub-folder.
        DownloadUtils::downloadRepo(Repo::cosyvoice3, modelsDirectory, std::nullopt, progress);
    }
    // Runs in both cases, because the table may be missing even when all the required models are
    // present.
    downloadRepoFile(CosyVoice3Constants::Files::embeddingsFolder, CosyVoice3Constants::Files::speechEmbeddingFile,
                     repositoryDirectory, "CosyVoice3 speech embedding table");
    return repositoryDirectory;
}

fs::path downloadRepoFile(const std::string& subdirectory, const std::string& fileName,
                          const fs::path& repositoryDirectory, const std::string& description) {
    const fs::path folder = repositoryDirectory / subdirectory;
    // Does nothing if the folder already exists; other file-system failures throw.
    fs::create_directories(folder);
    const fs::path destination = folder / fileName;
    // Existence is the whole test and the content is not examined, so replacing a file means
    // deleting it first.
    if (fs::exists(destination)) return destination;
    fetchInto(subdirectory + "/" + fileName, destination, description);
    return destination;
}

TextFrontendPaths downloadTextFrontendAssets(const fs::path& repositoryDirectory) {
    const fs::path tokenizer = repositoryDirectory / "tokenizer";
    bool present = true;
    // The three files are treated as a set: if one is absent, the whole tokenizer sub-folder is
    // requested.
    for (const char* name : {"vocab.json", "merges.txt", "special_tokens.json"})
        if (!fs::exists(tokenizer / name)) {
            present = false;
            break;
        }
    if (!present) {
        logger().info("Downloading CosyVoice3 tokenizer assets\xE2\x80\xA6");
        DownloadUtils::downloadRepoSubdirectory(Repo::cosyvoice3, "tokenizer", repositoryDirectory);
    }
    const fs::path embeddings = downloadRepoFile(CosyVoice3Constants::Files::embeddingsFolder,
                                                 "embeddings-runtime-fp32.safetensors", repositoryDirectory,
                                                 "CosyVoice3 runtime text embedding table (542 MB)");
    return {tokenizer, embeddings, tokenizer / "special_tokens.json"};
}

fs::path downloadVoice(const std::string& voiceId, const fs::path& repositoryDirectory) {
    // Must come before the id is used in a path, and before any folder is created.
    if (!isValidVoiceId(voiceId)) throw CosyVoice3Error::invalidShape("invalid voice id: " + voiceId);
    const fs::path voices = repositoryDirectory / "voices";
    fs::create_directories(voices);
    const struct {
        std::string file;
        const char* kind;
    } entries[] = {{voiceId + ".safetensors", "voice tensors"}, {voiceId + ".json", "voice metadata"}};
    // Both files are needed, since CosyVoice3PromptAssets::load expects the JSON beside the
    // tensors. They are checked one by one, so if the second transfer fails, the next call fetches
    // just that file.
    for (const auto& entry : entries) {
        if (fs::exists(voices / entry.file)) continue;
        fetchInto("voices/" + entry.file, voices / entry.file, voiceId + " " + entry.kind);
    }
    // The tensor file's path stands for the pair: "voice-1" gives voices/voice-1.safetensors, from
    // which the loader derives voice-1.json.
    return voices / (voiceId + ".safetensors");
}

} // namespace sonexa::CosyVoice3ResourceDownloader
