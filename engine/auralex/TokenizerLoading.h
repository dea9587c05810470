#pragma once

#include "engine/core/Constants.h"
#include "engine/core/ModelVariant.h"
#include "engine/core/WhisperTokenizer.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace auralex {

// The Whisper size a model pair belongs to, from the decoder's vocabulary size and the encoder's
// embedding size. Never fails: an unknown vocabulary gives `base` (with an error line), an unknown
// embedding size the vocabulary's fallback (`baseEn` or `base`).
ModelVariant detectWhisperVariant(int64_t logitsSize, int64_t embeddingSize);

// The Whisper size that a model folder's "config.json" (the checkpoint's own configuration, kept
// beside converted models) names through its width "d_model" and its "vocab_size". Absent when the
// folder has no such file, the file cannot be read (logged), or it names no published size; the
// caller then falls back to detectWhisperVariant.
std::optional<ModelVariant> whisperVariantFromConfig(const std::filesystem::path& modelFolder);

// The model-hub repository holding the variant's tokenizer, such as "openai/whisper-tiny.en".
std::string whisperTokenizerName(ModelVariant variant);

// Whether the folder holds a "tokenizer.json".
bool hasTokenizerFile(const std::filesystem::path& folder);

// The first of: the hub folder, the tokenizer folder, the extra search paths (in order), that
// holds a "tokenizer.json"; absent when none does.
std::optional<std::filesystem::path> findLocalTokenizerFolder(const std::filesystem::path& hubFolder,
                                                              const std::optional<std::filesystem::path>& tokenizerFolder,
                                                              const std::vector<std::filesystem::path>& extraSearchPaths);

// The variant's tokenizer: read from the first local folder that holds "tokenizer.json" together
// with "tokenizer_config.json", else fetched from the hub repository of whisperTokenizerName into
// the repository client's folder under `tokenizerFolder` (the client's default base when absent).
// Local failures are logged and fall through to the hub; the hub's failure is thrown
// (platform::NetError, vantor::ModelRepositoryError or TokenizerError).
std::shared_ptr<const WhisperTokenizer> loadWhisperTokenizer(ModelVariant variant,
                                                             const std::optional<std::filesystem::path>& tokenizerFolder,
                                                             const std::vector<std::filesystem::path>& extraSearchPaths,
                                                             bool useBackgroundDownloadSession,
                                                             const std::string& endpoint = std::string(Constants::modelHubEndpoint));
std::shared_ptr<const WhisperTokenizer> loadWhisperTokenizer(ModelVariant variant,
                                                             const std::optional<std::filesystem::path>& tokenizerFolder,
                                                             bool useBackgroundDownloadSession);

} // namespace auralex
