#pragma once

#include <stdexcept>
#include <string>

namespace sonexa {

// The CosyVoice3 pipeline's error. The safetensors reader raises invalidSafetensors; the pipeline adds
// its own cases here.
class CosyVoice3Error : public std::runtime_error {
public:
    enum class Kind { invalidSafetensors };

    static CosyVoice3Error invalidSafetensors(std::string message) {
        return CosyVoice3Error(Kind::invalidSafetensors, std::move(message));
    }

    Kind kind() const { return kind_; }
    const std::string& message() const { return message_; }

    static std::string describe(Kind kind, const std::string& message);

private:
    CosyVoice3Error(Kind kind, std::string message)
        : std::runtime_error(describe(kind, message)), kind_(kind), message_(std::move(message)) {}
    Kind kind_;
    std::string message_;
};

} // namespace sonexa
