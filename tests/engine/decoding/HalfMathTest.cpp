/*
 * Compares the half-precision routines for the best score, its index and the softmax normaliser
 * with a plain double-precision reference. Each case fills a list of random scores, overwrites
 * chosen positions, and is run twice, once contiguous and once spread out with a stride of 3. Both
 * runs share the same expected values, so a result that depends on the memory layout fails.
 */
#include "engine/decoding/HalfMath.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

using auralex::half::Float16;

// The defaults describe an input in which no value has won: no index, and minus infinity for both
// scores.
struct Plain {
    int64_t argMax = -1;
    double top = -INFINITY, logSumExp = -INFINITY;
};

// The same quantities in double precision, one value at a time.
Plain plainOf(const std::vector<Float16>& values) {
    Plain plain;
    for (std::size_t i = 0; i < values.size(); ++i) {
        const double value = static_cast<double>(values[i]);
        // The strict comparison keeps the earliest of tied values, and a NaN fails both tests. The
        // second part lets a list of only minus infinity choose index 0, since nothing there is
        // greater than the starting value.
        if (value > plain.top || (plain.argMax < 0 && value == plain.top)) {
            plain.top = value;
            plain.argMax = static_cast<int64_t>(i);
        }
    }
    // With no finite top the subtraction below would give NaN, so the normaliser stays at minus
    // infinity.
    if (!std::isfinite(plain.top)) return plain;
    double sum = 0;
    // Subtracting the top first keeps the exponents at or below zero; exp(60000) would overflow
    // even a double. Suppressed scores add 0, while a NaN makes the whole sum NaN.
    for (const Float16 value : values) sum += std::exp(static_cast<double>(value) - plain.top);
    plain.logSumExp = plain.top + std::log(sum);
    return plain;
}

// Logits as a decoder step leaves them (contiguous) and as a strided view of a wider buffer gives
// them: lengths that leave a tail past a multiple of eight, suppressed tokens, ties at the top, values
// far below the top (whose terms underflow), and a NaN, which never wins.
TEST(HalfMath, TopChoiceAndNormaliserMatchDoublePrecisionForContiguousAndStridedLogits) {
    struct Case {
        std::string name;
        int64_t count;
        float low, high;
        std::vector<std::pair<int64_t, float>> set;
    };
    const float minusInfinity = -std::numeric_limits<float>::infinity();
    // The counts leave different tails after groups of eight: 1003 leaves 3, 4100 leaves 4, 65
    // leaves 1 and 51864 none. Scores of 60000 still fit, as the largest finite half value is
    // 65504.
    const Case cases[] = {
        {"a vocabulary of scores", 51864, -8.0f, 8.0f, {}},
        {"fewer than eight", 7, -3.0f, 3.0f, {}},
        {"one past eight", 9, -3.0f, 3.0f, {{8, 10.0f}}},
        {"suppressed tokens and a tie",
         1003,
         -5.0f,
         5.0f,
         {{3, minusInfinity}, {500, 9.0f}, {900, 9.0f}, {1002, minusInfinity}}},
        {"terms that underflow", 4100, -60000.0f, 100.0f, {{77, 60000.0f}}},
        {"a NaN", 65, -2.0f, 2.0f, {{8, std::numeric_limits<float>::quiet_NaN()}, {40, 4.0f}}},
        {"every token suppressed", 20, 0.0f, 0.0f, {}},
    };
    // The fixed seed repeats the same scores on every run.
    std::mt19937 generator(3);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::uniform_real_distribution<float> score(c.low, c.high);
        std::vector<Float16> values(static_cast<std::size_t>(c.count));
        for (auto& value : values)
            value = static_cast<Float16>(c.name == "every token suppressed" ? minusInfinity : score(generator));
        for (const auto& [index, value] : c.set) values[static_cast<std::size_t>(index)] = static_cast<Float16>(value);
        // The gaps hold 99, which beats the real scores in every case but the underflow one, so a
        // routine that ignores the stride picks a wrong maximum.
        std::vector<Float16> strided(values.size() * 3, static_cast<Float16>(99.0f));
        for (std::size_t i = 0; i < values.size(); ++i) strided[3 * i] = values[i];

        const Plain plain = plainOf(values);
        for (const int64_t stride : {int64_t{1}, int64_t{3}}) {
            SCOPED_TRACE("stride " + std::to_string(stride));
            const Float16* data = stride == 1 ? values.data() : strided.data();
            // If the reference finds no winner, its -1 becomes 0, the index expected from argMax.
            EXPECT_EQ(auralex::half::argMax(data, c.count, stride), std::max<int64_t>(plain.argMax, 0));
            EXPECT_EQ(auralex::half::maxValue(data, c.count, stride), static_cast<float>(plain.top));
            const float logSumExp = auralex::half::logSumExp(data, c.count, stride);
            if (std::isfinite(plain.logSumExp)) {
                // The tolerance is relative once the value exceeds 1, because a float result loses
                // absolute precision as it grows: near 60000 it allows about 0.12.
                EXPECT_NEAR(logSumExp, plain.logSumExp, 2e-6 * std::max(1.0, std::abs(plain.logSumExp)));
                const int64_t pick = c.count / 2;
                const double expected = static_cast<double>(values[static_cast<std::size_t>(pick)]) - plain.logSumExp;
                const float logSoftmax = auralex::half::logSoftmaxAt(data, c.count, stride, pick);
                if (std::isfinite(expected))
                    EXPECT_NEAR(logSoftmax, expected, 2e-6 * std::max(1.0, std::abs(expected)));
                else
                    EXPECT_EQ(logSoftmax, static_cast<float>(expected));
            } else if (std::isnan(plain.logSumExp)) {
                EXPECT_TRUE(std::isnan(logSumExp)) << "a NaN score leaves no normaliser";
            } else {
                EXPECT_EQ(logSumExp, minusInfinity);
            }
        }
    }
}

} // namespace
