/*
 * Copies arrays between strided memories while converting element types, and converts dense runs
 * between half and single precision. A strided copy first turns its two runtime type tags into
 * template types, then walks the outer dimensions and handles the innermost one as a row. Rows
 * dense on both sides take a bulk path, which for half and single precision leads to the dense
 * converters. Those choose between vector and scalar loops by a processor check made once per
 * process.
 */
#include "platform/ml/ScalarConversion.h"

#include <cstring>

#include <immintrin.h>

namespace platform {
namespace {

// The target attribute allows these instructions in this function alone, so it may be called only
// after hasF16c() has returned true.
__attribute__((target("avx,f16c"))) void halfToFloatF16c(const Float16* source, float* destination, std::size_t count) {
    std::size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        const __m128i halves = _mm_loadu_si128(reinterpret_cast<const __m128i*>(source + i));
        _mm256_storeu_ps(destination + i, _mm256_cvtph_ps(halves));
    }
    // The tail that fills no vector: with count 19, two rounds convert 16 values and this loop the
    // last 3, so nothing past count is touched.
    for (; i < count; ++i) destination[i] = static_cast<float>(source[i]);
}

__attribute__((target("avx,f16c"))) void floatToHalfF16c(const float* source, Float16* destination, std::size_t count) {
    std::size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        // The rounding mode is fixed here, to nearest with ties to even, whatever mode the thread
        // has set.
        const __m128i halves = _mm256_cvtps_ph(_mm256_loadu_ps(source + i), _MM_FROUND_TO_NEAREST_INT);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(destination + i), halves);
    }
    for (; i < count; ++i) destination[i] = static_cast<Float16>(source[i]);
}

bool hasF16c() {
    static const bool supported = __builtin_cpu_supports("avx") && __builtin_cpu_supports("f16c");
    return supported;
}

// Strides count elements, not bytes, and both stride vectors need an entry for each dimension of
// the shape.
template <typename Source, typename Destination>
void copyTyped(const Source* source, const std::vector<int64_t>& shape, const std::vector<int64_t>& sourceStrides,
               Destination* destination, const std::vector<int64_t>& destinationStrides) {
    if (shape.empty()) {
        destination[0] = convertScalar<Destination>(source[0]);
        return;
    }
    // The loop below copies a row before it tests any outer index, so a shape such as {0, 3} has
    // to leave here.
    for (int64_t dimension : shape) {
        if (dimension == 0) return;
    }
    const std::size_t rank = shape.size();
    const int64_t rowLength = shape[rank - 1];
    const int64_t sourceStep = sourceStrides[rank - 1];
    const int64_t destinationStep = destinationStrides[rank - 1];
    std::vector<int64_t> index(rank, 0);
    int64_t sourceOffset = 0;
    int64_t destinationOffset = 0;
    while (true) {
        const Source* from = source + sourceOffset;
        Destination* to = destination + destinationOffset;
        if (sourceStep == 1 && destinationStep == 1) {
            if constexpr (std::is_same_v<Source, Destination>) {
                // Equal types need no conversion, but the two rows must not overlap.
                std::memcpy(to, from, static_cast<std::size_t>(rowLength) * sizeof(Source));
            } else if constexpr (std::is_same_v<Source, Float16> && std::is_same_v<Destination, float>) {
                convertHalfToFloat(from, to, static_cast<std::size_t>(rowLength));
            } else if constexpr (std::is_same_v<Source, float> && std::is_same_v<Destination, Float16>) {
                convertFloatToHalf(from, to, static_cast<std::size_t>(rowLength));
            } else {
                for (int64_t i = 0; i < rowLength; ++i) to[i] = convertScalar<Destination>(from[i]);
            }
        } else {
            for (int64_t i = 0; i < rowLength; ++i)
                to[i * destinationStep] = convertScalar<Destination>(from[i * sourceStep]);
        }
        // Advance the outer index (all but the innermost dimension), last outer index fastest.
        std::size_t k = rank - 1;
        // Works like an odometer. With shape {2, 3} and source strides {4, 1}, rows start at
        // offsets 0 and 4; then index 0 reaches 2, the offset 8 is wound back to 0, and the copy
        // ends.
        while (k > 0) {
            --k;
            ++index[k];
            sourceOffset += sourceStrides[k];
            destinationOffset += destinationStrides[k];
            if (index[k] < shape[k]) break;
            sourceOffset -= index[k] * sourceStrides[k];
            destinationOffset -= index[k] * destinationStrides[k];
            index[k] = 0;
            if (k == 0) return;
        }
        // A single dimension has no outer index to run out, so without this the same row would be
        // copied forever.
        if (rank == 1) return;
    }
}

} // namespace

void convertHalfToFloat(const Float16* source, float* destination, std::size_t count) {
    if (hasF16c()) return halfToFloatF16c(source, destination, count);
    for (std::size_t i = 0; i < count; ++i) destination[i] = static_cast<float>(source[i]);
}

void convertFloatToHalf(const float* source, Float16* destination, std::size_t count) {
    if (hasF16c()) return floatToHalfF16c(source, destination, count);
    for (std::size_t i = 0; i < count; ++i) destination[i] = static_cast<Float16>(source[i]);
}

void copyStrided(const void* source, MLMultiArrayDataType sourceType, const std::vector<int64_t>& shape,
                 const std::vector<int64_t>& sourceStrides, void* destination, MLMultiArrayDataType destinationType,
                 const std::vector<int64_t>& destinationStrides) {
    // The visitors' null pointers carry only a type. The casts are unchecked, so each tag must
    // match what its memory holds.
    visitDataType(sourceType, [&]<typename Source>(Source*) {
        visitDataType(destinationType, [&]<typename Destination>(Destination*) {
            copyTyped(static_cast<const Source*>(source), shape, sourceStrides, static_cast<Destination*>(destination),
                      destinationStrides);
        });
    });
}

} // namespace platform
