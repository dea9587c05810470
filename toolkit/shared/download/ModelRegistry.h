#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>

namespace sonexa::ModelRegistry {

// The address text the URL parser refused.
class Error : public std::runtime_error {
public:
    enum class Kind { invalidURL };
    explicit Error(std::string text)
        : std::runtime_error("Invalid URL construction: " + text), kind(Kind::invalidURL), text(std::move(text)) {}
    Kind kind;
    std::string text;
};

// Keys of the proxy dictionary.
inline constexpr const char* kHTTPSEnable = "HTTPSEnable";
inline constexpr const char* kHTTPSProxy = "HTTPSProxy";
inline constexpr const char* kHTTPSPort = "HTTPSPort";
inline constexpr const char* kHTTPEnable = "HTTPEnable";
inline constexpr const char* kHTTPProxy = "HTTPProxy";
inline constexpr const char* kHTTPPort = "HTTPPort";

using ProxyValue = std::variant<bool, std::string, std::int64_t>;
using ProxyDictionary = std::map<std::string, ProxyValue>;

inline constexpr const char* kDefaultBaseURL = "https://huggingface.co";

// The override, else "REGISTRY_URL", else "MODEL_REGISTRY_URL", else the public hub; decided on every read.
std::string baseURL();
// Stores the override (also an empty one). Set it before any download starts.
void setBaseURL(std::string url);
// Forgets the override again (for tests that try several settings in one process).
void resetBaseURL();

std::string apiModels(const std::string& repository, const std::string& path);
std::string apiDatasets(const std::string& repository, const std::string& path);
std::string resolveModel(const std::string& repository, const std::string& path);
std::string resolveDataset(const std::string& repository, const std::string& path);
std::string datasetResolvePrefix(const std::string& repository);

// From "https_proxy" and "http_proxy", read afresh; absent when neither gives a proxy.
std::optional<ProxyDictionary> proxyConfiguration();
// Three entries for kind "HTTPS" or "HTTP"; absent (with a warning) for an address without host or port.
std::optional<ProxyDictionary> applyProxy(const std::string& address, const std::string& kind);

} // namespace sonexa::ModelRegistry
