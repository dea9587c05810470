#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

// The sampler's random source: the published 32-bit Mersenne Twister and the categorical draw over it.
// Thread rule: one generation loop at a time; no locks.
namespace sonexa {

class MagpieMT19937 {
public:
    explicit MagpieMT19937(std::uint32_t seed) { reseed(seed); }
    void reseed(std::uint32_t seed);

    std::uint32_t nextUInt32();
    // Second output in the high half, first in the low half.
    std::uint64_t nextUInt64();
    std::uint64_t next() { return nextUInt64(); }
    // 53 random bits from two outputs, in [0, 1).
    double nextDouble();
    // Weights must not be empty.
    int sampleIndex(std::span<const double> weights);

private:
    std::array<std::uint32_t, 624> mt_{};
    int mti_ = 624;
};

class MagpieSamplerRng {
public:
    // The low 32 bits of the seed; without one, 32 bits of the system's random source.
    explicit MagpieSamplerRng(std::optional<std::uint64_t> seed);
    // Index drawn in proportion to the non-negative probabilities; -1 for none; the last index without
    // a draw when nothing is positive.
    int sampleIndex(std::span<const float> probabilities);

    MagpieMT19937 mt;
};

} // namespace sonexa
