/*
 * Picks the back end from the settings on each call and forwards the request to one of two
 * clients. Both Ollama cases use the same model setting and differ in the address and in one flag.
 */
#include "app/services/llm/LLMRouter.h"

#include "app/services/llm/AzureOpenAIClient.h"
#include "app/services/llm/LLMSettings.h"
#include "app/services/llm/OllamaService.h"

namespace parlora {

LLMRouter::LLMRouter(platform::UserDefaults& defaults, OllamaService& ollama, AzureOpenAIClient& azure)
    : defaults_(defaults), ollama_(ollama), azure_(azure) {}

std::string LLMRouter::routeGeneration(const GenerationRequest& request) {
    switch (LLMSettings::backend(defaults_)) {
    case LLMBackend::localOllama:
        // No address is passed here; the remote case passes the stored one.
        return ollama_.generate(LLMSettings::ollamaModel(defaults_), request.prompt, request.system, std::nullopt,
                                request.temperature, true, request.json, request.onToken, request.stop);
    case LLMBackend::remoteOllama:
        return ollama_.generate(LLMSettings::ollamaModel(defaults_), request.prompt, request.system,
                                LLMSettings::remoteOllamaURL(defaults_), request.temperature, false, request.json,
                                request.onToken, request.stop);
    case LLMBackend::azureOpenAI:
        // The json flag and the stop token are dropped here, so callers must cope with an answer
        // that has text around its JSON.
        return azure_.azureChat(request.prompt, request.system, request.temperature);
    }
    return {};
}

} // namespace parlora
