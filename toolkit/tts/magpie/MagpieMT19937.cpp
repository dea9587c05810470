/*
 * Seeds and steps a 32-bit Mersenne Twister and turns its outputs into weighted index draws.
 * Weights are summed into a running total, a 53-bit uniform is scaled by that total, and a binary
 * search finds the entry it falls in. Both sampleIndex variants share the uniform and the search;
 * they differ in whether the sum is kept in double or float. A draw takes two outputs, so the
 * order of calls decides the sequence a seed gives.
 */
#include "toolkit/tts/magpie/MagpieMT19937.h"

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

namespace sonexa {

namespace {
double uniform53(std::uint32_t a, std::uint32_t b) {
    return (double(a >> 5) * 67108864.0 + double(b >> 6)) / 9007199254740992.0;
}

// Finds the first entry strictly greater than the target, so a zero weight inside the list is
// passed over: weights 1, 0, 3 give totals 1, 1, 4, and target 1.0 yields index 2. The clamp
// covers a target that rounding lifted to the total.
int bisect(const std::vector<double>& cumulative, double target) {
    std::size_t lo = 0, hi = cumulative.size();
    while (lo < hi) {
        std::size_t mid = (lo + hi) / 2;
        if (target < cumulative[mid])
            hi = mid;
        else
            lo = mid + 1;
    }
    return int(std::min(lo, cumulative.size() - 1));
}
} // namespace

void MagpieMT19937::reseed(std::uint32_t seed) {
    mt_[0] = seed;
    for (std::uint32_t i = 1; i < 624; ++i) mt_[i] = 1812433253u * (mt_[i - 1] ^ (mt_[i - 1] >> 30)) + i;
    // Marks the block as used up, so the next draw regenerates it before reading.
    mti_ = 624;
}

std::uint32_t MagpieMT19937::nextUInt32() {
    if (mti_ >= 624) {
        for (int i = 0; i < 624; ++i) {
            std::uint32_t y = (mt_[i] & 0x80000000u) | (mt_[(i + 1) % 624] & 0x7fffffffu);
            // Updated in place and in ascending order: from i = 227 on, the word 397 ahead wraps
            // round to one already renewed in this pass.
            mt_[i] = mt_[(i + 397) % 624] ^ (y >> 1) ^ ((y & 1u) ? 0x9908b0dfu : 0u);
        }
        mti_ = 0;
    }
    std::uint32_t y = mt_[mti_++];
    y ^= y >> 11;
    y ^= (y << 7) & 0x9d2c5680u;
    y ^= (y << 15) & 0xefc60000u;
    y ^= y >> 18;
    return y;
}

std::uint64_t MagpieMT19937::nextUInt64() {
    // Separate statements fix which output comes first; within one expression the order of the
    // calls would be unspecified.
    std::uint64_t first = nextUInt32();
    std::uint64_t second = nextUInt32();
    return (second << 32) | first;
}

double MagpieMT19937::nextDouble() {
    std::uint32_t a = nextUInt32();
    std::uint32_t b = nextUInt32();
    return uniform53(a, b);
}

int MagpieMT19937::sampleIndex(std::span<const double> weights) {
    std::vector<double> cumulative(weights.size());
    double acc = 0;
    for (std::size_t j = 0; j < weights.size(); ++j) {
        double w = weights[j];
        if (w > 0) acc += w; // NaN and negatives count as 0
        cumulative[j] = acc;
    }
    if (weights.empty()) return -1;
    if (!(acc > 0)) return int(weights.size()) - 1;
    return bisect(cumulative, nextDouble() * acc);
}

MagpieSamplerRng::MagpieSamplerRng(std::optional<std::uint64_t> seed)
    : mt(seed ? std::uint32_t(*seed & 0xffffffffu) : std::random_device{}()) {}

int MagpieSamplerRng::sampleIndex(std::span<const float> probabilities) {
    const std::size_t n = probabilities.size();
    if (n == 0) return -1;
    std::vector<double> cumulative(n);
    // The sum runs in float and is widened only afterwards; summing in double could move the
    // boundaries and change which index a seed yields.
    float acc = 0;
    for (std::size_t j = 0; j < n; ++j) {
        float p = probabilities[j];
        if (p > 0) acc += p;
        cumulative[j] = double(acc);
    }
    if (!(acc > 0)) return int(n) - 1;
    std::uint32_t a = mt.nextUInt32();
    std::uint32_t b = mt.nextUInt32();
    return bisect(cumulative, uniform53(a, b) * double(acc));
}

} // namespace sonexa
