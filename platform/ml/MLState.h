#pragma once

#include "platform/ml/MLMultiArray.h"

#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace platform {

// The state buffers of one stateful model, made by MLModel::makeState() with every buffer zero-filled;
// stateful predictions read them and keep the model's updated values. Between predictions the buffers
// stay in the form the model computes in (float16 buffers as float32); withMultiArray shows one in its
// declared type.
// Thread rule: internally locked; predictions using one state run one at a time.
class MLState {
public:
    ~MLState();
    MLState(const MLState&) = delete;
    MLState& operator=(const MLState&) = delete;

    // Runs `body` with the named state buffer in its declared shape and element type; what `body`
    // writes (or leaves) there is exactly what the next prediction reads. The array is valid only
    // during `body`. Throws MLError (stateInvalid) for an unknown name.
    void withMultiArray(const std::string& stateName, const std::function<void(MLMultiArray&)>& body);

    struct Storage; // the buffers as the model's tensors; defined inside platform/ml

private:
    friend class MLModel;
    MLState(const void* owner, std::unique_ptr<Storage> storage);

    const void* owner_; // the model implementation that made this state
    std::unique_ptr<Storage> storage_;
    std::mutex mutex_;
};

} // namespace platform
