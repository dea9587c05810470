#pragma once

#include <stdexcept>
#include <string>

namespace parlora {

// Failures of the Azure path of the router; what() is the German description.
class LLMRouterError : public std::runtime_error {
public:
    enum class Kind { generationFailed, azureNotConfigured };

    static LLMRouterError generationFailed(const std::string& detail) {
        return {Kind::generationFailed, "Generierung fehlgeschlagen: " + detail};
    }
    static LLMRouterError azureNotConfigured() {
        return {Kind::azureNotConfigured,
                "Azure OpenAI ist nicht konfiguriert (Endpoint / Deployment / Schlüssel fehlen)."};
    }

    Kind kind() const { return kind_; }

private:
    LLMRouterError(Kind kind, const std::string& description) : std::runtime_error(description), kind_(kind) {}
    Kind kind_;
};

} // namespace parlora
