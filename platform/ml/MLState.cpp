#include "platform/ml/MLState.h"

#include "platform/ml/MLError.h"
#include "platform/ml/MLStateStorage.h"
#include "platform/ml/ScalarConversion.h"

namespace platform {

MLState::MLState(const void* owner, std::unique_ptr<Storage> storage) : owner_(owner), storage_(std::move(storage)) {}
MLState::~MLState() = default;

void MLState::withMultiArray(const std::string& stateName, const std::function<void(MLMultiArray&)>& body) {
    std::lock_guard lock(mutex_);
    auto found = storage_->buffers.find(stateName);
    if (found == storage_->buffers.end())
        throw MLError(MLError::Kind::stateInvalid, "the model state has no buffer \"" + stateName + "\"", {}, stateName);
    Storage::Buffer& buffer = found->second;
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
