#pragma once

#include <stdexcept>
#include <string>

namespace sonexa {

// The decoder-only recogniser's error: a kind and its text; what() is the description (a fixed
// prefix per kind followed by the text).
class Qwen3AsrError : public std::runtime_error {
public:
    enum class Kind { modelNotFound, encoderFailed, decoderFailed, generationFailed, invalidVocabulary };

    static Qwen3AsrError modelNotFound(std::string name) { return {Kind::modelNotFound, std::move(name)}; }
    static Qwen3AsrError encoderFailed(std::string text) { return {Kind::encoderFailed, std::move(text)}; }
    static Qwen3AsrError decoderFailed(std::string text) { return {Kind::decoderFailed, std::move(text)}; }
    static Qwen3AsrError generationFailed(std::string text) { return {Kind::generationFailed, std::move(text)}; }
    static Qwen3AsrError invalidVocabulary() { return {Kind::invalidVocabulary, {}}; }

    Kind kind() const { return kind_; }
    // The case's payload (empty for invalidVocabulary).
    const std::string& message() const { return message_; }
    // "Qwen3-ASR model not found: ", "Audio encoder failed: ", "Decoder failed: ", "Generation failed: "
    // followed by the payload, or "Invalid vocabulary file".
    std::string errorDescription() const { return what(); }

    static std::string describe(Kind kind, const std::string& message);

private:
    Qwen3AsrError(Kind kind, std::string message);
    Kind kind_;
    std::string message_;
};

} // namespace sonexa
