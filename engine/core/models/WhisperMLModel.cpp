/*
 * Keeps the current model behind a mutex and hands it out as a shared_ptr, so whoever took it can
 * go on using it after a replacement. Loading and unloading both go through setModel.
 */
#include "engine/core/models/WhisperMLModel.h"

namespace auralex {

std::shared_ptr<platform::MLModel> WhisperMLModel::model() const
{
    std::lock_guard lock(mutex_);
    return model_;
}

void WhisperMLModel::setModel(std::shared_ptr<platform::MLModel> model)
{
    // Declared outside the block so that it outlives the lock: destroying a model under mutex_
    // would hold up callers of model().
    std::shared_ptr<platform::MLModel> previous;
    {
        std::lock_guard lock(mutex_);
        previous = std::exchange(model_, std::move(model));
    }
    // `previous` is released here, outside the lock.
}

void WhisperMLModel::loadModel(const std::filesystem::path& location, platform::MLComputeUnits computeUnits, bool prewarm)
{
    platform::MLModelConfiguration configuration;
    configuration.computeUnits = computeUnits;
    // The load runs without the lock, so model() stays available meanwhile, and a throw here comes
    // before setModel is reached.
    auto loaded = platform::MLModel::load(location, configuration);
    setModel(prewarm ? nullptr : std::move(loaded));
}

void WhisperMLModel::unloadModel()
{
    setModel(nullptr);
}

vantor::ModelState WhisperMLModel::modelState() const
{
    return model() ? vantor::ModelState::loaded : vantor::ModelState::unloaded;
}

} // namespace auralex
