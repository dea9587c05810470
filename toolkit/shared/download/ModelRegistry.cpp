/*
 * Builds the web addresses for model and dataset downloads and turns proxy environment variables
 * into a dictionary. Each address starts from baseURL, which is evaluated again on every call, so
 * a changed override affects the next address but not those already built. The override is
 * process-wide state behind one mutex.
 */
#include "toolkit/shared/download/ModelRegistry.h"

#include <cstdlib>
#include <mutex>

#include "toolkit/shared/text/AppLogger.h"
#include "toolkit/shared/download/ParsedURL.h"

namespace sonexa::ModelRegistry {

namespace {

// A function-local static is created on first use, thread-safely, so calls during another file's
// static initialisation also work.
std::mutex& overrideMutex() {
    static std::mutex m;
    return m;
}

// Returns a bare reference, so callers must hold overrideMutex for as long as they use it.
std::optional<std::string>& overrideSlot() {
    static std::optional<std::string> value;
    return value;
}

const AppLogger& logger() {
    static const AppLogger instance("ModelRegistry");
    return instance;
}

// Checks syntax only. A relative reference passes too, so an empty base still yields
// "/api/models/...".
std::string checked(std::string text) {
    if (!ParsedURL::parse(text)) throw Error(std::move(text));
    return text;
}

} // namespace

std::string baseURL() {
    {
        std::lock_guard lock(overrideMutex());
        // Tests presence, not content: an override set to an empty string wins over the
        // environment.
        if (overrideSlot()) return *overrideSlot();
    }
    if (const char* value = std::getenv("REGISTRY_URL")) return value;
    if (const char* value = std::getenv("MODEL_REGISTRY_URL")) return value;
    return kDefaultBaseURL;
}

void setBaseURL(std::string url) {
    std::lock_guard lock(overrideMutex());
    overrideSlot() = std::move(url);
}

void resetBaseURL() {
    std::lock_guard lock(overrideMutex());
    overrideSlot().reset();
}

std::string apiModels(const std::string& repository, const std::string& path) {
    // The slash is added here, so the base must not end in one.
    return checked(baseURL() + "/api/models/" + repository + "/" + path);
}

std::string apiDatasets(const std::string& repository, const std::string& path) {
    return checked(baseURL() + "/api/datasets/" + repository + "/" + path);
}

std::string resolveModel(const std::string& repository, const std::string& path) {
    return checked(baseURL() + "/" + repository + "/resolve/main/" + path);
}

std::string resolveDataset(const std::string& repository, const std::string& path) {
    return checked(baseURL() + "/datasets/" + repository + "/resolve/main/" + path);
}

std::string datasetResolvePrefix(const std::string& repository) {
    // Unlike its neighbours, this result is unchecked and has no trailing slash.
    return baseURL() + "/datasets/" + repository + "/resolve/main";
}

std::optional<ProxyDictionary> applyProxy(const std::string& address, const std::string& kind) {
    const auto url = ParsedURL::parse(address);
    // The port must be written out, as no default is filled in. "localhost:8080" is refused
    // because "localhost" parses as the scheme, leaving no host.
    if (!url || !url->host || url->host->empty() || !url->port) {
        logger().warning("Invalid " + kind + " proxy URL: " + address);
        return std::nullopt;
    }
    const char *enableKey, *proxyKey, *portKey;
    if (kind == "HTTPS") {
        enableKey = kHTTPSEnable, proxyKey = kHTTPSProxy, portKey = kHTTPSPort;
    } else if (kind == "HTTP") {
        enableKey = kHTTPEnable, proxyKey = kHTTPProxy, portKey = kHTTPPort;
    } else {
        return std::nullopt;
    }
    logger().info("Configured " + kind + " proxy: " + *url->host + ":" + std::to_string(*url->port));
    return ProxyDictionary{{enableKey, true}, {proxyKey, *url->host}, {portKey, std::int64_t{*url->port}}};
}

std::optional<ProxyDictionary> proxyConfiguration() {
    // The HTTPS and HTTP entries use different keys, so merging drops nothing.
    ProxyDictionary dictionary;
    if (const char* value = std::getenv("https_proxy"))
        if (auto entries = applyProxy(value, "HTTPS")) dictionary.merge(*entries);
    if (const char* value = std::getenv("http_proxy"))
        if (auto entries = applyProxy(value, "HTTP")) dictionary.merge(*entries);
    if (dictionary.empty()) return std::nullopt;
    return dictionary;
}

} // namespace sonexa::ModelRegistry
