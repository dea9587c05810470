#pragma once

#include <cstddef>
#include <cstdint>

// Vectorised element-wise operations and reductions over contiguous arrays (stride 1), in the
// manner of the platform's vector library. Float and double overloads where callers need both.
// Output arrays may alias an input of the same length. An empty array (n == 0) is allowed
// everywhere: element-wise operations do nothing, reductions return 0 (maxv/minv and the
// index searches: 0 and index 0). All functions are thread-safe.
namespace platform::dsp {

// c[i] = 0
void vclr(float* c, std::size_t n);
void vclr(double* c, std::size_t n);
// c[i] = value
void vfill(float value, float* c, std::size_t n);
void vfill(double value, double* c, std::size_t n);
// c[i] = start + i * step
void vramp(float start, float step, float* c, std::size_t n);
void vramp(double start, double step, double* c, std::size_t n);

// c[i] = a[i] + b[i]
void vadd(const float* a, const float* b, float* c, std::size_t n);
void vadd(const double* a, const double* b, double* c, std::size_t n);
// c[i] = a[i] - b[i]   (note: minuend first)
void vsub(const float* a, const float* b, float* c, std::size_t n);
void vsub(const double* a, const double* b, double* c, std::size_t n);
// c[i] = a[i] * b[i]
void vmul(const float* a, const float* b, float* c, std::size_t n);
void vmul(const double* a, const double* b, double* c, std::size_t n);
// c[i] = a[i] + s
void vsadd(const float* a, float s, float* c, std::size_t n);
void vsadd(const double* a, double s, double* c, std::size_t n);
// c[i] = a[i] * s
void vsmul(const float* a, float s, float* c, std::size_t n);
void vsmul(const double* a, double s, double* c, std::size_t n);
// c[i] = a[i] / s
void vsdiv(const float* a, float s, float* c, std::size_t n);
void vsdiv(const double* a, double s, double* c, std::size_t n);
// d[i] = a[i] * b[i] + c[i]
void vma(const float* a, const float* b, const float* c, float* d, std::size_t n);
void vma(const double* a, const double* b, const double* c, double* d, std::size_t n);
// d[i] = a[i] * s + b[i]
void vsma(const float* a, float s, const float* b, float* d, std::size_t n);
void vsma(const double* a, double s, const double* b, double* d, std::size_t n);
// c[i] = a[i]^2
void vsq(const float* a, float* c, std::size_t n);
void vsq(const double* a, double* c, std::size_t n);
// c[i] = sqrt(a[i])
void vsqrt(const float* a, float* c, std::size_t n);
void vsqrt(const double* a, double* c, std::size_t n);
// c[i] = |a[i]|
void vabs(const float* a, float* c, std::size_t n);
void vabs(const double* a, double* c, std::size_t n);
// c[i] = min(max(a[i], low), high)
void vclip(const float* a, float low, float high, float* c, std::size_t n);
void vclip(const double* a, double low, double high, double* c, std::size_t n);

// Sum of a[i] * b[i].
float dotpr(const float* a, const float* b, std::size_t n);
double dotpr(const double* a, const double* b, std::size_t n);
// Sum of a[i].
float sve(const float* a, std::size_t n);
double sve(const double* a, std::size_t n);
// Sum of a[i]^2.
float svesq(const float* a, std::size_t n);
double svesq(const double* a, std::size_t n);
// Mean of a[i].
float meanv(const float* a, std::size_t n);
double meanv(const double* a, std::size_t n);
// Mean of a[i]^2.
float measqv(const float* a, std::size_t n);
double measqv(const double* a, std::size_t n);
// Root of the mean of a[i]^2.
float rmsqv(const float* a, std::size_t n);
double rmsqv(const double* a, std::size_t n);
// Largest and smallest value.
float maxv(const float* a, std::size_t n);
double maxv(const double* a, std::size_t n);
float minv(const float* a, std::size_t n);
double minv(const double* a, std::size_t n);
// Largest and smallest magnitude |a[i]|.
float maxmgv(const float* a, std::size_t n);
double maxmgv(const double* a, std::size_t n);
float minmgv(const float* a, std::size_t n);
double minmgv(const double* a, std::size_t n);

// A value and the index of its first occurrence.
template <typename T>
struct IndexedValue {
    T value;
    std::size_t index;
};
IndexedValue<float> maxvi(const float* a, std::size_t n);
IndexedValue<double> maxvi(const double* a, std::size_t n);
IndexedValue<float> minvi(const float* a, std::size_t n);
IndexedValue<double> minvi(const double* a, std::size_t n);

// 16-bit integers to floats, value for value (no scaling): c[i] = a[i].
void vflt16(const std::int16_t* a, float* c, std::size_t n);
// Floats to 16-bit integers, rounded to nearest and saturated at -32768 and 32767; NaN gives 0.
void vfixr16(const float* a, std::int16_t* c, std::size_t n);

// Single to half precision, rounded to nearest even, and back.
void floatToHalf(const float* a, _Float16* c, std::size_t n);
void halfToFloat(const _Float16* a, float* c, std::size_t n);

} // namespace platform::dsp
