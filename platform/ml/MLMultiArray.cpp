/*
 * Lays out, allocates and addresses strided arrays. The constructors and view() turn a shape and
 * strides into an element count and an extent, the number of elements of memory a view may cover.
 * Element access then runs in two steps: offset() or offsetOfLinearIndex() checks the index and
 * applies the strides, and readAt() or writeAt() converts at that offset without a further check.
 * Whole-array copies hand both layouts to copyStrided. Strides, offsets and extents count
 * elements, not bytes.
 */
#include "platform/ml/MLMultiArray.h"

#include "platform/ml/ScalarConversion.h"
#include "platform/ml/MLError.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

namespace platform {
namespace {

constexpr std::size_t kAlignment = 64;

std::string describeShape(const std::vector<int64_t>& shape) {
    std::string text = "[";
    for (std::size_t i = 0; i < shape.size(); ++i) text += (i ? ", " : "") + std::to_string(shape[i]);
    return text + "]";
}

// An empty shape counts 1 element, a scalar, and a zero dimension gives 0.
int64_t elementCount(const std::vector<int64_t>& shape) {
    int64_t count = 1;
    for (int64_t dimension : shape) {
        // Checked for every dimension, so [0, -1] throws even though its product is already 0.
        if (dimension < 0)
            throw MLError(MLError::Kind::invalidArgument, "MLMultiArray: negative dimension in shape " + describeShape(shape));
        count *= dimension;
    }
    return count;
}

// One past the furthest element offset the strides reach (0 for an array without elements).
int64_t reach(const std::vector<int64_t>& shape, const std::vector<int64_t>& strides) {
    if (strides.size() != shape.size())
        throw MLError(MLError::Kind::invalidArgument, "MLMultiArray: " + std::to_string(strides.size()) +
                                                          " strides for shape " + describeShape(shape));
    int64_t furthest = 0;
    for (std::size_t k = 0; k < shape.size(); ++k) {
        // Non-negative strides keep element [0, 0, ...] at the lowest address, so the extent can
        // be measured forward from data_ alone. A zero stride is accepted and repeats the same
        // memory.
        if (strides[k] < 0)
            throw MLError(MLError::Kind::invalidArgument, "MLMultiArray: negative stride for shape " + describeShape(shape));
        if (shape[k] == 0) return 0;
        // The last index of each dimension gives the furthest offset: shape [2, 3] with strides
        // [16, 1] gives 1*16 + 2*1 = 18, so the reach is 19.
        furthest += (shape[k] - 1) * strides[k];
    }
    return furthest + 1;
}

} // namespace

std::vector<int64_t> MLMultiArray::defaultStrides(const std::vector<int64_t>& shape) {
    std::vector<int64_t> strides(shape.size(), 1);
    // Works from the innermost dimension outwards: [2, 3, 4] gives [12, 4, 1]. A zero dimension
    // counts as 1 here, so [2, 0, 4] gives [4, 4, 1] rather than zero strides.
    for (std::size_t k = shape.size(); k-- > 1;) strides[k - 1] = strides[k] * std::max<int64_t>(shape[k], 1);
    return strides;
}

// The shape is copied, not moved, into the delegated call, because defaultStrides reads it among
// the same arguments, whose evaluation order is unspecified.
MLMultiArray::MLMultiArray(std::vector<int64_t> shape, MLMultiArrayDataType dataType)
    : MLMultiArray(shape, dataType, defaultStrides(shape)) {}

MLMultiArray::MLMultiArray(std::vector<int64_t> shape, MLMultiArrayDataType dataType, std::vector<int64_t> strides)
    : shape_(std::move(shape)), strides_(std::move(strides)), dataType_(dataType) {
    count_ = elementCount(shape_);
    // The extent covers whole outermost rows, padding included, so views may use a last row's padding.
    int64_t elements = reach(shape_, strides_);
    // Shape [2, 3] with strides [16, 1] reaches 19 elements but gets 2*16 = 32. The maximum
    // matters when the outermost stride is not the largest: [3, 2] with strides [1, 3] reaches 6,
    // while 3*1 is only 3.
    if (elements > 0 && !shape_.empty()) elements = std::max(elements, shape_[0] * strides_[0]);
    const std::size_t size = elementSize(dataType_);
    std::size_t bytes = static_cast<std::size_t>(elements) * size;
    // Rounded up because aligned_alloc wants a multiple of the alignment: 19 float32 elements are
    // 76 bytes and become 128. The minimum of 64 gives an array without elements a real allocation
    // too.
    bytes = std::max(kAlignment, (bytes + kAlignment - 1) / kAlignment * kAlignment);
    data_ = std::aligned_alloc(kAlignment, bytes);
    if (!data_)
        throw MLError(MLError::Kind::invalidArgument, "MLMultiArray: cannot allocate " + std::to_string(bytes) + " bytes");
    std::memset(data_, 0, bytes);
    extentElements_ = elements;
    deallocator_ = [](void* bytesToFree) { std::free(bytesToFree); };
}

// Empty strides mean dense ones. The extent is exactly the reach, without the last row's padding,
// since nothing tells how much memory the caller has beyond it. If the constructor throws, the
// deallocator is not called and the memory stays with the caller.
MLMultiArray::MLMultiArray(void* dataPointer, std::vector<int64_t> shape, MLMultiArrayDataType dataType,
                           std::vector<int64_t> strides, Deallocator deallocator)
    : shape_(std::move(shape)), strides_(std::move(strides)), dataType_(dataType) {
    count_ = elementCount(shape_);
    if (strides_.empty() && !shape_.empty()) strides_ = defaultStrides(shape_);
    extentElements_ = reach(shape_, strides_);
    // Null is accepted only for an array without elements.
    if (!dataPointer && extentElements_ > 0)
        throw MLError(MLError::Kind::invalidArgument, "MLMultiArray: null data pointer");
    data_ = dataPointer;
    deallocator_ = std::move(deallocator);
}

MLMultiArray::~MLMultiArray() {
    // Views carry no deallocator, so destroying one only drops its hold on base_.
    if (deallocator_) deallocator_(data_);
}

std::shared_ptr<MLMultiArray> MLMultiArray::view(std::shared_ptr<MLMultiArray> base, int64_t elementOffset,
                                                 std::vector<int64_t> shape, std::vector<int64_t> strides) {
    if (!base) throw MLError(MLError::Kind::invalidArgument, "MLMultiArray view of no array");
    if (strides.empty()) strides = defaultStrides(shape);
    const int64_t viewReach = reach(shape, strides);
    // Called only for its exception. A negative dimension would shrink the reach ([-1] with stride
    // 1 gives -1) and could slip through the range check below.
    elementCount(shape);
    // Ending exactly at the extent is allowed: with 32 elements, a dense view of 16 fits at offset
    // 16 but not at 17.
    if (elementOffset < 0 || elementOffset + viewReach > base->extentElements_)
        throw MLError(MLError::Kind::invalidArgument,
                      "MLMultiArray view of shape " + describeShape(shape) + " at element " +
                          std::to_string(elementOffset) + " reaches past its source's " +
                          std::to_string(base->extentElements_) + " elements");
    auto* start = static_cast<unsigned char*>(base->data_) + elementOffset * static_cast<int64_t>(elementSize(base->dataType_));
    auto result = std::make_shared<MLMultiArray>(start, std::move(shape), base->dataType_, std::move(strides));
    // Replaces the view's own reach with everything left of the base, so a view of this view can
    // cover memory that this one skips.
    result->extentElements_ = base->extentElements_ - elementOffset;
    // Moved last, because the lines above still read the base.
    result->base_ = std::move(base);
    return result;
}

bool MLMultiArray::isContiguous() const {
    if (count_ <= 1) return true;
    const auto dense = defaultStrides(shape_);
    for (std::size_t k = 0; k < shape_.size(); ++k) {
        // A dimension of size 1 has index 0 only, so its stride never matters: [1, 4] with strides
        // [16, 1] is contiguous.
        if (shape_[k] != 1 && strides_[k] != dense[k]) return false;
    }
    return true;
}

void MLMultiArray::checkType(MLMultiArrayDataType wanted) const {
    if (wanted != dataType_)
        throw MLError(MLError::Kind::invalidArgument,
                      "MLMultiArray holds " + toString(dataType_) + ", not " + toString(wanted));
}

int64_t MLMultiArray::offset(std::span<const int64_t> index) const {
    if (index.size() != shape_.size())
        throw MLError(MLError::Kind::invalidArgument, "MLMultiArray: index of rank " + std::to_string(index.size()) +
                                                          " for shape " + describeShape(shape_));
    int64_t result = 0;
    for (std::size_t k = 0; k < index.size(); ++k) {
        if (index[k] < 0 || index[k] >= shape_[k])
            throw MLError(MLError::Kind::invalidArgument, "MLMultiArray: index " + std::to_string(index[k]) +
                                                              " outside dimension " + std::to_string(k) + " of shape " +
                                                              describeShape(shape_));
        result += index[k] * strides_[k];
    }
    return result;
}

int64_t MLMultiArray::offsetOfLinearIndex(int64_t linearIndex) const {
    // This also protects the divisions below: with a zero dimension count_ is 0 and every index is
    // rejected here.
    if (linearIndex < 0 || linearIndex >= count_)
        throw MLError(MLError::Kind::invalidArgument, "MLMultiArray: linear index " + std::to_string(linearIndex) +
                                                          " outside " + std::to_string(count_) + " elements");
    int64_t result = 0;
    for (std::size_t k = shape_.size(); k-- > 0;) {
        // Peels off the innermost index first. For shape [2, 3] with strides [16, 1], linear index
        // 4 gives 4 % 3 = 1, then 4 / 3 = 1, so the offset is 1*1 + 1*16 = 17.
        result += (linearIndex % shape_[k]) * strides_[k];
        linearIndex /= shape_[k];
    }
    return result;
}

double MLMultiArray::readAt(int64_t elementOffset) const {
    return visitDataType(dataType_, [&]<typename T>(T*) {
        return static_cast<double>(static_cast<const T*>(data_)[elementOffset]);
    });
}

void MLMultiArray::writeAt(int64_t elementOffset, double newValue) {
    visitDataType(dataType_, [&]<typename T>(T*) {
        static_cast<T*>(data_)[elementOffset] = convertScalar<T>(newValue);
    });
}

double MLMultiArray::value(std::span<const int64_t> index) const { return readAt(offset(index)); }
double MLMultiArray::value(int64_t linearIndex) const { return readAt(offsetOfLinearIndex(linearIndex)); }
void MLMultiArray::setValue(std::span<const int64_t> index, double newValue) { writeAt(offset(index), newValue); }
void MLMultiArray::setValue(int64_t linearIndex, double newValue) { writeAt(offsetOfLinearIndex(linearIndex), newValue); }

// The destination needs room for count() elements of `type`; padding has no place in it, so [2, 3]
// with strides [16, 1] fills 6 elements.
void MLMultiArray::copyElementsTo(void* destination, MLMultiArrayDataType type) const {
    copyStrided(data_, dataType_, shape_, strides_, destination, type, defaultStrides(shape_));
}

void MLMultiArray::copyElementsFrom(const void* source, MLMultiArrayDataType type) {
    copyStrided(source, type, shape_, defaultStrides(shape_), data_, dataType_, strides_);
}

} // namespace platform
