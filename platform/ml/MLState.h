#pragma once

#include "platform/ml/MLMultiArray.h"

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace platform {

// The state buffers of one stateful model, made by MLModel::makeState() with every buffer zero-filled;
// stateful predictions read them and store the model's updated values back.
// Thread rule: internally locked; predictions using one state run one at a time.
class MLState {
public:
    // Runs `body` with the named state buffer (its declared shape and element type); what `body`
    // writes is what the next prediction reads. Throws MLError (stateInvalid) for an unknown name.
    void withMultiArray(const std::string& stateName, const std::function<void(MLMultiArray&)>& body);

private:
    friend class MLModel;
    MLState(const void* owner, std::map<std::string, std::shared_ptr<MLMultiArray>> buffers);

    const void* owner_; // the model implementation that made this state
    std::map<std::string, std::shared_ptr<MLMultiArray>> buffers_;
    std::mutex mutex_;
};

} // namespace platform
