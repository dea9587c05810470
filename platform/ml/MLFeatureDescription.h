#pragma once

#include "platform/ml/MLFeatureValue.h"
#include "platform/ml/MLMultiArrayDataType.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace platform {

// The shapes a multi-array feature accepts besides its default shape, with the platform's raw type values.
struct MLMultiArrayShapeConstraint {
    enum class Type : int32_t { unspecified = 1, enumerated = 2, range = 3 };

    // unspecified: exactly the default shape.
    Type type = Type::unspecified;
    // range: per dimension the inclusive lower and upper size; an upper size of -1 means unbounded.
    std::vector<std::pair<int64_t, int64_t>> sizeRangeForDimension;
    // enumerated: the accepted shapes.
    std::vector<std::vector<int64_t>> enumeratedShapes;

    bool operator==(const MLMultiArrayShapeConstraint&) const = default;
};

// The declared shape (the default shape for flexible features) and element type of a multi-array feature.
struct MLMultiArrayConstraint {
    std::vector<int64_t> shape;
    MLMultiArrayDataType dataType = MLMultiArrayDataType::float32;
    MLMultiArrayShapeConstraint shapeConstraint;

    // True when `candidate` is the default shape or one the shape constraint accepts.
    bool accepts(const std::vector<int64_t>& candidate) const;

    bool operator==(const MLMultiArrayConstraint&) const = default;
};

// The shape and element type of a state buffer.
struct MLStateConstraint {
    std::vector<int64_t> bufferShape;
    MLMultiArrayDataType dataType = MLMultiArrayDataType::float32;

    bool operator==(const MLStateConstraint&) const = default;
};

// One declared input, output or state of a model. Thread rule: a plain value.
struct MLFeatureDescription {
    std::string name;
    MLFeatureType type = MLFeatureType::multiArray;
    bool isOptional = false;
    std::optional<MLMultiArrayConstraint> multiArrayConstraint; // for type multiArray
    std::optional<MLStateConstraint> stateConstraint;           // for type state

    bool operator==(const MLFeatureDescription&) const = default;

    // A multi-array of one element type and shape, as model writers declare their inputs and outputs.
    static MLFeatureDescription multiArray(std::string name, MLMultiArrayDataType dataType, std::vector<int64_t> shape) {
        MLFeatureDescription feature;
        feature.name = std::move(name);
        feature.type = MLFeatureType::multiArray;
        MLMultiArrayConstraint constraint;
        constraint.shape = std::move(shape);
        constraint.dataType = dataType;
        feature.multiArrayConstraint = std::move(constraint);
        return feature;
    }
};

} // namespace platform
