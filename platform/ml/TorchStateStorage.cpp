#include "platform/ml/TorchStateStorage.h"

#include "platform/ml/MLError.h"
#include "platform/ml/ScalarConversion.h"

namespace platform {

void TorchStateStorage::withMultiArray(const std::string& stateName, const std::function<void(MLMultiArray&)>& body) {
    auto found = buffers.find(stateName);
    if (found == buffers.end())
        throw MLError(MLError::Kind::stateInvalid, "the model state has no buffer \"" + stateName + "\"", {}, stateName);
    Buffer& buffer = found->second;
    if (buffer.declared != MLMultiArrayDataType::float16) {
        // Kept in the declared type already: the caller works on the tensor's own memory.
        MLMultiArray shown(buffer.tensor.data_ptr(), buffer.shape, buffer.declared, MLMultiArray::defaultStrides(buffer.shape));
        body(shown);
        return;
    }
    // The whole buffer goes back, so after this call the model reads exactly the float16 values the caller
    // saw or wrote, as if the state had been kept in float16 all along.
    float* values = buffer.tensor.data_ptr<float>();
    const auto count = static_cast<std::size_t>(buffer.tensor.numel());
    MLMultiArray shown(buffer.shape, MLMultiArrayDataType::float16);
    convertFloatToHalf(values, shown.data<Float16>(), count);
    try {
        body(shown);
    } catch (...) {
        convertHalfToFloat(shown.data<Float16>(), values, count);
        throw;
    }
    convertHalfToFloat(shown.data<Float16>(), values, count);
}

} // namespace platform
