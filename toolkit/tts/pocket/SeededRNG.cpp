/*
 * Produces repeatable random numbers from a 64-bit seed, relying on unsigned arithmetic that
 * wraps.
 */
#include "toolkit/tts/pocket/SeededRNG.h"

namespace sonexa {

namespace {
constexpr std::uint64_t rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
} // namespace

SeededRNG::SeededRNG(std::uint64_t seed) {
    // Each word depends only on the seed and k, so no running counter is kept.
    for (std::uint64_t k = 1; k <= 4; ++k) {
        std::uint64_t z = seed + k * 0x9E3779B97F4A7C15ULL;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        state[k - 1] = z ^ (z >> 31);
    }
}

std::uint64_t SeededRNG::next() {
    auto& s = state;
    const std::uint64_t result = rotl(s[1] * 5, 7) * 9;
    // Saved now because s[1] changes before this is needed.
    const std::uint64_t t = s[1] << 17;
    s[2] ^= s[0];
    s[3] ^= s[1];
    s[1] ^= s[2];
    s[0] ^= s[3];
    s[2] ^= t;
    s[3] = rotl(s[3], 45);
    return result;
}

std::uint32_t SeededRNG::nextBounded(std::uint32_t bound) {
    auto r = static_cast<std::uint32_t>(next());
    std::uint64_t m = std::uint64_t(bound) * r;
    if (static_cast<std::uint32_t>(m) < bound) {
        // Equals 2^32 mod bound; for bound 6 it is 4, and low halves 0 to 3 are redrawn to remove
        // bias.
        const std::uint32_t threshold = (0u - bound) % bound;
        while (static_cast<std::uint32_t>(m) < threshold) {
            r = static_cast<std::uint32_t>(next());
            m = std::uint64_t(bound) * r;
        }
    }
    return static_cast<std::uint32_t>(m >> 32);
}

} // namespace sonexa
