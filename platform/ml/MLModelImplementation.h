#pragma once

// Internal to platform/ml and the runtime module: what a loaded model is behind MLModel. The
// implementation that computes lives in the runtime module (RuntimeModule.h), which alone links
// libtorch; this side only holds the description and forwards.

#include "platform/ml/MLError.h"
#include "platform/ml/MLModel.h"
#include "platform/ml/MLStateStorage.h"

#include <filesystem>
#include <memory>
#include <string>

namespace platform {

struct MLModel::Implementation {
    virtual ~Implementation() = default;

    std::filesystem::path url;
    MLModelConfiguration configuration;
    MLModelDescription description;

    [[noreturn]] void fail(MLError::Kind kind, const std::string& feature, const std::string& message) const {
        throw MLError(kind, "Model " + url.string() + ": " + message, url, feature);
    }

    // One prediction; `state`, when given, was made by this implementation and is locked by the caller.
    virtual std::shared_ptr<MLFeatureProvider> predict(const MLFeatureProvider& from, MLState* state,
                                                       const MLPredictionOptions& options) const = 0;
    // The buffers of a fresh state, every one zero; called only for a model that declares state.
    virtual std::unique_ptr<MLState::Storage> makeStateStorage() const = 0;

protected:
    static MLState::Storage& storageOf(MLState& state) { return *state.storage_; }
};

} // namespace platform
