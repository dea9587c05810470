/*
 * Builds and reshapes row-major float matrices by copying runs of one flat vector, so each
 * operation returns a new value and leaves its source as it was. The public constructor checks
 * that sizes and value count agree, while the operations work out the new shape themselves and use
 * the unchecked one. Results without rows still carry a column count.
 */
#include "toolkit/diarization/streaming/lseend/LSEENDMatrix.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "toolkit/diarization/streaming/lseend/LSEENDError.h"

namespace sonexa {

LSEENDMatrix::LSEENDMatrix(std::int64_t rows, std::int64_t columns, std::vector<float> values)
    : rows(rows), columns(columns), values(std::move(values)) {
    if (rows < 0 || columns < 0)
        throw LSEENDError(LSEENDError::Kind::invalidMatrixShape, "Negative dimensions are not supported.");
    std::int64_t expected = 0;
    // The parameter was moved from in the initialiser list, so the count is read from the member.
    // The overflow test keeps a wrapped product from matching a small value count.
    if (__builtin_mul_overflow(rows, columns, &expected) || std::int64_t(this->values.size()) != expected)
        throw LSEENDError(LSEENDError::Kind::invalidMatrixShape,
                          "Expected " + std::to_string(rows * columns) + " values, received " +
                              std::to_string(this->values.size()) + ".");
}

LSEENDMatrix LSEENDMatrix::zeros(std::int64_t rows, std::int64_t columns) {
    const std::int64_t count = rows * columns;
    return LSEENDMatrix(Unchecked{}, rows, columns, std::vector<float>(count > 0 ? std::size_t(count) : 0, 0.0f));
}

LSEENDMatrix LSEENDMatrix::empty(std::int64_t columns) { return LSEENDMatrix(Unchecked{}, 0, columns, {}); }

LSEENDMatrix LSEENDMatrix::prefixColumns(std::int64_t count) const {
    const std::int64_t n = std::clamp<std::int64_t>(count, 0, columns);
    if (n == columns) return *this;
    if (rows <= 0) return LSEENDMatrix(Unchecked{}, 0, n, {});
    std::vector<float> out;
    out.reserve(std::size_t(rows * n));
    for (std::int64_t r = 0; r < rows; ++r) {
        // Row r starts at r x columns and only its first n values are kept: the 2 x 3 values 1 to
        // 6 cut to 2 columns give 1, 2, 4, 5.
        const auto begin = values.begin() + r * columns;
        out.insert(out.end(), begin, begin + n);
    }
    return LSEENDMatrix(Unchecked{}, rows, n, std::move(out));
}

std::vector<std::vector<float>> LSEENDMatrix::rowArrays() const {
    std::vector<std::vector<float>> out;
    if (rows <= 0 || columns <= 0) return out;
    for (std::int64_t r = 0; r < rows; ++r) {
        const auto view = row(r);
        out.emplace_back(view.begin(), view.end());
    }
    return out;
}

LSEENDMatrix LSEENDMatrix::appendingRows(const LSEENDMatrix& other) const {
    // An empty side hands back the other one, column count included. When both hold values their
    // widths must be equal, since the result takes this matrix's.
    if (isEmpty()) return other;
    if (other.isEmpty()) return *this;
    std::vector<float> joined = values;
    joined.insert(joined.end(), other.values.begin(), other.values.end());
    return LSEENDMatrix(Unchecked{}, rows + other.rows, columns, std::move(joined));
}

LSEENDMatrix LSEENDMatrix::droppingFirstRows(std::int64_t count) const {
    const std::int64_t k = std::min(count, rows);
    if (k <= 0) return *this;
    return LSEENDMatrix(Unchecked{}, rows - k, columns, std::vector<float>(values.begin() + k * columns, values.end()));
}

LSEENDMatrix LSEENDMatrix::rowSlice(std::int64_t start, std::int64_t end) const {
    const std::int64_t s = std::clamp<std::int64_t>(start, 0, rows);
    // The end never falls below the start, so a reversed range is empty: of 5 rows, (3, 9) gives
    // rows 3 and 4, and (4, 2) gives none.
    const std::int64_t e = std::max(s, std::min(end, rows));
    if (s == e) return LSEENDMatrix(Unchecked{}, 0, columns, {});
    return LSEENDMatrix(Unchecked{}, e - s, columns,
                        std::vector<float>(values.begin() + s * columns, values.begin() + e * columns));
}

LSEENDMatrix LSEENDMatrix::applyingSigmoid() const {
    LSEENDMatrix out = *this;
    // For a large negative value exp overflows to infinity, and the quotient becomes 0 rather than
    // NaN.
    for (float& v : out.values) v = 1.0f / (std::exp(-v) + 1.0f);
    return out;
}

} // namespace sonexa
