/*
 * Provides elementwise arithmetic, reductions, searches and sample conversions over contiguous
 * arrays. Float and double overloads share one template per loop shape in the unnamed namespace,
 * and the public functions supply the operation as a lambda or pick the reduction; vma and the
 * conversions have loops of their own. Nothing is kept between calls, and the caller must provide
 * n elements behind each pointer. Reductions and searches define a result of zero for n == 0.
 */
#include "platform/dsp/VectorOps.h"

#include <algorithm>
#include <cmath>

// Loops carry `omp simd` so the compiler vectorises them (-fopenmp-simd, no OpenMP runtime); the
// reductions then sum in several lanes, which is what the vector library does as well.
namespace platform::dsp {

namespace {

template <typename T>
void fill(T value, T* c, std::size_t n)
{
#pragma omp simd
    for (std::size_t i = 0; i < n; ++i)
        c[i] = value;
}

// Each value is computed from its index rather than from its predecessor, so rounding errors do
// not add up and the lanes stay independent. A start of 1 and a step of 0.5 give 1, 1.5, 2.
template <typename T>
void ramp(T start, T step, T* c, std::size_t n)
{
#pragma omp simd
    for (std::size_t i = 0; i < n; ++i)
        c[i] = start + T(i) * step;
}

template <typename T, typename F>
void binary(const T* a, const T* b, T* c, std::size_t n, F f)
{
#pragma omp simd
    for (std::size_t i = 0; i < n; ++i)
        c[i] = f(a[i], b[i]);
}

// The same aliasing rule as for binary() holds: c may equal a, but must not overlap it at an
// offset.
template <typename T, typename F>
void unary(const T* a, T* c, std::size_t n, F f)
{
#pragma omp simd
    for (std::size_t i = 0; i < n; ++i)
        c[i] = f(a[i]);
}

// The reduction adds up partial sums in an unspecified order, so the last bits of a floating-point
// result can differ from those of a plain sequential loop. Tests should compare with a tolerance.
template <typename T>
T dot(const T* a, const T* b, std::size_t n)
{
    T sum = 0;
#pragma omp simd reduction(+ : sum)
    for (std::size_t i = 0; i < n; ++i)
        sum += a[i] * b[i];
    return sum;
}

template <typename T>
T sum(const T* a, std::size_t n)
{
    T total = 0;
#pragma omp simd reduction(+ : total)
    for (std::size_t i = 0; i < n; ++i)
        total += a[i];
    return total;
}

template <typename T>
T maxValue(const T* a, std::size_t n)
{
    if (n == 0)
        return 0;
    // Starting from the first element rather than from 0 keeps all-negative input right: {-3, -1}
    // gives -1.
    T best = a[0];
#pragma omp simd reduction(max : best)
    for (std::size_t i = 1; i < n; ++i)
        best = std::max(best, a[i]);
    return best;
}

template <typename T>
T minValue(const T* a, std::size_t n)
{
    if (n == 0)
        return 0;
    T best = a[0];
#pragma omp simd reduction(min : best)
    for (std::size_t i = 1; i < n; ++i)
        best = std::min(best, a[i]);
    return best;
}

template <typename T>
T maxMagnitude(const T* a, std::size_t n)
{
    // Zero is a valid start here because no magnitude lies below it, and it doubles as the result
    // for n == 0.
    T best = 0;
#pragma omp simd reduction(max : best)
    for (std::size_t i = 0; i < n; ++i)
        best = std::max(best, std::abs(a[i]));
    return best;
}

template <typename T>
T minMagnitude(const T* a, std::size_t n)
{
    if (n == 0)
        return 0;
    // A start of 0 would win against every magnitude, so the search for the smallest has to begin
    // with a real element.
    T best = std::abs(a[0]);
#pragma omp simd reduction(min : best)
    for (std::size_t i = 1; i < n; ++i)
        best = std::min(best, std::abs(a[i]));
    return best;
}

// Finds the best element and its position in a sequential loop. The comparisons passed in are
// strict, so the first of several equal elements wins: {2, 5, 5} searched for the maximum gives
// value 5 at index 1. Empty input gives value 0 at index 0, which looks like a hit on a leading
// zero, so callers that may pass n == 0 must check it themselves.
template <typename T, typename Better>
IndexedValue<T> search(const T* a, std::size_t n, Better better)
{
    IndexedValue<T> result{0, 0};
    if (n == 0)
        return result;
    result.value = a[0];
    for (std::size_t i = 1; i < n; ++i) {
        if (better(a[i], result.value)) {
            result.value = a[i];
            result.index = i;
        }
    }
    return result;
}

} // namespace

void vclr(float* c, std::size_t n) { fill(0.0f, c, n); }
void vclr(double* c, std::size_t n) { fill(0.0, c, n); }
void vfill(float value, float* c, std::size_t n) { fill(value, c, n); }
void vfill(double value, double* c, std::size_t n) { fill(value, c, n); }
void vramp(float start, float step, float* c, std::size_t n) { ramp(start, step, c, n); }
void vramp(double start, double step, double* c, std::size_t n) { ramp(start, step, c, n); }

void vadd(const float* a, const float* b, float* c, std::size_t n) { binary(a, b, c, n, [](float x, float y) { return x + y; }); }
void vadd(const double* a, const double* b, double* c, std::size_t n) { binary(a, b, c, n, [](double x, double y) { return x + y; }); }
void vsub(const float* a, const float* b, float* c, std::size_t n) { binary(a, b, c, n, [](float x, float y) { return x - y; }); }
void vsub(const double* a, const double* b, double* c, std::size_t n) { binary(a, b, c, n, [](double x, double y) { return x - y; }); }
void vmul(const float* a, const float* b, float* c, std::size_t n) { binary(a, b, c, n, [](float x, float y) { return x * y; }); }
void vmul(const double* a, const double* b, double* c, std::size_t n) { binary(a, b, c, n, [](double x, double y) { return x * y; }); }

void vsadd(const float* a, float s, float* c, std::size_t n) { unary(a, c, n, [s](float x) { return x + s; }); }
void vsadd(const double* a, double s, double* c, std::size_t n) { unary(a, c, n, [s](double x) { return x + s; }); }
void vsmul(const float* a, float s, float* c, std::size_t n) { unary(a, c, n, [s](float x) { return x * s; }); }
void vsmul(const double* a, double s, double* c, std::size_t n) { unary(a, c, n, [s](double x) { return x * s; }); }
// Dividing each element rounds once; multiplying by a precomputed 1 / s would round twice and
// could change the last bit.
void vsdiv(const float* a, float s, float* c, std::size_t n) { unary(a, c, n, [s](float x) { return x / s; }); }
void vsdiv(const double* a, double s, double* c, std::size_t n) { unary(a, c, n, [s](double x) { return x / s; }); }

// Three input arrays do not fit binary(), hence the separate loop. d may be the same array as one
// of the inputs.
void vma(const float* a, const float* b, const float* c, float* d, std::size_t n)
{
#pragma omp simd
    for (std::size_t i = 0; i < n; ++i)
        d[i] = a[i] * b[i] + c[i];
}

void vma(const double* a, const double* b, const double* c, double* d, std::size_t n)
{
#pragma omp simd
    for (std::size_t i = 0; i < n; ++i)
        d[i] = a[i] * b[i] + c[i];
}

// The scalar travels in the capture, which leaves two arrays and lets binary() do the work: a = 2,
// s = 3, b = 1 gives 7.
void vsma(const float* a, float s, const float* b, float* d, std::size_t n) { binary(a, b, d, n, [s](float x, float y) { return x * s + y; }); }
void vsma(const double* a, double s, const double* b, double* d, std::size_t n) { binary(a, b, d, n, [s](double x, double y) { return x * s + y; }); }

void vsq(const float* a, float* c, std::size_t n) { unary(a, c, n, [](float x) { return x * x; }); }
void vsq(const double* a, double* c, std::size_t n) { unary(a, c, n, [](double x) { return x * x; }); }
void vsqrt(const float* a, float* c, std::size_t n) { unary(a, c, n, [](float x) { return std::sqrt(x); }); }
void vsqrt(const double* a, double* c, std::size_t n) { unary(a, c, n, [](double x) { return std::sqrt(x); }); }
void vabs(const float* a, float* c, std::size_t n) { unary(a, c, n, [](float x) { return std::abs(x); }); }
void vabs(const double* a, double* c, std::size_t n) { unary(a, c, n, [](double x) { return std::abs(x); }); }
// The lower bound is applied first and the upper one last, so high wins if low > high. With bounds
// 0 and 1, the input 1.5 becomes 1 and -0.2 becomes 0.
void vclip(const float* a, float low, float high, float* c, std::size_t n) { unary(a, c, n, [=](float x) { return std::min(std::max(x, low), high); }); }
void vclip(const double* a, double low, double high, double* c, std::size_t n) { unary(a, c, n, [=](double x) { return std::min(std::max(x, low), high); }); }

float dotpr(const float* a, const float* b, std::size_t n) { return dot(a, b, n); }
double dotpr(const double* a, const double* b, std::size_t n) { return dot(a, b, n); }
float sve(const float* a, std::size_t n) { return sum(a, n); }
double sve(const double* a, std::size_t n) { return sum(a, n); }
// The sum of squares is the dot product of the array with itself.
float svesq(const float* a, std::size_t n) { return dot(a, a, n); }
double svesq(const double* a, std::size_t n) { return dot(a, a, n); }
// The check for n == 0 avoids 0 / 0, which would yield NaN; measqv does the same, and rmsqv relies
// on it.
float meanv(const float* a, std::size_t n) { return n == 0 ? 0.0f : sum(a, n) / float(n); }
double meanv(const double* a, std::size_t n) { return n == 0 ? 0.0 : sum(a, n) / double(n); }
float measqv(const float* a, std::size_t n) { return n == 0 ? 0.0f : dot(a, a, n) / float(n); }
double measqv(const double* a, std::size_t n) { return n == 0 ? 0.0 : dot(a, a, n) / double(n); }
// For {3, 4} the mean square is (9 + 16) / 2 = 12.5 and the result about 3.54.
float rmsqv(const float* a, std::size_t n) { return std::sqrt(measqv(a, n)); }
double rmsqv(const double* a, std::size_t n) { return std::sqrt(measqv(a, n)); }

float maxv(const float* a, std::size_t n) { return maxValue(a, n); }
double maxv(const double* a, std::size_t n) { return maxValue(a, n); }
float minv(const float* a, std::size_t n) { return minValue(a, n); }
double minv(const double* a, std::size_t n) { return minValue(a, n); }
float maxmgv(const float* a, std::size_t n) { return maxMagnitude(a, n); }
double maxmgv(const double* a, std::size_t n) { return maxMagnitude(a, n); }
float minmgv(const float* a, std::size_t n) { return minMagnitude(a, n); }
double minmgv(const double* a, std::size_t n) { return minMagnitude(a, n); }

IndexedValue<float> maxvi(const float* a, std::size_t n) { return search(a, n, [](float x, float best) { return x > best; }); }
IndexedValue<double> maxvi(const double* a, std::size_t n) { return search(a, n, [](double x, double best) { return x > best; }); }
IndexedValue<float> minvi(const float* a, std::size_t n) { return search(a, n, [](float x, float best) { return x < best; }); }
IndexedValue<double> minvi(const double* a, std::size_t n) { return search(a, n, [](double x, double best) { return x < best; }); }

// No scaling takes place: -32768 becomes -32768.0f. Every 16-bit integer is exactly representable
// as a float.
void vflt16(const std::int16_t* a, float* c, std::size_t n)
{
#pragma omp simd
    for (std::size_t i = 0; i < n; ++i)
        c[i] = float(a[i]);
}

void vfixr16(const float* a, std::int16_t* c, std::size_t n)
{
#pragma omp simd
    for (std::size_t i = 0; i < n; ++i) {
        // Clamp before converting: converting an out-of-range float to an integer is undefined.
        // A value that is not a number becomes 0.
        const float value = a[i] == a[i] ? a[i] : 0.0f;
        const float clamped = std::min(std::max(value, -32768.0f), 32767.0f);
        // Both clamp limits are whole numbers, so rounding cannot leave the 16-bit range: 40000 is
        // clamped to 32767 and stays there. nearbyint follows the current rounding mode; in the
        // default one ties go to the even neighbour, so 2.5 becomes 2 and 3.5 becomes 4.
        c[i] = std::int16_t(std::nearbyint(clamped));
    }
}

// Narrowing loses precision and range. A half has 11 significant bits, so 2049 becomes 2048 under
// default rounding, and values well beyond 65504, the largest finite half, become infinity.
void floatToHalf(const float* a, _Float16* c, std::size_t n)
{
#pragma omp simd
    for (std::size_t i = 0; i < n; ++i)
        c[i] = _Float16(a[i]);
}

// Widening is exact, so a half converted to float and back by floatToHalf keeps its numeric value.
void halfToFloat(const _Float16* a, float* c, std::size_t n)
{
#pragma omp simd
    for (std::size_t i = 0; i < n; ++i)
        c[i] = float(a[i]);
}

} // namespace platform::dsp
