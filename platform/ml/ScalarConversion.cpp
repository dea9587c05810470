#include "platform/ml/ScalarConversion.h"

#include <cstring>

namespace platform {
namespace {

template <typename Source, typename Destination>
void copyTyped(const Source* source, const std::vector<int64_t>& shape, const std::vector<int64_t>& sourceStrides,
               Destination* destination, const std::vector<int64_t>& destinationStrides) {
    if (shape.empty()) {
        destination[0] = convertScalar<Destination>(source[0]);
        return;
    }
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
                std::memcpy(to, from, static_cast<std::size_t>(rowLength) * sizeof(Source));
            } else {
                for (int64_t i = 0; i < rowLength; ++i) to[i] = convertScalar<Destination>(from[i]);
            }
        } else {
            for (int64_t i = 0; i < rowLength; ++i)
                to[i * destinationStep] = convertScalar<Destination>(from[i * sourceStep]);
        }
        // Advance the outer index (all but the innermost dimension), last outer index fastest.
        std::size_t k = rank - 1;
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
        if (rank == 1) return;
    }
}

} // namespace

void copyStrided(const void* source, MLMultiArrayDataType sourceType, const std::vector<int64_t>& shape,
                 const std::vector<int64_t>& sourceStrides, void* destination, MLMultiArrayDataType destinationType,
                 const std::vector<int64_t>& destinationStrides) {
    visitDataType(sourceType, [&]<typename Source>(Source*) {
        visitDataType(destinationType, [&]<typename Destination>(Destination*) {
            copyTyped(static_cast<const Source*>(source), shape, sourceStrides, static_cast<Destination*>(destination),
                      destinationStrides);
        });
    });
}

} // namespace platform
