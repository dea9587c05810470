#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "toolkit/tts/kokoro/KokoroSynthesisResult.h"

namespace sonexa::KokoroSynthesizer {

// Voice style vectors from "<voice>.json": a number list, {"embedding": list}, {<voice>: list},
// {"<phoneme count>": list, ...} (the count's key, else the largest below it), or the first list of
// any other object. Files are looked for in ./voices, ., then <cache>/Models/kokoro/voices; a voice
// without a usable file falls back to "af_heart" with a warning.
// Thread rule: callable from any thread; the two process-wide caches share one lock, never held
// while a file is read.

struct VoiceEmbeddingPayload {
    std::filesystem::path sourceURL;
    nlohmann::json json;
};

struct VoiceEmbeddingData {
    std::string voiceID;
    std::vector<float> vector;
    float l2Norm = 0;
};

std::optional<std::vector<float>> floatVector(const nlohmann::json& value);
std::optional<std::vector<float>> parseVoiceEmbedding(const nlohmann::json& value, const std::string& voice,
                                                      std::int64_t phonemeCount);
std::vector<std::filesystem::path> voiceCandidateURLs(const std::string& voice, const std::filesystem::path& cwd,
                                                      const std::filesystem::path& voicesFolder);
VoiceEmbeddingPayload loadVoicePayload(const std::string& voice, const std::vector<std::filesystem::path>& candidates);

struct ResolvedVoiceVector {
    std::optional<std::vector<float>> vector;
    bool fromCache = false;
    std::filesystem::path location;
};
ResolvedVoiceVector resolveVoiceVector(const std::string& voice, const std::filesystem::path& cwd,
                                       const std::filesystem::path& voicesFolder, std::int64_t phonemeCount);

// Throws TTSError::modelNotFound when neither the voice nor "af_heart" gives a vector, or when its
// length is not `expectedLength`; voice ids other than letters, digits, "_" and "-" are refused first.
VoiceEmbeddingData loadVoiceEmbedding(const std::string& voice, std::int64_t phonemeCount,
                                      std::int64_t expectedLength);
// One vector per distinct input-id count of the entries.
std::map<std::int64_t, VoiceEmbeddingData> loadVoiceEmbeddings(const std::string& voice,
                                                               const std::vector<ChunkEntry>& entries,
                                                               std::int64_t expectedLength);
// True when the file the voice would be read from now has been read in this process.
bool isVoicePayloadCached(const std::string& voice);

} // namespace sonexa::KokoroSynthesizer
