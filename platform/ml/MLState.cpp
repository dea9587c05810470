/*
 * Guards a model's state buffers with one mutex, held while `body` runs, so `body` must not call
 * withMultiArray on the same state again.
 */
#include "platform/ml/MLState.h"

#include "platform/ml/MLStateStorage.h"

namespace platform {

MLState::MLState(const void* owner, std::unique_ptr<Storage> storage) : owner_(owner), storage_(std::move(storage)) {}
MLState::~MLState() = default;

void MLState::withMultiArray(const std::string& stateName, const std::function<void(MLMultiArray&)>& body) {
    std::lock_guard lock(mutex_);
    storage_->withMultiArray(stateName, body);
}

} // namespace platform
