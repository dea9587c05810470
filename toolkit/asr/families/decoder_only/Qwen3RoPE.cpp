/*
 * Produces the cosine and sine rows that tell the decoder each token's position. The constructor
 * computes the rows of the cached positions once through computeRange; cosSin and fill copy from
 * these tables and compute directly beyond them, and cosSinAt goes through fill. Tables and direct
 * computation share writeRow and the same frequencies, so a position gets the same formula on
 * either path.
 */
#include "toolkit/asr/families/decoder_only/Qwen3RoPE.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "toolkit/asr/families/decoder_only/Qwen3AsrConfig.h"

namespace sonexa {

namespace {

// Entry k is 1 / base^(2k / headDim), so the values fall as k grows when the base is above 1:
// entry 0 is exactly 1, and with a head dimension of 128 entry 32 is 1 / sqrt(base).
std::vector<float> inverseFrequencies() {
    const auto half = static_cast<std::size_t>(Qwen3AsrConfig::headDim / 2);
    const float base = static_cast<float>(Qwen3AsrConfig::ropeTheta);
    std::vector<float> out(half);
    for (std::size_t k = 0; k < half; ++k) {
        const float exponent = static_cast<float>(2 * k) / static_cast<float>(Qwen3AsrConfig::headDim);
        out[k] = 1.0f / std::pow(base, exponent);
    }
    return out;
}

void writeRow(const std::vector<float>& invFreq, int64_t headDim, int64_t position, float* cosRow, float* sinRow) {
    // Zeroing first covers what the loop does not write: the whole row for a head dimension of 1,
    // and the last column of an odd one. With 5 columns, half is 2 and column 4 stays 0.
    std::fill(cosRow, cosRow + headDim, 0.0f);
    std::fill(sinRow, sinRow + headDim, 0.0f);
    if (headDim < 2) return;
    const int64_t half = headDim / 2;
    const float p = static_cast<float>(position);
    for (int64_t j = 0; j < half; ++j) {
        const float angle = invFreq[static_cast<std::size_t>(j)] * p;
        // With 4 columns, frequencies {1, 0.5} and position 3, the angles are 3 and 1.5, and the
        // cosine row is cos 3, cos 1.5, cos 3, cos 1.5.
        cosRow[j] = cosRow[j + half] = std::cos(angle);
        sinRow[j] = sinRow[j + half] = std::sin(angle);
    }
}

void checkNonNegative(int64_t value, const char* what) {
    if (value < 0) throw std::invalid_argument(std::string("rotary ") + what + " must not be negative, got " + std::to_string(value));
}

} // namespace

// The tables are sized from Qwen3AsrConfig, while lookups index them with the members headDim and
// maxPosition. The two pairs must agree, or fill and cosSin would read wrong rows or run past the
// end.
Qwen3RoPE::Qwen3RoPE()
    : Qwen3RoPE(inverseFrequencies(),
                computeRange(inverseFrequencies(), Qwen3AsrConfig::headDim, 0, Qwen3AsrConfig::maxCacheLength)) {}

Qwen3RoPE::Qwen3RoPE(std::vector<float> inverseFrequencies, std::pair<std::vector<float>, std::vector<float>> tables)
    : invFreq(std::move(inverseFrequencies)), cosTable(std::move(tables.first)), sinTable(std::move(tables.second)) {}

std::pair<std::vector<float>, std::vector<float>> Qwen3RoPE::computeRange(const std::vector<float>& invFreq,
                                                                          int64_t headDim, int64_t start,
                                                                          int64_t count) {
    // The checks come before the size calculation, because a negative product cast to size_t would
    // ask for a huge allocation. A count of 0 passes and gives empty vectors.
    checkNonNegative(start, "start");
    checkNonNegative(count, "count");
    checkNonNegative(headDim, "head dimension");
    if (headDim >= 2 && static_cast<int64_t>(invFreq.size()) < headDim / 2)
        throw std::invalid_argument("rotary rows need " + std::to_string(headDim / 2) + " inverse frequencies, got " +
                                    std::to_string(invFreq.size()));
    std::vector<float> cosines(static_cast<std::size_t>(count * headDim));
    std::vector<float> sines(cosines.size());
    for (int64_t r = 0; r < count; ++r)
        writeRow(invFreq, headDim, start + r, cosines.data() + r * headDim, sines.data() + r * headDim);
    return {std::move(cosines), std::move(sines)};
}

std::pair<std::vector<float>, std::vector<float>> Qwen3RoPE::computePosition(const std::vector<float>& invFreq,
                                                                             int64_t headDim, int64_t position) {
    return computeRange(invFreq, headDim, position, 1);
}

std::pair<std::vector<float>, std::vector<float>> Qwen3RoPE::cosSin(int64_t start, int64_t count) const {
    checkNonNegative(start, "start");
    checkNonNegative(count, "count");
    // A range that only partly leaves the tables is computed as a whole: start 510 with count 2
    // ends at 512 and is copied, while count 4 ends at 514 and is computed.
    if (start + count > maxPosition) return computeRange(invFreq, headDim, start, count);
    const auto begin = static_cast<std::ptrdiff_t>(start * headDim);
    const auto end = static_cast<std::ptrdiff_t>((start + count) * headDim);
    return {std::vector<float>(cosTable.begin() + begin, cosTable.begin() + end),
            std::vector<float>(sinTable.begin() + begin, sinTable.begin() + end)};
}

std::pair<std::vector<float>, std::vector<float>> Qwen3RoPE::cosSinAt(int64_t position) const {
    std::pair<std::vector<float>, std::vector<float>> rows{std::vector<float>(static_cast<std::size_t>(headDim)),
                                                           std::vector<float>(static_cast<std::size_t>(headDim))};
    fill(position, rows.first.data(), rows.second.data());
    return rows;
}

// Writes straight into the caller's buffers without allocating. Position 511 is the last one
// copied from the tables.
void Qwen3RoPE::fill(int64_t position, float* cosRow, float* sinRow) const {
    checkNonNegative(position, "position");
    if (position < maxPosition) {
        const auto offset = static_cast<std::size_t>(position * headDim);
        std::copy_n(cosTable.data() + offset, headDim, cosRow);
        std::copy_n(sinTable.data() + offset, headDim, sinRow);
        return;
    }
    writeRow(invFreq, headDim, position, cosRow, sinRow);
}

} // namespace sonexa
