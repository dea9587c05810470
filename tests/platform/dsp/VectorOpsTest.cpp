/*
 * Checks vector routines in float and double against scalar code written out in double, over
 * lengths from zero to 1000. Element-wise operations share one table and one loop, which feeds
 * each of them the same seeded inputs. Sums and extremes are compared with a single naive pass,
 * while aliasing, fills, index searches and number conversions use small literal cases. Float
 * limits are wider because the inputs themselves are rounded on conversion.
 */
#include "platform/dsp/VectorOps.h"

#include "tests/platform/dsp/RandomValues.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace dsp = platform::dsp;

namespace {

// Lengths that cover empty, single, below one vector lane, odd tails and longer runs.
const std::vector<std::size_t> kLengths = {0, 1, 3, 8, 17, 1000};

std::vector<double> randomValues(std::size_t n, unsigned seed) { return testsupport::randomValues(n, seed, -2.0, 2.0); }

std::vector<float> toFloat(const std::vector<double>& v) { return std::vector<float>(v.begin(), v.end()); }

// The size check comes first because the loop indexes both vectors. A failed ASSERT leaves only
// this helper, so the calling test carries on with its next length or operation.
template <typename T>
void expectNear(const std::vector<T>& actual, const std::vector<double>& expected, double tolerance,
                const std::string& what)
{
    ASSERT_EQ(actual.size(), expected.size()) << what;
    for (std::size_t i = 0; i < actual.size(); ++i)
        ASSERT_NEAR(double(actual[i]), expected[i], tolerance) << what << " at " << i;
}

// One operation in three forms: its definition for a single element, and calls to the float and
// the double routine. All calls share one signature of three inputs, an output and a length, so
// one loop can drive operations that take fewer operands or a constant.
struct ElementCase {
    std::string name;
    std::function<double(double a, double b, double c)> reference;
    std::function<void(const float*, const float*, const float*, float*, std::size_t)> single;
    std::function<void(const double*, const double*, const double*, double*, std::size_t)> twice;
};

} // namespace

TEST(VectorOps, ElementWiseOperationsMatchTheirDefinitionsInBothPrecisions)
{
    // The wrappers are generic lambdas, but the std::function they are stored in fixes the pointer
    // types, so the same text picks the float overload in one field and the double overload in the
    // next. Unnamed parameters are operands the operation does not take. Constants such as 0.75,
    // -1.5 and 0.5 are exact in both precisions and add no rounding error of their own.
    const std::vector<ElementCase> cases = {
        {"vadd", [](double a, double b, double) { return a + b; },
         [](auto a, auto b, auto, auto out, auto n) { dsp::vadd(a, b, out, n); },
         [](auto a, auto b, auto, auto out, auto n) { dsp::vadd(a, b, out, n); }},
        {"vsub", [](double a, double b, double) { return a - b; },
         [](auto a, auto b, auto, auto out, auto n) { dsp::vsub(a, b, out, n); },
         [](auto a, auto b, auto, auto out, auto n) { dsp::vsub(a, b, out, n); }},
        {"vmul", [](double a, double b, double) { return a * b; },
         [](auto a, auto b, auto, auto out, auto n) { dsp::vmul(a, b, out, n); },
         [](auto a, auto b, auto, auto out, auto n) { dsp::vmul(a, b, out, n); }},
        {"vsadd", [](double a, double, double) { return a + 0.75; },
         [](auto a, auto, auto, auto out, auto n) { dsp::vsadd(a, 0.75f, out, n); },
         [](auto a, auto, auto, auto out, auto n) { dsp::vsadd(a, 0.75, out, n); }},
        {"vsmul", [](double a, double, double) { return a * -1.5; },
         [](auto a, auto, auto, auto out, auto n) { dsp::vsmul(a, -1.5f, out, n); },
         [](auto a, auto, auto, auto out, auto n) { dsp::vsmul(a, -1.5, out, n); }},
        {"vsdiv", [](double a, double, double) { return a / 4.0; },
         [](auto a, auto, auto, auto out, auto n) { dsp::vsdiv(a, 4.0f, out, n); },
         [](auto a, auto, auto, auto out, auto n) { dsp::vsdiv(a, 4.0, out, n); }},
        {"vma", [](double a, double b, double c) { return a * b + c; },
         [](auto a, auto b, auto c, auto out, auto n) { dsp::vma(a, b, c, out, n); },
         [](auto a, auto b, auto c, auto out, auto n) { dsp::vma(a, b, c, out, n); }},
        {"vsma", [](double a, double b, double) { return a * 0.5 + b; },
         [](auto a, auto b, auto, auto out, auto n) { dsp::vsma(a, 0.5f, b, out, n); },
         [](auto a, auto b, auto, auto out, auto n) { dsp::vsma(a, 0.5, b, out, n); }},
        {"vsq", [](double a, double, double) { return a * a; },
         [](auto a, auto, auto, auto out, auto n) { dsp::vsq(a, out, n); },
         [](auto a, auto, auto, auto out, auto n) { dsp::vsq(a, out, n); }},
        {"vsqrt", [](double a, double, double) { return std::sqrt(std::abs(a)); },
         [](auto a, auto, auto, auto out, auto n) {
             // The inputs include negative values, whose square root would be NaN, and NaN never
             // passes a nearness check. They are const, so the magnitudes go into a copy, and the
             // reference takes the same absolute value.
             std::vector<float> positive(a, a + n);
             for (auto& x : positive)
                 x = std::abs(x);
             dsp::vsqrt(positive.data(), out, n);
         },
         [](auto a, auto, auto, auto out, auto n) {
             std::vector<double> positive(a, a + n);
             for (auto& x : positive)
                 x = std::abs(x);
             dsp::vsqrt(positive.data(), out, n);
         }},
        {"vabs", [](double a, double, double) { return std::abs(a); },
         [](auto a, auto, auto, auto out, auto n) { dsp::vabs(a, out, n); },
         [](auto a, auto, auto, auto out, auto n) { dsp::vabs(a, out, n); }},
        {"vclip", [](double a, double, double) { return std::min(std::max(a, -0.5), 1.25); },
         [](auto a, auto, auto, auto out, auto n) { dsp::vclip(a, -0.5f, 1.25f, out, n); },
         [](auto a, auto, auto, auto out, auto n) { dsp::vclip(a, -0.5, 1.25, out, n); }},
    };
    for (const auto& c : cases) {
        // For n = 0 the vectors are empty and data() may be null, so the routines get called with
        // a zero length and possibly null pointers.
        for (std::size_t n : kLengths) {
            const auto a = randomValues(n, 1), b = randomValues(n, 2), d = randomValues(n, 3);
            std::vector<double> expected(n);
            for (std::size_t i = 0; i < n; ++i)
                expected[i] = c.reference(a[i], b[i], d[i]);

            const auto af = toFloat(a), bf = toFloat(b), df = toFloat(d);
            // No operation here can reach 99: with inputs within 2, the largest result is about 2
            // * 2 + 2 = 6. An element left unwritten therefore fails the comparison.
            std::vector<float> outF(n, 99.0f);
            c.single(af.data(), bf.data(), df.data(), outF.data(), n);
            expectNear(outF, expected, 1e-5, c.name + " float n=" + std::to_string(n));

            std::vector<double> outD(n, 99.0);
            c.twice(a.data(), b.data(), d.data(), outD.data(), n);
            // The double routine sees the very inputs the reference used, so only the last bits
            // may differ.
            expectNear(outD, expected, 1e-12, c.name + " double n=" + std::to_string(n));
        }
    }
}

TEST(VectorOps, OutputMayAliasInput)
{
    std::vector<float> a = {1, 2, 3, 4, 5};
    const std::vector<float> b = {10, 20, 30, 40, 50};
    // The output pointer equals the first input in both calls, so each element must be read before
    // its place is written. The first element becomes 1 + 10 = 11, then 11 * 2 = 22.
    dsp::vadd(a.data(), b.data(), a.data(), a.size());
    dsp::vsmul(a.data(), 2.0f, a.data(), a.size());
    EXPECT_EQ(a, (std::vector<float>{22, 44, 66, 88, 110}));
}

TEST(VectorOps, FillClearAndRamp)
{
    std::vector<float> f(7, 3.0f);
    dsp::vclr(f.data(), f.size());
    EXPECT_EQ(f, std::vector<float>(7, 0.0f));
    // Only four of the seven elements are filled; the zeros left by vclr show that the fill stops
    // at its length.
    dsp::vfill(-2.5f, f.data(), 4);
    EXPECT_EQ(f, (std::vector<float>{-2.5f, -2.5f, -2.5f, -2.5f, 0, 0, 0}));
    std::vector<double> r(5);
    dsp::vramp(1.0, 0.25, r.data(), r.size());
    // Element i is 1 + 0.25 * i, so five elements end at 2.0, not 2.25. Steps of 0.25 are exact in
    // binary, which allows plain equality.
    EXPECT_EQ(r, (std::vector<double>{1.0, 1.25, 1.5, 1.75, 2.0}));
}

TEST(VectorOps, ReductionsMatchNaiveSums)
{
    for (std::size_t n : kLengths) {
        const auto a = randomValues(n, 11), b = randomValues(n, 12);
        // The extremes start from the first element, because starting at 0 would give a wrong
        // maximum for all-negative data and a wrong minimum for all-positive data. The largest
        // magnitude can start at 0, as no magnitude is below it. For an empty input all of them
        // stay 0, which is also what the routines must return.
        double dot = 0, sum = 0, sumSq = 0, maxV = n ? a[0] : 0, minV = n ? a[0] : 0, maxMg = 0,
               minMg = n ? std::abs(a[0]) : 0;
        for (std::size_t i = 0; i < n; ++i) {
            dot += a[i] * b[i];
            sum += a[i];
            sumSq += a[i] * a[i];
            maxV = std::max(maxV, a[i]);
            minV = std::min(minV, a[i]);
            maxMg = std::max(maxMg, std::abs(a[i]));
            minMg = std::min(minMg, std::abs(a[i]));
        }
        // Guards the empty case, where 0 / 0 would give NaN; the routines are expected to return 0
        // as well.
        const double mean = n ? sum / n : 0, meanSq = n ? sumSq / n : 0;
        const auto af = toFloat(a), bf = toFloat(b);
        const std::string at = " n=" + std::to_string(n);
        // Rounding errors pile up as a float sum grows, so the limit scales with the length: 1e-4
        // for one element, 0.1 for 1000. The max keeps it above zero for n = 0.
        const double tol = 1e-4 * std::max<double>(1, n);

        EXPECT_NEAR(dsp::dotpr(af.data(), bf.data(), n), dot, tol) << "dotpr" << at;
        EXPECT_NEAR(dsp::dotpr(a.data(), b.data(), n), dot, 1e-9) << "dotpr double" << at;
        EXPECT_NEAR(dsp::sve(af.data(), n), sum, tol) << "sve" << at;
        EXPECT_NEAR(dsp::sve(a.data(), n), sum, 1e-9) << "sve double" << at;
        EXPECT_NEAR(dsp::svesq(af.data(), n), sumSq, tol) << "svesq" << at;
        EXPECT_NEAR(dsp::svesq(a.data(), n), sumSq, 1e-9) << "svesq double" << at;
        // Dividing by n shrinks the error of the sum along with it, so the averages need no limit
        // that grows with the length.
        EXPECT_NEAR(dsp::meanv(af.data(), n), mean, 1e-5) << "meanv" << at;
        EXPECT_NEAR(dsp::meanv(a.data(), n), mean, 1e-12) << "meanv double" << at;
        EXPECT_NEAR(dsp::measqv(af.data(), n), meanSq, 1e-5) << "measqv" << at;
        EXPECT_NEAR(dsp::rmsqv(af.data(), n), std::sqrt(meanSq), 1e-5) << "rmsqv" << at;
        EXPECT_NEAR(dsp::rmsqv(a.data(), n), std::sqrt(meanSq), 1e-12) << "rmsqv double" << at;
        EXPECT_NEAR(dsp::maxv(af.data(), n), maxV, 1e-6) << "maxv" << at;
        // Choosing an element involves no arithmetic, so the double result must match with zero
        // tolerance. The float calls get 1e-6 only because their inputs were rounded.
        EXPECT_NEAR(dsp::minv(a.data(), n), minV, 0) << "minv double" << at;
        EXPECT_NEAR(dsp::maxmgv(af.data(), n), maxMg, 1e-6) << "maxmgv" << at;
        EXPECT_NEAR(dsp::minmgv(a.data(), n), minMg, 0) << "minmgv double" << at;
    }
}

TEST(VectorOps, ExtremaWithIndexReportTheFirstOccurrence)
{
    struct Case {
        std::vector<float> values;
        float max;
        std::size_t maxIndex;
        float min;
        std::size_t minIndex;
    };
    // In the third case 7 sits at 1 and 3 and -2 at 4 and 5, so the expected indices are 1 and 4.
    // The all-negative case would catch a maximum search that starts from 0. An empty input gives
    // value 0 and index 0, so the index alone does not tell it from a hit on the first element.
    const std::vector<Case> cases = {
        {{}, 0, 0, 0, 0},
        {{4}, 4, 0, 4, 0},
        {{1, 7, 3, 7, -2, -2}, 7, 1, -2, 4},
        {{-5, -1, -9, -1}, -1, 1, -9, 2},
    };
    for (const auto& c : cases) {
        const auto max = dsp::maxvi(c.values.data(), c.values.size());
        const auto min = dsp::minvi(c.values.data(), c.values.size());
        EXPECT_EQ(max.value, c.max);
        EXPECT_EQ(max.index, c.maxIndex);
        EXPECT_EQ(min.value, c.min);
        EXPECT_EQ(min.index, c.minIndex);
    }
    const std::vector<double> d = {0.5, 2.5, 2.5, -3.0};
    // The double overload must break ties the same way: 2.5 is at 1 and 2, and the first one
    // counts.
    EXPECT_EQ(dsp::maxvi(d.data(), d.size()).index, 1u);
    EXPECT_EQ(dsp::minvi(d.data(), d.size()).index, 3u);
}

TEST(VectorOps, Int16ConversionRoundsAndSaturates)
{
    const std::vector<std::int16_t> ints = {-32768, -1, 0, 1, 32767};
    std::vector<float> floats(ints.size());
    dsp::vflt16(ints.data(), floats.data(), ints.size());
    // The values keep their scale and are not mapped to the range from -1 to 1. A float holds
    // every 16-bit integer exactly, so equality is fair.
    EXPECT_EQ(floats, (std::vector<float>{-32768, -1, 0, 1, 32767}));

    const std::vector<float> in = {0.4f, 0.6f, -0.6f, 2.5f, 1e6f, -1e6f, 32767.4f,
                                   std::numeric_limits<float>::quiet_NaN()};
    // Values round to the nearest integer, with the tie 2.5 going to the even 2. Those beyond the
    // 16-bit range stop at its ends, so 1e6 gives 32767 and -1e6 gives -32768, and NaN gives 0. A
    // plain C++ cast is undefined for NaN and out-of-range values, so the routine has to deal with
    // them itself.
    const std::vector<std::int16_t> expected = {0, 1, -1, 2, 32767, -32768, 32767, 0};
    // 123 is not among the expected results, so an element that was skipped would show.
    std::vector<std::int16_t> out(in.size(), 123);
    dsp::vfixr16(in.data(), out.data(), in.size());
    EXPECT_EQ(out, expected);
}

TEST(VectorOps, HalfPrecisionRoundTrip)
{
    // Values exact in half precision come back unchanged; others round to the nearest half.
    const std::vector<float> in = {0.0f, 1.0f, -2.5f, 65504.0f, 0.1f, 1e-8f};
    std::vector<_Float16> half(in.size());
    dsp::floatToHalf(in.data(), half.data(), in.size());
    std::vector<float> back(in.size());
    dsp::halfToFloat(half.data(), back.data(), in.size());
    EXPECT_EQ(back[0], 0.0f);
    EXPECT_EQ(back[1], 1.0f);
    EXPECT_EQ(back[2], -2.5f);
    // 65504 is the largest finite half, so it must survive without turning into infinity.
    EXPECT_EQ(back[3], 65504.0f);
    EXPECT_NEAR(back[4], 0.1f, 1e-4);
    // The half nearest to 0.1 is about 0.09998, off by some 2.4e-5. That is within the limit above
    // but not equal, which shows the value really lost precision on the way.
    EXPECT_NE(back[4], 0.1f);
    // The smallest subnormal is about 6e-8, and 1e-8 is less than half of that, so zero is the
    // nearest value.
    EXPECT_EQ(back[5], 0.0f); // below the smallest half subnormal
}
