#pragma once

// Internal to the runtime module: an MLState's buffers as the model's tensors.

#include "platform/ml/MLMultiArrayDataType.h"
#include "platform/ml/MLStateStorage.h"

#include <ATen/core/Tensor.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace platform {

struct TorchStateStorage final : MLState::Storage {
    struct Buffer {
        MLMultiArrayDataType declared;
        std::vector<int64_t> shape;
        // In the compute type (float32 for float16 buffers), dense, and reachable from nothing but this
        // state, so forward may update it in place and withMultiArray may write into it.
        at::Tensor tensor;
    };
    std::map<std::string, Buffer> buffers;

    void withMultiArray(const std::string& stateName, const std::function<void(MLMultiArray&)>& body) override;
};

} // namespace platform
