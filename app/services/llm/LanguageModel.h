#pragma once

#include <charconv>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

namespace parlora {

// One request for text from a language model.
struct GenerationRequest {
    std::string prompt;
    std::optional<std::string> system;
    bool json = false; // the answer must be one JSON object
    // Called with each piece of the answer as it arrives, on the thread that runs the request.
    std::function<void(const std::string& piece)> onToken;
    float temperature = 0.0f;
    // Ends a streamed answer early when requested (what arrived so far is returned); the Azure path
    // does not stream and runs to its end.
    std::stop_token stop;
};

// Where the summary, the tags, the live agent and the chat get their text from; the router is the
// application's one implementation. routeGeneration() blocks until the whole answer is there; never call it
// on the UI thread.
class LanguageModel {
public:
    virtual ~LanguageModel() = default;
    virtual std::string routeGeneration(const GenerationRequest& request) = 0;
};

// The temperature as a JSON number with the float's shortest spelling (0.2, not 0.20000000298023224).
inline double temperatureValue(float temperature) {
    char buffer[32];
    auto end = std::to_chars(buffer, buffer + sizeof buffer, temperature).ptr;
    double value = temperature;
    std::from_chars(buffer, end, value);
    return value;
}

} // namespace parlora
