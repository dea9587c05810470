#pragma once

#include <stdexcept>
#include <string>

namespace sonexa {

// The encoder-decoder recogniser's own failures; the description is a fixed prefix per case followed
// by the message. Thread rule: an immutable value.
class CohereAsrError : public std::runtime_error {
public:
    enum class Kind { modelNotFound, encodingFailed, decodingFailed, invalidInput, generationFailed };

    static CohereAsrError modelNotFound(std::string message) { return {Kind::modelNotFound, std::move(message)}; }
    static CohereAsrError encodingFailed(std::string message) { return {Kind::encodingFailed, std::move(message)}; }
    static CohereAsrError decodingFailed(std::string message) { return {Kind::decodingFailed, std::move(message)}; }
    static CohereAsrError invalidInput(std::string message) { return {Kind::invalidInput, std::move(message)}; }
    static CohereAsrError generationFailed(std::string message) {
        return {Kind::generationFailed, std::move(message)};
    }

    Kind kind() const { return kind_; }
    const std::string& message() const { return message_; }
    std::string errorDescription() const { return what(); }

private:
    CohereAsrError(Kind kind, std::string message);
    Kind kind_;
    std::string message_;
};

} // namespace sonexa
