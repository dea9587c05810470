#pragma once

#include <optional>
#include <string>

namespace platform {
class HttpClient;
class UserDefaults;
} // namespace platform

namespace parlora {

// Sends one chat-completion request to an Azure OpenAI deployment and returns the first answer's
// text. Reads "azureEndpoint", "azureDeployment", "azureAPIVersion" and "azureAPIKey" afresh on every
// call. Blocks the caller; never call it on the UI thread.
// Thread rule: stateless; any number of calls may run at once.
class AzureOpenAIClient {
public:
    explicit AzureOpenAIClient(platform::UserDefaults& defaults, const platform::HttpClient* http = nullptr);

    // Throws LLMRouterError (not configured; a failure status with the start of the service's
    // error document), platform::NetError (transport, 120-second time-out) or DecodingError.
    std::string azureChat(const std::string& prompt, const std::optional<std::string>& system, float temperature) const;

    // The request address for the stored settings; nothing when they are incomplete or do not form
    // a valid address.
    std::optional<std::string> chatURL() const;

    // The settings screen's connection test.
    static constexpr const char* kConnectionTestPrompt = "Say 'ok' in one word.";

private:
    platform::UserDefaults& defaults_;
    const platform::HttpClient* http_;
};

} // namespace parlora
