#pragma once

#include "app/services/llm/LanguageModel.h"

namespace platform {
class UserDefaults;
}

namespace parlora {

class AzureOpenAIClient;
class OllamaService;

// The one way the application asks a language model for text. Reads the chosen back end and model
// afresh on every call and hands the request to the Ollama client (the program's own local server or
// a remote one) or to the Azure OpenAI client; errors reach the caller unchanged. The Azure path does
// not stream and asks for no JSON format: the token callback is never called there.
// Thread rule: stateless; blocks the caller, so never call it on the UI thread. Token callbacks run on
// the calling thread.
class LLMRouter final : public LanguageModel {
public:
    LLMRouter(platform::UserDefaults& defaults, OllamaService& ollama, AzureOpenAIClient& azure);

    std::string routeGeneration(const GenerationRequest& request) override;

private:
    platform::UserDefaults& defaults_;
    OllamaService& ollama_;
    AzureOpenAIClient& azure_;
};

} // namespace parlora
