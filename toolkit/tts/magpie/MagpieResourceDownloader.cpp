/*
 * Fills a local folder with the models and tokenizer files that speech synthesis needs, going to
 * the network when something is absent. downloadModels drives the work: it checks the required
 * entries, then the optional prefill model, then hands each requested language to
 * downloadTokenizerFiles. Existence on disk is the only test of presence, so size and content are
 * not compared. Errors from the repository download or a tokenizer file reach the caller, while a
 * failed prefill fetch is only logged.
 */
#include "toolkit/tts/magpie/MagpieResourceDownloader.h"

#include <cstdlib>
#include <fstream>

#include "toolkit/shared/download/AssetDownloader.h"
#include "toolkit/shared/download/ModelNames.h"
#include "toolkit/shared/download/ModelRegistry.h"
#include "toolkit/tts/common/MagpieError.h"

namespace sonexa {

namespace {
const AppLogger& logger() {
    static const AppLogger instance("MagpieResourceDownloader");
    return instance;
}

// decoder_prefill is not listed because synthesis can run without it; adding it here would make
// its absence trigger the repository download.
const std::vector<std::string> requiredNames{MagpieConstants::Files::textEncoder, MagpieConstants::Files::decoderStep,
                                             MagpieConstants::Files::nanocodecDecoder,
                                             MagpieConstants::Files::constantsDirectory};

// The temporary file sits in the destination's own folder, so the rename stays within one
// directory. downloadTokenizerFiles treats an existing name as done, so a half-written file must
// not carry the final name. A leftover .part from an earlier run is truncated and reused.
void writeAtomically(const std::filesystem::path& destination, const std::string& bytes) {
    const auto temporary = destination.parent_path() / (destination.filename().string() + ".part");
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), std::streamsize(bytes.size()));
        if (!out) throw std::runtime_error("cannot write " + temporary.string());
    }
    // The block above has closed the stream by now, so buffered bytes are handed over before the
    // name changes.
    std::filesystem::rename(temporary, destination);
}
} // namespace

std::string MagpieTokenizerFiles::tokenizerName(MagpieLanguage language) {
    switch (language) {
    case MagpieLanguage::english: return "english_phoneme";
    case MagpieLanguage::spanish: return "spanish_phoneme";
    case MagpieLanguage::german: return "german_phoneme";
    case MagpieLanguage::french: return "french_chartokenizer";
    case MagpieLanguage::italian: return "italian_phoneme";
    case MagpieLanguage::vietnamese: return "vietnamese_phoneme";
    case MagpieLanguage::mandarin: return "mandarin_phoneme";
    case MagpieLanguage::hindi: return "hindi_chartokenizer";
    }
    return {};
}

// For Spanish the stem gives spanish_phoneme_token2id.json and spanish_phoneme_phoneme_dict.json;
// the doubled word belongs to the name. The Mandarin names are spelled out because several of them
// do not start with the stem.
std::vector<std::string> MagpieTokenizerFiles::files(MagpieLanguage language) {
    const std::string name = tokenizerName(language);
    switch (language) {
    case MagpieLanguage::mandarin:
        return {"mandarin_phoneme_token2id.json",          "mandarin_phoneme_pinyin_dict.json",
                "mandarin_phoneme_tone_dict.json",         "mandarin_phoneme_ascii_letter_dict.json",
                "mandarin_pypinyin_char_dict.json",        "mandarin_pypinyin_phrase_dict.json",
                "mandarin_jieba_dict.json"};
    case MagpieLanguage::french:
    case MagpieLanguage::hindi: return {name + "_token2id.json"};
    case MagpieLanguage::german: return {name + "_token2id.json", name + "_phoneme_dict.json", name + "_heteronyms.json"};
    default: return {name + "_token2id.json", name + "_phoneme_dict.json"};
    }
}

std::filesystem::path MagpieResourceDownloader::defaultModelsDirectory() {
    // Without HOME the path is relative, so the cache location then depends on the working
    // directory of the process.
    const char* home = std::getenv("HOME");
    const std::filesystem::path folder = std::filesystem::path(home ? home : ".") / ".cache" / "sonexa" / "Models";
    std::filesystem::create_directories(folder);
    return folder;
}

std::filesystem::path MagpieResourceDownloader::downloadModels(const std::set<MagpieLanguage>& languages,
                                                               const std::optional<std::filesystem::path>& directory,
                                                               bool includePrefill,
                                                               const DownloadUtils::ProgressHandler& progress) {
    const auto root = directory ? *directory : defaultModelsDirectory();
    const auto repository = root / "magpie-tts";
    bool missing = false;
    for (const auto& name : requiredNames) missing = missing || !std::filesystem::exists(repository / name);
    if (missing) {
        logger().info("Downloading Magpie TTS models from HuggingFace\u2026");
        DownloadUtils::downloadRepo(Repo::magpieTts, root, std::nullopt, progress);
    } else {
        logger().info("Magpie TTS models found in cache");
    }
    if (includePrefill && !std::filesystem::exists(repository / MagpieConstants::Files::decoderPrefill)) {
        logger().info("Fetching optional decoder_prefill model");
        // Losing this model costs speed, not function: generateCodes asks the store whether it is
        // there and otherwise prefills row by row. The exception therefore ends here.
        try {
            DownloadUtils::downloadRepoSubdirectory(Repo::magpieTts, MagpieConstants::Files::decoderPrefill, repository);
        } catch (const std::exception& error) {
            logger().warning("decoder_prefill unavailable; falling back to step-by-step prefill: " +
                             std::string(error.what()));
        }
    }
    for (MagpieLanguage language : languages) downloadTokenizerFiles(language, repository);
    return repository;
}

void MagpieResourceDownloader::downloadTokenizerFiles(MagpieLanguage language, const std::filesystem::path& repository) {
    const auto files = MagpieTokenizerFiles::files(language);
    if (files.empty()) return;
    const auto folder = tokenizerDirectory(repository);
    std::filesystem::create_directories(folder);
    for (const auto& name : files) {
        const auto destination = folder / name;
        // Each file is tested separately, so a run that failed halfway resumes with the files
        // still absent.
        if (std::filesystem::exists(destination)) continue;
        const std::string remote = "tokenizer/" + name;
        logger().info("Downloading Magpie tokenizer file: " + remote);
        std::string url;
        try {
            url = ModelRegistry::resolveModel(MagpieConstants::repoId, remote);
        } catch (const std::exception& error) {
            throw MagpieError::downloadFailed("failed to resolve HF URL for " + remote + ": " + error.what());
        }
        // A failed fetch and a failed local write both surface as tokenizerDataMissing with the
        // language and file name; a failed URL resolution is reported as downloadFailed instead.
        try {
            const std::string bytes = AssetDownloader::fetchData(url, "magpie tokenizer " + name,
                                                                 DownloadUtils::sharedSession(), logger());
            writeAtomically(destination, bytes);
        } catch (const std::exception&) {
            throw MagpieError::tokenizerDataMissing(toString(language), name);
        }
    }
}

} // namespace sonexa
