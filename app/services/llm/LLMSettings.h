#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace platform {
class UserDefaults;
}

namespace parlora {

// The language-model back ends, stored under "llmBackend" by their names.
enum class LLMBackend { localOllama, remoteOllama, azureOpenAI };

std::string_view toString(LLMBackend backend);

// Readers of the language-model settings; every call reads the store afresh, so a changed setting
// applies to the next request. A missing key, or one holding something else than text, means the default.
// Thread rule: as thread-safe as the store (UserDefaults is).
namespace LLMSettings {

inline constexpr const char* kBackend = "llmBackend";
inline constexpr const char* kOllamaModel = "ollamaModel";
inline constexpr const char* kRemoteOllamaURL = "remoteOllamaURL";
inline constexpr const char* kAzureEndpoint = "azureEndpoint";
inline constexpr const char* kAzureDeployment = "azureDeployment";
inline constexpr const char* kAzureAPIVersion = "azureAPIVersion";
inline constexpr const char* kAzureAPIKey = "azureAPIKey";

inline constexpr const char* kDefaultOllamaModel = "llama3.2:3b";
inline constexpr const char* kDefaultRemoteOllamaURL = "http://localhost:11434";
inline constexpr const char* kDefaultAzureAPIVersion = "2024-08-01-preview";

// "remoteOllama" and "azureOpenAI" name their back ends; anything else is the local server.
LLMBackend backend(const platform::UserDefaults& defaults);
std::string ollamaModel(const platform::UserDefaults& defaults);
// Used as stored: no trimming, no check (an empty text makes the client use its own default host).
std::string remoteOllamaURL(const platform::UserDefaults& defaults);
std::string text(const platform::UserDefaults& defaults, const std::string& key, const std::string& fallback = {});

} // namespace LLMSettings

} // namespace parlora
