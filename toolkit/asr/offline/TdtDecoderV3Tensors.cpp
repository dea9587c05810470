// The checks and copies between the models' tensors and the decoder's fixed step arrays.

#include <cstring>
#include <limits>

#include "toolkit/asr/offline/TdtDecoderV3.h"
#include "toolkit/shared/ml/ANEMemoryUtils.h"
#include "toolkit/shared/ml/ASRError.h"

namespace sonexa {

using platform::MLMultiArray;
using platform::MLMultiArrayDataType;

namespace {

// Serves both as the size that identifies the hidden axis of a projection and as the number of
// elements copied into the step array.
constexpr std::int64_t tensorPredictionWidth = 640;

// Sizes and strides are held as 64-bit values; the copy routines below refuse those outside this
// range before they touch the data.
bool fitsInt32(std::int64_t value) {
    return value >= std::numeric_limits<std::int32_t>::min() && value <= std::numeric_limits<std::int32_t>::max();
}

// A strided single-precision copy of `count` elements.
void stridedCopy(std::int64_t count, const float* source, std::int64_t sourceStride, float* destination,
                 std::int64_t destinationStride) {
    // Only when both sides are contiguous can one block move do the work. memmove allows
    // overlapping ranges, and a copy onto itself is skipped.
    if (sourceStride == 1 && destinationStride == 1) {
        if (source != destination) std::memmove(destination, source, static_cast<std::size_t>(count) * sizeof(float));
        return;
    }
    // With source stride 188 and destination stride 1, element 2 is read at offset 376 and written
    // at offset 2.
    for (std::int64_t i = 0; i < count; ++i) destination[i * destinationStride] = source[i * sourceStride];
}

} // namespace

EncoderFrameView TdtDecoderV3::validateEncoderOutput(const std::shared_ptr<MLMultiArray>& encoderOutput,
                                                     std::int64_t encoderSequenceLength, std::int64_t hiddenSize) {
    const auto& shape = encoderOutput->shape();
    if (shape.size() != 3) throw ASRError::processingFailed("Invalid encoder output shape: " + describeShape(shape));
    if (shape[0] != 1) throw ASRError::processingFailed("Unsupported batch dimension: " + std::to_string(shape[0]));
    EncoderFrameView view;
    view.hiddenSize = hiddenSize;
    view.array = encoderOutput;
    // Axis 1 is tried first, so if both axes equal hiddenSize the layout is taken as [1, H, T].
    if (shape[1] == hiddenSize) {
        view.hiddenAxis = 1;
        view.timeAxis = 2;
    } else if (shape[2] == hiddenSize) {
        view.hiddenAxis = 2;
        view.timeAxis = 1;
    } else {
        throw ASRError::processingFailed("Encoder hidden size mismatch: " + describeShape(shape) + ", expected " +
                                         std::to_string(hiddenSize));
    }
    // Strides count elements, not bytes, because copyEncoderFrame adds them to a float pointer.
    view.timeStride = encoderOutput->strides()[static_cast<std::size_t>(view.timeAxis)];
    view.hiddenStride = encoderOutput->strides()[static_cast<std::size_t>(view.hiddenAxis)];
    // The smaller of the two limits wins: 188 frames in the tensor with a stated length of 120
    // give 120, and a stated length of 400 gives 188. A zero or negative length is refused by the
    // next check.
    view.validFrames = std::min(shape[static_cast<std::size_t>(view.timeAxis)], encoderSequenceLength);
    if (view.validFrames < 1) throw ASRError::processingFailed("Encoder output has no frames");
    // The element type must be settled before the cast below, which would otherwise read other
    // data as floats.
    if (encoderOutput->dataType() != MLMultiArrayDataType::float32)
        throw ASRError::processingFailed("Unsupported encoder output type: " + platform::toString(encoderOutput->dataType()));
    // The raw pointer stays valid because the view also holds a share of the array it points into.
    view.dataPointer = static_cast<const float*>(encoderOutput->dataPointer());
    return view;
}

void TdtDecoderV3::copyEncoderFrame(std::int64_t frameIndex, const EncoderFrameView& view, float* destination,
                                    std::int64_t destinationStride) {
    // Bounded by validFrames rather than the tensor's time size, so frames past the stated length
    // are never copied.
    if (frameIndex < 0 || frameIndex >= view.validFrames)
        throw ASRError::processingFailed("Encoder frame index out of range: " + std::to_string(frameIndex));
    // For a contiguous [1, 1024, 188] tensor the time stride is 1 and the hidden stride 188: frame
    // 5 starts at offset 5 and its hidden element 2 lies at 381. For [1, 188, 1024] the same frame
    // starts at 5120 and its elements are adjacent.
    const float* source = view.dataPointer + frameIndex * view.timeStride;
    // A zero stride would fill the whole step with copies of one element.
    if (view.hiddenStride == 0) throw ASRError::processingFailed("Invalid hidden stride: 0");
    if (!fitsInt32(view.hiddenSize)) throw ASRError::processingFailed("Hidden size exceeds supported range");
    if (!fitsInt32(view.hiddenStride)) throw ASRError::processingFailed("Hidden stride exceeds supported range");
    if (!fitsInt32(destinationStride)) throw ASRError::processingFailed("Destination stride exceeds supported range");
    stridedCopy(view.hiddenSize, source, view.hiddenStride, destination, destinationStride);
}

std::shared_ptr<MLMultiArray> TdtDecoderV3::normalizeDecoderProjection(const MLMultiArray& projection,
                                                                       const std::shared_ptr<MLMultiArray>& destination) {
    const auto& shape = projection.shape();
    if (shape.size() != 3) throw ASRError::processingFailed("Invalid decoder projection rank: " + describeShape(shape));
    if (shape[0] != 1)
        throw ASRError::processingFailed("Unsupported decoder batch dimension: " + std::to_string(shape[0]));
    if (projection.dataType() != MLMultiArrayDataType::float32)
        throw ASRError::processingFailed("Unsupported decoder projection type: " + platform::toString(projection.dataType()));
    std::size_t hiddenAxis = 0, timeAxis = 0;
    // Either layout is accepted, and the result is [1, 640, 1] in both cases, so later steps need
    // not know which one the model produced.
    if (shape[2] == tensorPredictionWidth) {
        hiddenAxis = 2;
        timeAxis = 1;
    } else if (shape[1] == tensorPredictionWidth) {
        hiddenAxis = 1;
        timeAxis = 2;
    } else {
        throw ASRError::processingFailed("Decoder projection hidden size mismatch: " + describeShape(shape));
    }
    // The copy starts at the data pointer and takes a single vector, so there must be exactly one
    // time position.
    if (shape[timeAxis] != 1)
        throw ASRError::processingFailed("Decoder projection time axis must be 1: " + describeShape(shape));

    std::shared_ptr<MLMultiArray> target = destination;
    if (target) {
        const auto& d = target->shape();
        // A prepared array must match exactly, because the copy writes 640 floats along axis 1
        // without looking at its shape again.
        if (target->dataType() != MLMultiArrayDataType::float32 || d != std::vector<std::int64_t>{1, tensorPredictionWidth, 1}) {
            std::string dims;
            for (std::size_t i = 0; i < d.size(); ++i) dims += (i ? "x" : "") + std::to_string(d[i]);
            throw ASRError::processingFailed("Prepared decoder step shape mismatch: " + dims);
        }
    } else {
        target = ANEMemoryUtils::createAlignedArray({1, tensorPredictionWidth, 1}, MLMultiArrayDataType::float32, true);
    }
    // Strides come from the arrays themselves instead of being worked out from the shape, so a
    // layout with gaps between elements is still copied correctly.
    const std::int64_t sourceStride = projection.strides()[hiddenAxis];
    const std::int64_t destinationStride = target->strides()[1];
    if (!fitsInt32(destinationStride))
        throw ASRError::processingFailed("Decoder destination stride exceeds supported range");
    if (!fitsInt32(sourceStride)) throw ASRError::processingFailed("Decoder projection stride exceeds supported range");
    stridedCopy(tensorPredictionWidth, static_cast<const float*>(projection.dataPointer()), sourceStride,
                static_cast<float*>(target->dataPointer()), destinationStride);
    return target;
}

} // namespace sonexa
