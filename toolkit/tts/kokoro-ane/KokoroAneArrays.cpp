/*
 * Builds dense arrays from plain values and makes converted copies of existing ones. The public
 * functions fix the element types and hand over to two local helpers, one for values coming in and
 * one for array-to-array copies. Nothing is kept between calls, and a result is a new array or
 * vector, except in the output lookup, which passes on the pointer held by the feature value.
 */
#include "toolkit/tts/kokoro-ane/KokoroAneArrays.h"

#include <stdexcept>

#include "toolkit/tts/kokoro-ane/KokoroAneError.h"

namespace sonexa::KokoroAneArrays {

using platform::MLMultiArray;
using platform::MLMultiArrayDataType;

namespace {

// T must be the C++ type that sourceType names, because the values travel on as a bare pointer
// plus that tag.
template <typename T>
ArrayPtr makeArray(const Shape& shape, std::span<const T> values, MLMultiArrayDataType sourceType,
                   MLMultiArrayDataType type) {
    auto array = std::make_shared<MLMultiArray>(shape, type);
    // The copy below gets no length, so the count has to be checked first. Shape {1, 3} with two
    // values throws "array of 3 elements given 2 values".
    if (static_cast<std::int64_t>(values.size()) != array->count())
        throw std::invalid_argument("array of " + std::to_string(array->count()) + " elements given " +
                                    std::to_string(values.size()) + " values");
    array->copyElementsFrom(values.data(), sourceType);
    return array;
}

ArrayPtr copyTo(const MLMultiArray& source, MLMultiArrayDataType type) {
    auto copy = std::make_shared<MLMultiArray>(source.shape(), type);
    source.copyElementsTo(copy->dataPointer(), type);
    return copy;
}

} // namespace

ArrayPtr makeInt32Array(const Shape& shape, std::span<const std::int32_t> values) {
    return makeArray(shape, values, MLMultiArrayDataType::int32, MLMultiArrayDataType::int32);
}

ArrayPtr makeFloat16Array(const Shape& shape, std::span<const float> values) {
    return makeArray(shape, values, MLMultiArrayDataType::float32, MLMultiArrayDataType::float16);
}

ArrayPtr makeFloat32Array(const Shape& shape, std::span<const float> values) {
    return makeArray(shape, values, MLMultiArrayDataType::float32, MLMultiArrayDataType::float32);
}

ArrayPtr copyToFloat16(const MLMultiArray& source) { return copyTo(source, MLMultiArrayDataType::float16); }

ArrayPtr copyToFloat32(const MLMultiArray& source) { return copyTo(source, MLMultiArrayDataType::float32); }

// The vector gets its full size first because the copy writes through a raw pointer. A source
// without elements gives an empty vector.
std::vector<float> readFloats(const MLMultiArray& source) {
    std::vector<float> values(static_cast<std::size_t>(source.count()));
    source.copyElementsTo(values.data(), MLMultiArrayDataType::float32);
    return values;
}

ArrayPtr outputArray(const platform::MLFeatureProvider& result, const std::string& name, const std::string& stage) {
    const auto value = result.featureValue(name);
    // An absent feature, one of another type and a null array end in the same error, with "nil" as
    // the shape received.
    if (!value || value->type() != platform::MLFeatureType::multiArray || !value->multiArrayValue())
        throw KokoroAneError::unexpectedOutputShape(stage, "MLMultiArray for '" + name + "'", "nil");
    return value->multiArrayValue();
}

} // namespace sonexa::KokoroAneArrays
