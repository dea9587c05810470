#pragma once

#include <cstdint>
#include <utility>
#include <vector>

namespace sonexa {

// Rotary position rows for the stateful decoder's "position_cos" / "position_sin" inputs: row p holds
// cos (or sin) of invFreq[j] x p in columns j and j + 64, so both halves are equal. The first 512
// positions (the key/value cache's capacity) come from tables; positions beyond are computed directly.
// Single precision throughout. Thread rule: immutable after construction.
class Qwen3RoPE {
public:
    Qwen3RoPE();

    // count rows from `start`, row after row (count x 128 floats each). Table copies when the whole
    // range lies in the tables, otherwise every row is computed directly. Negative arguments throw
    // std::invalid_argument.
    std::pair<std::vector<float>, std::vector<float>> cosSin(int64_t start, int64_t count) const;
    // One cosine row and one sine row.
    std::pair<std::vector<float>, std::vector<float>> cosSinAt(int64_t position) const;
    // Writes the rows of `position` into caller buffers of at least 128 floats.
    void fill(int64_t position, float* cosRow, float* sinRow) const;

    // The rows computed without the tables (zeros for a head dimension below 2). `invFreq` must hold
    // at least headDim / 2 values (std::invalid_argument otherwise).
    static std::pair<std::vector<float>, std::vector<float>> computeRange(const std::vector<float>& invFreq,
                                                                          int64_t headDim, int64_t start,
                                                                          int64_t count);
    static std::pair<std::vector<float>, std::vector<float>> computePosition(const std::vector<float>& invFreq,
                                                                             int64_t headDim, int64_t position);

    const std::vector<float> invFreq;
    const int64_t headDim = 128;
    const std::vector<float> cosTable;
    const std::vector<float> sinTable;
    const int64_t maxPosition = 512;

private:
    Qwen3RoPE(std::vector<float> inverseFrequencies, std::pair<std::vector<float>, std::vector<float>> tables);
};

} // namespace sonexa
