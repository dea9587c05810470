#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace sonexa {

// The CosyVoice3 pipeline's one error. The safetensors reader raises invalidSafetensors; the pipeline
// raises the others. `what()` is the user-facing description.
class CosyVoice3Error : public std::runtime_error {
public:
    enum class Kind {
        modelFileNotFound,
        invalidFixture,
        invalidSafetensors,
        prefillTooLong,
        sequenceTooLong,
        predictionFailed,
        embeddingTableMissing,
        invalidShape,
        notInitialized,
    };

    static CosyVoice3Error modelFileNotFound(std::string paths) { return {Kind::modelFileNotFound, std::move(paths)}; }
    static CosyVoice3Error invalidFixture(std::string m) { return {Kind::invalidFixture, std::move(m)}; }
    static CosyVoice3Error invalidSafetensors(std::string m) { return {Kind::invalidSafetensors, std::move(m)}; }
    static CosyVoice3Error prefillTooLong(std::int64_t length) { return {Kind::prefillTooLong, std::to_string(length)}; }
    static CosyVoice3Error sequenceTooLong(std::int64_t length) { return {Kind::sequenceTooLong, std::to_string(length)}; }
    static CosyVoice3Error predictionFailed(std::string stage) { return {Kind::predictionFailed, std::move(stage)}; }
    static CosyVoice3Error embeddingTableMissing(std::string n) { return {Kind::embeddingTableMissing, std::move(n)}; }
    static CosyVoice3Error invalidShape(std::string m) { return {Kind::invalidShape, std::move(m)}; }
    static CosyVoice3Error notInitialized() { return {Kind::notInitialized, {}}; }

    Kind kind() const { return kind_; }
    // The payload: a path list, a detail text or a decimal length; empty for notInitialized.
    const std::string& message() const { return message_; }

    static std::string describe(Kind kind, const std::string& message);

private:
    CosyVoice3Error(Kind kind, std::string message)
        : std::runtime_error(describe(kind, message)), kind_(kind), message_(std::move(message)) {}
    Kind kind_;
    std::string message_;
};

} // namespace sonexa
