#pragma once

// Internal to platform/ml: the products behind row_linear over raw weight rows, for operators that
// run several of them in one step (a decoder step's query, key and value projections read the same
// input and go out as one split, so the helpers gather once instead of three times).
// Thread rule: may run concurrently from any number of threads.

#include <cstdint>
#include <span>

namespace platform {

// One product: out[r] = matrix[r] . x + bias[r] for r in 0..rows-1; the matrix's rows are contiguous,
// float32 or float16. bias may be null.
struct WeightRows {
    const void* data = nullptr;
    bool half = false;
    int64_t rows = 0;
    int64_t columns = 0;
    const float* bias = nullptr;
    float* out = nullptr;
};

// Applied to each output value after its bias, by the thread that computed it.
enum class RowActivation { none, gelu };

// Every product's rows, all over the same x (as many values as each product's columns), shared with
// RowWorkers' helpers in chunks that each read enough weight bytes to pay for a thread.
void linearRows(const float* x, std::span<const WeightRows> products, RowActivation activation = RowActivation::none);

} // namespace platform
