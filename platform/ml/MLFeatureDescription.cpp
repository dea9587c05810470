/*
 * Decides whether a concrete shape fits a multi-array declaration, trying the default shape before
 * the constraint's list or ranges.
 */
#include "platform/ml/MLFeatureDescription.h"

namespace platform {

bool MLMultiArrayConstraint::accepts(const std::vector<int64_t>& candidate) const {
    // The default shape passes even when the list or the ranges leave it out.
    if (candidate == shape) return true;
    switch (shapeConstraint.type) {
    case MLMultiArrayShapeConstraint::Type::unspecified: return false;
    case MLMultiArrayShapeConstraint::Type::enumerated:
        for (const auto& allowed : shapeConstraint.enumeratedShapes) {
            if (allowed == candidate) return true;
        }
        return false;
    case MLMultiArrayShapeConstraint::Type::range: {
        const auto& ranges = shapeConstraint.sizeRangeForDimension;
        if (ranges.size() != candidate.size()) return false;
        for (std::size_t k = 0; k < ranges.size(); ++k) {
            const auto [lower, upper] = ranges[k];
            // With ranges (1, 1) and (1, -1), [1, 3000] passes, while [2, 3000] fails on its first
            // dimension.
            if (candidate[k] < lower || (upper >= 0 && candidate[k] > upper)) return false;
        }
        return true;
    }
    }
    return false;
}

} // namespace platform
