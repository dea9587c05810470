#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "toolkit/tts/pocket/PocketTtsVoiceData.h"
#include "toolkit/tts/pocket/SentencePieceTokenizer.h"

namespace sonexa {

// The fixed data of one language pack: the BOS embedding, the text embedding table and the tokenizer.
struct PocketTtsConstantsBundle {
    std::vector<float> bosEmbedding;   // exactly 32 values
    std::vector<float> textEmbedTable; // rows of 1024 values; row i embeds token id i
    SentencePieceTokenizer tokenizer;
};

// Reads a language pack's "constants_bin" folder and the voice snapshots stored there.
// Thread rule: stateless functions; safe from any thread.
namespace PocketTtsConstantsLoader {

class LoadError : public std::runtime_error {
public:
    enum class Kind { fileNotFound, invalidSize, malformed, tokenizerLoadFailed };
    static LoadError fileNotFound(std::string text) { return {Kind::fileNotFound, std::move(text), 0, 0}; }
    static LoadError invalidSize(std::string text, std::int64_t expected, std::int64_t actual) {
        return {Kind::invalidSize, std::move(text), expected, actual};
    }
    static LoadError malformed(std::string text) { return {Kind::malformed, std::move(text), 0, 0}; }
    static LoadError tokenizerLoadFailed(std::string text) { return {Kind::tokenizerLoadFailed, std::move(text), 0, 0}; }

    Kind kind() const { return kind_; }
    const std::string& text() const { return text_; }
    std::int64_t expected() const { return expected_; }
    std::int64_t actual() const { return actual_; }

private:
    LoadError(Kind kind, std::string text, std::int64_t expected, std::int64_t actual);
    Kind kind_;
    std::string text_;
    std::int64_t expected_;
    std::int64_t actual_;
};

// The letters, numbers and "_" of a voice name, in order.
std::string cleanVoiceName(const std::string& voiceName);
// Throws LoadError or the file system's error.
PocketTtsConstantsBundle load(const std::filesystem::path& languageDirectory);
// Only letters, numbers and "_" of the name are kept, so a name cannot leave "constants_bin".
PocketTtsVoiceData loadVoice(const std::string& voiceName, const std::filesystem::path& languageDirectory);

struct SafetensorsTensor {
    std::string dtype;
    std::vector<std::int64_t> shape;
    std::int64_t byteOffset = 0;
    std::int64_t byteCount = 0;
};
// Every tensor's range is checked to lie inside the file; `name` only appears in error texts.
std::map<std::string, SafetensorsTensor> parseSafetensors(std::span<const std::uint8_t> bytes, const std::string& name);
PocketTtsVoiceCacheSnapshot readVoiceSnapshot(const std::filesystem::path& path, const std::string& name);

} // namespace PocketTtsConstantsLoader

} // namespace sonexa
