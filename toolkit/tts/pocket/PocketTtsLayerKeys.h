#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/ml/MLModelDescription.h"

namespace platform {
class MLModel;
}

namespace sonexa {

// Which outputs of "cond_step" and "flowlm_step" carry each layer's new cache and position (and, for
// "flowlm_step", the transformer output and end-of-speech logit), found from output shapes alone.
// Thread rule: a plain value; discovery is a pure function of the model description.
struct PocketTtsLayerKeys {
    std::vector<std::string> cacheKeys;
    std::vector<std::string> positionKeys;
    std::optional<std::string> transformerOut;
    std::optional<std::string> eosLogit;

    class DiscoveryError : public std::runtime_error {
    public:
        enum class Kind { shapeMismatch, positionMismatch, missingFlowLMOutputs };
        static DiscoveryError shapeMismatch(const std::string& modelName, std::int64_t expectedLayers, std::int64_t actualCaches);
        static DiscoveryError positionMismatch(const std::string& modelName, std::int64_t cacheCount, std::int64_t positionCount);
        static DiscoveryError missingFlowLMOutputs(const std::string& modelName, bool hasTransformer, bool hasEos);
        Kind kind() const { return kind_; }

    private:
        DiscoveryError(Kind kind, const std::string& text) : std::runtime_error(text), kind_(kind) {}
        Kind kind_;
    };

    static PocketTtsLayerKeys discover(const platform::MLModelDescription& description, bool isFlowLM,
                                       std::int64_t expectedLayers, const std::string& modelName);
    static PocketTtsLayerKeys discover(const platform::MLModel& model, bool isFlowLM, std::int64_t expectedLayers,
                                       const std::string& modelName);

    // (N − 1) / 2 for "new_cache_<N>_…", INT64_MAX for any other name.
    static std::int64_t cacheKey(const std::string& name);
    // The decimal number the name ends with, INT64_MAX when it ends in none or it does not fit.
    static std::int64_t trailingNumber(const std::string& name);
};

} // namespace sonexa
