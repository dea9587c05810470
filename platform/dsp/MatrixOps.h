#pragma once

#include <cstddef>

// Matrix products over OpenBLAS, row-major throughout. Matrices are contiguous unless a leading
// dimension (the distance in elements between two rows) is given. All functions are thread-safe.
namespace platform::dsp {

enum class Transpose { none, transpose };

// c (n x m) = transpose of a (m x n).
void mtrans(const float* a, float* c, std::size_t m, std::size_t n);
void mtrans(const double* a, double* c, std::size_t m, std::size_t n);

// c (m x n) = a (m x p) * b (p x n).
void mmul(const float* a, const float* b, float* c, std::size_t m, std::size_t n, std::size_t p);
void mmul(const double* a, const double* b, double* c, std::size_t m, std::size_t n, std::size_t p);

// c (m x n) = alpha * op(a) * op(b) + beta * c, where op(a) is m x k and op(b) is k x n.
void gemm(Transpose transA, Transpose transB, std::size_t m, std::size_t n, std::size_t k, float alpha,
          const float* a, std::size_t lda, const float* b, std::size_t ldb, float beta, float* c, std::size_t ldc);
void gemm(Transpose transA, Transpose transB, std::size_t m, std::size_t n, std::size_t k, double alpha,
          const double* a, std::size_t lda, const double* b, std::size_t ldb, double beta, double* c,
          std::size_t ldc);

// y = alpha * op(a) * x + beta * y, where a is m x n (so op(a) * x has m entries untransposed, n transposed).
void gemv(Transpose transA, std::size_t m, std::size_t n, float alpha, const float* a, std::size_t lda,
          const float* x, float beta, float* y);
void gemv(Transpose transA, std::size_t m, std::size_t n, double alpha, const double* a, std::size_t lda,
          const double* x, double beta, double* y);

// y = alpha * x + y
void axpy(std::size_t n, float alpha, const float* x, float* y);
void axpy(std::size_t n, double alpha, const double* x, double* y);

} // namespace platform::dsp
