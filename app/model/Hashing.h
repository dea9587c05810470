/*
 * Folds values into one running seed through chained add() calls, with overloads that break
 * optionals, time points and vectors down to parts std::hash accepts.
 */
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <vector>

namespace parlora {

// Folds the hash of every field, in declaration order, into one value.
class Hasher {
public:
    template <class T>
    Hasher& add(const T& value)
    {
        mix(std::hash<T>{}(value));
        return *this;
    }
    template <class T>
    Hasher& add(const std::optional<T>& value)
    {
        // The presence flag goes in first, so an empty optional and a set one feed different
        // input.
        mix(value ? 1U : 0U);
        if (value)
            add(*value);
        return *this;
    }
    template <class Clock, class Duration>
    Hasher& add(const std::chrono::time_point<Clock, Duration>& value)
    {
        return add(value.time_since_epoch().count());
    }
    template <class T>
    Hasher& add(const std::vector<T>& values)
    {
        // Without the length, neighbouring vectors {a},{b} and {a,b},{} would feed the same
        // sequence.
        mix(values.size());
        for (const T& value : values)
            add(value);
        return *this;
    }
    std::size_t value() const { return seed_; }

private:
    void mix(std::size_t h) { seed_ ^= h + 0x9E3779B97F4A7C15ULL + (seed_ << 6) + (seed_ >> 2); }
    std::size_t seed_ = 0;
};

} // namespace parlora
