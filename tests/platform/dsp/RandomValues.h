#pragma once

#include <random>
#include <vector>

namespace testsupport {

// n values drawn evenly from [low, high), the same for the same seed.
template <typename T = double>
std::vector<T> randomValues(std::size_t n, unsigned seed, double low = -1.0, double high = 1.0)
{
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> value(low, high);
    std::vector<T> v(n);
    for (auto& x : v)
        x = T(value(random));
    return v;
}

} // namespace testsupport
