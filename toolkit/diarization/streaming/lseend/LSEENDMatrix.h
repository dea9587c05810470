#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace sonexa {

// A row-major matrix of floats: a row is one frame. A matrix without rows keeps its column count.
// Thread rule: a plain value.
struct LSEENDMatrix {
    std::int64_t rows = 0;
    std::int64_t columns = 0;
    std::vector<float> values;

    LSEENDMatrix() = default;
    // Throws LSEENDError (invalidMatrixShape) for negative sizes or a value count other than rows x columns.
    LSEENDMatrix(std::int64_t rows, std::int64_t columns, std::vector<float> values);

    static LSEENDMatrix zeros(std::int64_t rows, std::int64_t columns);
    static LSEENDMatrix empty(std::int64_t columns);

    bool isEmpty() const { return rows == 0 || columns == 0 || values.empty(); }
    float& element(std::int64_t row, std::int64_t column) { return values[std::size_t(row * columns + column)]; }
    float element(std::int64_t row, std::int64_t column) const { return values[std::size_t(row * columns + column)]; }
    std::span<const float> row(std::int64_t index) const {
        return std::span<const float>(values).subspan(std::size_t(index * columns), std::size_t(columns));
    }
    LSEENDMatrix prefixColumns(std::int64_t count) const;
    std::vector<std::vector<float>> rowArrays() const;
    LSEENDMatrix appendingRows(const LSEENDMatrix& other) const;
    LSEENDMatrix droppingFirstRows(std::int64_t count) const;
    LSEENDMatrix rowSlice(std::int64_t start, std::int64_t end) const;
    // 1 / (exp(-x) + 1) for every value, in single precision.
    LSEENDMatrix applyingSigmoid() const;

    bool operator==(const LSEENDMatrix&) const = default;

private:
    struct Unchecked {};
    LSEENDMatrix(Unchecked, std::int64_t rows, std::int64_t columns, std::vector<float> values)
        : rows(rows), columns(columns), values(std::move(values)) {}
};

} // namespace sonexa
