/*
 * Carries a kind for code to branch on, the raw message and a full sentence for the user; callers
 * create it through the named factories, as the constructor is private.
 */
#pragma once

#include <stdexcept>
#include <string>

namespace sonexa {

// The StyleTTS2 engine's one error. `what()` is the user-facing description.
class StyleTTS2Error : public std::runtime_error {
public:
    enum class Kind { downloadFailed, corruptedModel, modelNotFound, processingFailed, invalidConfiguration };

    static StyleTTS2Error downloadFailed(std::string m) { return {Kind::downloadFailed, std::move(m)}; }
    static StyleTTS2Error corruptedModel(std::string name) { return {Kind::corruptedModel, std::move(name)}; }
    static StyleTTS2Error modelNotFound(std::string name) { return {Kind::modelNotFound, std::move(name)}; }
    static StyleTTS2Error processingFailed(std::string m) { return {Kind::processingFailed, std::move(m)}; }
    static StyleTTS2Error invalidConfiguration(std::string m) { return {Kind::invalidConfiguration, std::move(m)}; }

    Kind kind() const { return kind_; }
    // The bare text without the sentence around it: "config.json" here, where `what()` reads
    // "StyleTTS2 model config.json not found".
    const std::string& message() const { return message_; }
    std::string errorDescription() const { return what(); }

    static std::string describe(Kind kind, const std::string& message);

private:
    // The base class is initialised before the members, so `describe` reads `message` while it is
    // still intact; only afterwards is it moved.
    StyleTTS2Error(Kind kind, std::string message)
        : std::runtime_error(describe(kind, message)), kind_(kind), message_(std::move(message)) {}
    Kind kind_;
    std::string message_;
};

} // namespace sonexa
