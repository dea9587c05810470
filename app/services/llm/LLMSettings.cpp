/*
 * Maps stored texts to language-model settings, filling in defaults when the store yields no
 * string. Nothing is cached or validated here.
 */
#include "app/services/llm/LLMSettings.h"

#include "platform/defaults/UserDefaults.h"

namespace parlora {

std::string_view toString(LLMBackend backend) {
    switch (backend) {
    case LLMBackend::localOllama: return "localOllama";
    case LLMBackend::remoteOllama: return "remoteOllama";
    case LLMBackend::azureOpenAI: return "azureOpenAI";
    }
    return "localOllama";
}

namespace LLMSettings {

std::string text(const platform::UserDefaults& defaults, const std::string& key, const std::string& fallback) {
    // The fallback replaces a missing value, not an empty one: a stored empty text is returned as
    // it is.
    return defaults.string(key).value_or(fallback);
}

LLMBackend backend(const platform::UserDefaults& defaults) {
    auto stored = defaults.string(kBackend);
    // A missing value compares unequal to both names and so ends at the local server, like an
    // unknown name. The spellings must match those in toString().
    if (stored == "remoteOllama") return LLMBackend::remoteOllama;
    if (stored == "azureOpenAI") return LLMBackend::azureOpenAI;
    return LLMBackend::localOllama;
}

std::string ollamaModel(const platform::UserDefaults& defaults) { return text(defaults, kOllamaModel, kDefaultOllamaModel); }

std::string remoteOllamaURL(const platform::UserDefaults& defaults) {
    return text(defaults, kRemoteOllamaURL, kDefaultRemoteOllamaURL);
}

} // namespace LLMSettings

} // namespace parlora
