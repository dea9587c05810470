/*
 * Maps row-major matrix and vector operations onto CBLAS, with a float and a double overload of
 * each. The products pass through gemm or gemvWith, which deal with empty shapes before calling
 * BLAS, while mtrans uses a blocked loop of its own. Sizes go through dim(), which throws while
 * the arguments are still being evaluated, so an oversized dimension leaves the output untouched.
 */
#include "platform/dsp/MatrixOps.h"

#include <cblas.h>

#include <algorithm>
#include <climits>
#include <stdexcept>

namespace platform::dsp {

namespace {

// BLAS takes int dimensions; a dimension beyond that range is a caller's error, not a wrap-around.
blasint dim(std::size_t value)
{
    if (value > std::size_t(INT_MAX))
        throw std::length_error("matrix dimension too large for BLAS");
    return blasint(value);
}

CBLAS_TRANSPOSE op(Transpose t)
{
    return t == Transpose::transpose ? CblasTrans : CblasNoTrans;
}

// Element (i, j) of a moves to (j, i) of c, whose rows are m long. With m = 2 and n = 3, a[2] (row
// 0, column 2) lands in c[2 * 2 + 0] = c[4]. The two buffers must not overlap, since elements are
// written before others have been read.
template <typename T>
void transpose(const T* a, T* c, std::size_t m, std::size_t n)
{
    // Blocked so that both the rows read and the rows written stay in cache.
    constexpr std::size_t block = 32;
    for (std::size_t i0 = 0; i0 < m; i0 += block)
        for (std::size_t j0 = 0; j0 < n; j0 += block)
            for (std::size_t i = i0; i < std::min(i0 + block, m); ++i)
                for (std::size_t j = j0; j < std::min(j0 + block, n); ++j)
                    c[j * m + i] = a[i * n + j];
}

} // namespace

void mtrans(const float* a, float* c, std::size_t m, std::size_t n) { transpose(a, c, m, n); }
void mtrans(const double* a, double* c, std::size_t m, std::size_t n) { transpose(a, c, m, n); }

void mmul(const float* a, const float* b, float* c, std::size_t m, std::size_t n, std::size_t p)
{
    // Contiguous storage makes each leading dimension the column count: p for a, n for b and c.
    // With beta 0, BLAS overwrites c without reading it, so c may be uninitialised.
    gemm(Transpose::none, Transpose::none, m, n, p, 1.0f, a, p, b, n, 0.0f, c, n);
}

void mmul(const double* a, const double* b, double* c, std::size_t m, std::size_t n, std::size_t p)
{
    gemm(Transpose::none, Transpose::none, m, n, p, 1.0, a, p, b, n, 0.0, c, n);
}

void gemm(Transpose transA, Transpose transB, std::size_t m, std::size_t n, std::size_t k, float alpha,
          const float* a, std::size_t lda, const float* b, std::size_t ldb, float beta, float* c, std::size_t ldc)
{
    // Only an empty c ends the call here. With k == 0 the call goes on, and BLAS then just scales
    // c by beta; mmul with p == 0 thus fills c with zeros.
    if (m == 0 || n == 0)
        return;
    // BLAS wants leading dimensions of at least 1 even where a matrix is empty.
    cblas_sgemm(CblasRowMajor, op(transA), op(transB), dim(m), dim(n), dim(k), alpha, a, std::max<blasint>(1, dim(lda)),
                b, std::max<blasint>(1, dim(ldb)), beta, c, std::max<blasint>(1, dim(ldc)));
}

void gemm(Transpose transA, Transpose transB, std::size_t m, std::size_t n, std::size_t k, double alpha,
          const double* a, std::size_t lda, const double* b, std::size_t ldb, double beta, double* c,
          std::size_t ldc)
{
    if (m == 0 || n == 0)
        return;
    cblas_dgemm(CblasRowMajor, op(transA), op(transB), dim(m), dim(n), dim(k), alpha, a, std::max<blasint>(1, dim(lda)),
                b, std::max<blasint>(1, dim(ldb)), beta, c, std::max<blasint>(1, dim(ldc)));
}

namespace {

// Taking the BLAS function as a parameter lets float and double share the handling of empty
// matrices. Unlike in gemm, m and n describe a as stored, not op(a).
template <typename T, typename Blas>
void gemvWith(Blas blas, Transpose transA, std::size_t m, std::size_t n, T alpha, const T* a, std::size_t lda,
              const T* x, T beta, T* y)
{
    if (m == 0 || n == 0) {
        // Nothing to multiply; y still gets its beta scaling, as BLAS would give for an empty product.
        const std::size_t rows = transA == Transpose::none ? m : n;
        // A beta of 0 stores zero instead of multiplying, so a NaN or infinity already in y does
        // not survive. For an untransposed 3 x 0 matrix, rows is 3 and three entries are scaled.
        for (std::size_t i = 0; i < rows; ++i)
            y[i] = beta == T(0) ? T(0) : beta * y[i];
        return;
    }
    blas(CblasRowMajor, op(transA), dim(m), dim(n), alpha, a, std::max<blasint>(1, dim(lda)), x, 1, beta, y, 1);
}

} // namespace

void gemv(Transpose transA, std::size_t m, std::size_t n, float alpha, const float* a, std::size_t lda,
          const float* x, float beta, float* y)
{
    gemvWith(cblas_sgemv, transA, m, n, alpha, a, lda, x, beta, y);
}

void gemv(Transpose transA, std::size_t m, std::size_t n, double alpha, const double* a, std::size_t lda,
          const double* x, double beta, double* y)
{
    gemvWith(cblas_dgemv, transA, m, n, alpha, a, lda, x, beta, y);
}

void axpy(std::size_t n, float alpha, const float* x, float* y)
{
    // With n == 0 neither pointer is touched, so both may be null.
    if (n > 0)
        cblas_saxpy(dim(n), alpha, x, 1, y, 1);
}

void axpy(std::size_t n, double alpha, const double* x, double* y)
{
    if (n > 0)
        cblas_daxpy(dim(n), alpha, x, 1, y, 1);
}

} // namespace platform::dsp
