#include "platform/ml/MLState.h"

#include "platform/ml/MLError.h"

namespace platform {

MLState::MLState(const void* owner, std::map<std::string, std::shared_ptr<MLMultiArray>> buffers)
    : owner_(owner), buffers_(std::move(buffers)) {}

void MLState::withMultiArray(const std::string& stateName, const std::function<void(MLMultiArray&)>& body) {
    std::lock_guard lock(mutex_);
    auto found = buffers_.find(stateName);
    if (found == buffers_.end())
        throw MLError(MLError::Kind::stateInvalid, "the model state has no buffer \"" + stateName + "\"", {}, stateName);
    body(*found->second);
}

} // namespace platform
