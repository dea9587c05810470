#pragma once

#include <array>
#include <cstdint>

namespace sonexa {

// xoshiro256** seeded through splitmix64: the same seed gives the same draws on every machine, which
// makes a seeded synthesis repeatable.
// Thread rule: a plain value owned by one synthesis loop.
struct SeededRNG {
    std::array<std::uint64_t, 4> state{};

    explicit SeededRNG(std::uint64_t seed);
    std::uint64_t next();
    // Uniform in [0, bound) by multiply-and-reject on 32 bits; bound must not be 0.
    std::uint32_t nextBounded(std::uint32_t bound);
};

} // namespace sonexa
