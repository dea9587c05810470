#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/ml/MLModel.h"
#include "platform/ml/MLModelConfiguration.h"
#include "toolkit/asr/families/decoder_only/EmbeddingWeights.h"
#include "toolkit/shared/download/DownloadUtils.h"
#include "toolkit/shared/download/Repo.h"

namespace sonexa {

// The two published weight variants of the decoder-only recogniser.
enum class Qwen3AsrVariant { f32, int8 };

// "f32", "int8".
std::string_view toString(Qwen3AsrVariant variant);
// Exact, case-sensitive match.
std::optional<Qwen3AsrVariant> qwen3AsrVariantFromRawValue(std::string_view raw);
// qwen3Asr ("Tidewell/qwen3-asr-0.6b-coreml/f32") or qwen3AsrInt8 (".../int8").
Repo repo(Qwen3AsrVariant variant);

// Everything the decoder-only recogniser runs on, loaded from one model folder:
//   "qwen3_asr_audio_encoder_v2" and "qwen3_asr_decoder_stateful" as compiled models (.mlmodelc), or as
//   packages (.mlpackage) that the first load compiles in place; "qwen3_asr_embeddings.bin" (see
//   EmbeddingWeights); "vocab.json", an object from byte-level token text to id, held as id -> text.
// Logs to the system log under "Sonexa" / "Qwen3AsrModels".
// Thread rule: a plain value; the loaded models may be used from any thread. The static operations
// share no state; two concurrent first loads of one package folder are not coordinated.
struct Qwen3AsrModels {
    std::shared_ptr<platform::MLModel> audioEncoder;
    std::shared_ptr<platform::MLModel> decoderStateful;
    std::shared_ptr<const EmbeddingWeights> embeddingWeights;
    std::map<int64_t, std::string> vocabulary;

    static constexpr const char* audioEncoderName = "qwen3_asr_audio_encoder_v2";
    static constexpr const char* decoderName = "qwen3_asr_decoder_stateful";
    static constexpr const char* embeddingsFileName = "qwen3_asr_embeddings.bin";
    static constexpr const char* vocabularyFileName = "vocab.json";

    // <user data folder (the temporary folder when there is none)>/Sonexa/Models.
    static std::filesystem::path modelsRootDirectory();
    // The root followed by the variant's repository name without "-coreml": qwen3-asr-0.6b/f32 or /int8.
    static std::filesystem::path defaultCacheDirectory(Qwen3AsrVariant variant);
    // Both compiled models, the embedding file and the vocabulary are present.
    static bool modelsExist(const std::filesystem::path& directory);

    // Downloads the variant's repository unless the folder (the given one, else the default) is
    // complete; with `force` the folder is deleted first. A given folder receives the files itself.
    // Returns the folder; download errors pass through.
    static std::filesystem::path download(Qwen3AsrVariant variant,
                                          const std::optional<std::filesystem::path>& directory = std::nullopt,
                                          bool force = false, const DownloadUtils::ProgressHandler& progress = {});
    static Qwen3AsrModels downloadAndLoad(Qwen3AsrVariant variant,
                                          const std::optional<std::filesystem::path>& directory = std::nullopt,
                                          platform::MLComputeUnits computeUnits = platform::MLComputeUnits::all,
                                          const DownloadUtils::ProgressHandler& progress = {});
    // Loads all four from a folder; the first failure is thrown (Qwen3AsrError or the platform's error).
    static Qwen3AsrModels load(const std::filesystem::path& directory,
                               platform::MLComputeUnits computeUnits = platform::MLComputeUnits::all);
    // <name>.mlmodelc, else <name>.mlpackage compiled once into <name>.mlmodelc beside it; else
    // Qwen3AsrError modelNotFound(name).
    static std::shared_ptr<platform::MLModel> compileAndLoadModel(const std::string& name,
                                                                  const std::filesystem::path& directory,
                                                                  const platform::MLModelConfiguration& configuration);
    static std::shared_ptr<const EmbeddingWeights> loadEmbeddings(const std::filesystem::path& directory);
    // Qwen3AsrError modelNotFound("vocab.json") when missing, invalidVocabulary when not an object of
    // integers; parse errors of the JSON reader pass through.
    static std::map<int64_t, std::string> loadVocabulary(const std::filesystem::path& directory);
};

} // namespace sonexa
