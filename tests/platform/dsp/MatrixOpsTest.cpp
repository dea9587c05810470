/*
 * Checks row-major matrix routines against plain triple or double loops over seeded random data.
 * The shapes run from a single element to uneven sizes and an inner dimension of zero, and are
 * shared by the product and the matrix-vector tests. Output buffers start with known contents,
 * which shows whether a routine overwrites them, blends them in or strays into padding. Double
 * results are held to tighter limits than float ones.
 */
#include "platform/dsp/MatrixOps.h"

#include "tests/platform/dsp/RandomValues.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace dsp = platform::dsp;

namespace {

template <typename T>
std::vector<T> randomMatrix(std::size_t count, unsigned seed)
{
    return testsupport::randomValues<T>(count, seed);
}

// Reference: element (i, j) of op(m), where m is stored row-major with leading dimension ld.
template <typename T>
T at(const std::vector<T>& m, std::size_t ld, bool transposed, std::size_t i, std::size_t j)
{
    // With ld = 5, element (1, 2) is m[7] as stored and m[11] when the matrix is read transposed.
    return transposed ? m[j * ld + i] : m[i * ld + j];
}

// Sizes of a product: an m by k matrix times a k by n matrix gives m by n.
struct Shape {
    std::size_t m, n, k;
};

// The last shape has k = 0, where each sum is empty: the plain product must be all zeros, and gemm
// must still scale the old contents by beta.
const std::vector<Shape> kShapes = {{1, 1, 1}, {3, 2, 4}, {7, 5, 3}, {16, 16, 16}, {33, 2, 65}, {4, 3, 0}};

} // namespace

TEST(MatrixOps, TransposeMatchesIndexSwap)
{
    for (auto [m, n] : std::vector<std::pair<std::size_t, std::size_t>>{{1, 1}, {2, 3}, {40, 7}, {33, 65}}) {
        const auto a = randomMatrix<float>(m * n, 1);
        // The random values lie within -1 and 1, so an element left at -9 cannot pass for a copied
        // one.
        std::vector<float> c(m * n, -9.0f);
        dsp::mtrans(a.data(), c.data(), m, n);
        // The input has rows of n, the output rows of m. For 2 by 3, element (0, 1) moves from
        // a[1] to c[2].
        for (std::size_t i = 0; i < m; ++i)
            for (std::size_t j = 0; j < n; ++j)
                ASSERT_EQ(c[j * m + i], a[i * n + j]) << m << "x" << n << " at " << i << "," << j;
    }
}

TEST(MatrixOps, MmulMatchesNaiveProduct)
{
    for (const auto& s : kShapes) {
        const auto a = randomMatrix<double>(s.m * s.k, 2), b = randomMatrix<double>(s.k * s.n, 3);
        // The old 42s must vanish, as mmul overwrites its output instead of adding to it; this
        // matters most for k = 0, where nothing else would replace them.
        std::vector<double> c(s.m * s.n, 42.0);
        dsp::mmul(a.data(), b.data(), c.data(), s.m, s.n, s.k);
        // The float inputs are rounded from the double ones, so one expected value serves both,
        // with a wider limit for float.
        const auto af = std::vector<float>(a.begin(), a.end()), bf = std::vector<float>(b.begin(), b.end());
        std::vector<float> cf(s.m * s.n, 42.0f);
        dsp::mmul(af.data(), bf.data(), cf.data(), s.m, s.n, s.k);
        for (std::size_t i = 0; i < s.m; ++i)
            for (std::size_t j = 0; j < s.n; ++j) {
                double expected = 0;
                for (std::size_t p = 0; p < s.k; ++p)
                    expected += a[i * s.k + p] * b[p * s.n + j];
                ASSERT_NEAR(c[i * s.n + j], expected, 1e-12) << s.m << "x" << s.n << "x" << s.k;
                ASSERT_NEAR(cf[i * s.n + j], expected, 1e-5) << s.m << "x" << s.n << "x" << s.k;
            }
    }
}

TEST(MatrixOps, GemmHonoursTransposesScalingAndLeadingDimensions)
{
    const std::size_t pad = 3; // extra columns in every stored row
    for (const auto& s : kShapes) {
        for (bool ta : {false, true})
            for (bool tb : {false, true}) {
                // A transposed operand is stored with its sides swapped. For m = 3, n = 2, k = 4
                // and ta set, a has 4 rows of 3 values, and padding makes lda 6.
                const std::size_t aRows = ta ? s.k : s.m, aCols = ta ? s.m : s.k;
                const std::size_t bRows = tb ? s.n : s.k, bCols = tb ? s.k : s.n;
                const std::size_t lda = aCols + pad, ldb = bCols + pad, ldc = s.n + pad;
                const auto a = randomMatrix<float>(aRows * lda, 4), b = randomMatrix<float>(bRows * ldb, 5);
                const auto c0 = randomMatrix<float>(s.m * ldc, 6);
                // The starting contents are kept apart, because the expected result needs the old
                // values for beta and the padding check compares against them.
                auto c = c0;
                const float alpha = 0.5f, beta = -2.0f;
                dsp::gemm(ta ? dsp::Transpose::transpose : dsp::Transpose::none,
                          tb ? dsp::Transpose::transpose : dsp::Transpose::none, s.m, s.n, s.k, alpha, a.data(), lda,
                          b.data(), ldb, beta, c.data(), ldc);
                // The column loop runs to ldc, not n, so it also visits the padding, which must be
                // unchanged to the bit.
                for (std::size_t i = 0; i < s.m; ++i)
                    for (std::size_t j = 0; j < ldc; ++j) {
                        const std::string where = std::to_string(s.m) + "x" + std::to_string(s.n) + "x"
                            + std::to_string(s.k) + (ta ? " tA" : "") + (tb ? " tB" : "");
                        if (j >= s.n) {
                            ASSERT_EQ(c[i * ldc + j], c0[i * ldc + j]) << "padding touched " << where;
                            continue;
                        }
                        double sum = 0;
                        for (std::size_t p = 0; p < s.k; ++p)
                            sum += double(at(a, lda, ta, i, p)) * at(b, ldb, tb, p, j);
                        // With a sum of 0.4 and an old value of 0.3, the result is 0.5 * 0.4 - 2 *
                        // 0.3 = -0.4, so dropping either factor would show.
                        ASSERT_NEAR(c[i * ldc + j], alpha * sum + beta * c0[i * ldc + j], 1e-5) << where;
                    }
            }
    }
}

TEST(MatrixOps, GemvAndAxpyMatchNaiveLoops)
{
    for (const auto& s : kShapes) {
        const std::size_t m = s.m, n = s.n;
        const auto a = randomMatrix<double>(m * n, 7);
        for (bool t : {false, true}) {
            // Transposing swaps the vector lengths: a 7 by 5 matrix takes 5 values and gives 7, or
            // takes 7 and gives 5. The shape's k plays no part here.
            const std::size_t xLen = t ? m : n, yLen = t ? n : m;
            const auto x = randomMatrix<double>(xLen, 8), y0 = randomMatrix<double>(yLen, 9);
            auto y = y0;
            dsp::gemv(t ? dsp::Transpose::transpose : dsp::Transpose::none, m, n, 2.0, a.data(), n, x.data(), 0.5,
                      y.data());
            for (std::size_t i = 0; i < yLen; ++i) {
                double sum = 0;
                for (std::size_t p = 0; p < xLen; ++p)
                    sum += (t ? a[p * n + i] : a[i * n + p]) * x[p];
                ASSERT_NEAR(y[i], 2.0 * sum + 0.5 * y0[i], 1e-12) << m << "x" << n << (t ? " t" : "");
            }
        }
    }
    const std::vector<float> x = {1, 2, 3};
    std::vector<float> y = {10, 20, 30};
    dsp::axpy(3, -2.0f, x.data(), y.data());
    // Each y gains alpha times x, as in 10 - 2 * 1 = 8; these small values are exact in binary, so
    // plain equality works.
    EXPECT_EQ(y, (std::vector<float>{8, 16, 24}));
    const std::vector<double> xd = {0.5, -0.5};
    std::vector<double> yd = {1, 1};
    dsp::axpy(2, 4.0, xd.data(), yd.data());
    EXPECT_EQ(yd, (std::vector<double>{3, -1}));
}
