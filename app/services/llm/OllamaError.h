#pragma once

#include <stdexcept>
#include <string>

namespace parlora {

// A failure of the Ollama client or of the local server it manages; what() is the German
// description the screens show.
class OllamaError : public std::runtime_error {
public:
    enum class Kind {
        modelNotFound,     // payload: the model name
        generationFailed,  // payload: the detail ("HTTP 404")
        binaryNotFound,
        daemonUnreachable,
        pullFailed,        // payload: the server's reason; a refused download is no success
        addressUnusable,   // payload: the local server's address as it was set
    };

    static OllamaError modelNotFound(const std::string& model);
    static OllamaError generationFailed(const std::string& detail);
    static OllamaError binaryNotFound();
    static OllamaError daemonUnreachable();
    static OllamaError pullFailed(const std::string& detail);
    // `fault` says what is wrong with the address, as the end of a German sentence.
    // A long address is named shortened, with its length; the payload keeps it whole.
    static OllamaError addressUnusable(const std::string& address, const std::string& fault);

    Kind kind() const { return kind_; }
    const std::string& payload() const { return payload_; }

private:
    OllamaError(Kind kind, std::string payload, const std::string& description)
        : std::runtime_error(description), kind_(kind), payload_(std::move(payload)) {}
    Kind kind_;
    std::string payload_;
};

} // namespace parlora
