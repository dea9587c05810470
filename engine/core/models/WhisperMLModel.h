#pragma once

#include "engine/support/ModelState.h"
#include "platform/ml/MLModel.h"

#include <filesystem>
#include <memory>
#include <mutex>

namespace auralex {

// A wrapper that owns one compiled model of the engine. Loading and unloading have default forms
// that the engine's wrappers use as they stand.
// Thread rule: `model` may be read, replaced and dropped from any thread; a prediction keeps the
// model it started with alive until it ends.
class WhisperMLModel {
public:
    virtual ~WhisperMLModel() = default;

    virtual std::shared_ptr<platform::MLModel> model() const;
    virtual void setModel(std::shared_ptr<platform::MLModel> model);

    // Loads the compiled model at `location` with the given compute units and no other setting.
    // A load failure (platform::MLError) passes through and leaves `model` as it was. With `prewarm`
    // the loaded model is released at once and `model` becomes absent: the load was only to
    // specialise the model for this machine.
    virtual void loadModel(const std::filesystem::path& location, platform::MLComputeUnits computeUnits, bool prewarm);
    virtual void unloadModel();

    // loaded while a model is present, unloaded otherwise.
    vantor::ModelState modelState() const;

private:
    mutable std::mutex mutex_;
    std::shared_ptr<platform::MLModel> model_;
};

} // namespace auralex
