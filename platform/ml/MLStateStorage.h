#pragma once

// Internal to platform/ml: the buffers an MLState keeps between predictions, in whatever form the
// implementation that made them computes in (TorchStateStorage.h in the runtime module).

#include "platform/ml/MLState.h"

#include <functional>
#include <string>

namespace platform {

struct MLState::Storage {
    virtual ~Storage() = default;
    // MLState::withMultiArray, with the state's lock held.
    virtual void withMultiArray(const std::string& stateName, const std::function<void(MLMultiArray&)>& body) = 0;
};

} // namespace platform
