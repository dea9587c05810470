#include "platform/dsp/RealFFT.h"

#include <kiss_fft.h>

#include <cmath>
#include <numbers>
#include <stdexcept>
#include <string>
#include <vector>

// The real transform runs as a complex transform of half the length over the even and odd samples,
// then splits the result with a twiddle pass. The complex plans are read-only while transforming,
// and the work buffers are per thread, so one RealFFT serves several threads at once (the real
// plans of the FFT library keep a shared scratch buffer, which rules them out here).
namespace platform::dsp {

namespace {

using Complex = std::complex<float>;

kiss_fft_cpx* raw(Complex* c) { return reinterpret_cast<kiss_fft_cpx*>(c); }

} // namespace

struct RealFFT::Plan {
    kiss_fft_cfg forward = nullptr;
    kiss_fft_cfg inverse = nullptr;
    std::vector<Complex> twiddles; // e^(-i pi ((k + 1) / half + 1/2)), k = 0 ... half/2 - 1
    ~Plan()
    {
        kiss_fft_free(forward);
        kiss_fft_free(inverse);
    }
};

RealFFT::RealFFT(std::size_t n)
    : n_(n)
    , plan_(std::make_unique<Plan>())
{
    if (n < 2 || n % 2 != 0 || n > std::size_t(1) << 30)
        throw std::invalid_argument("Real FFT length must be even and lie in 2...2^30, got " + std::to_string(n));
    const std::size_t half = n / 2;
    plan_->forward = kiss_fft_alloc(int(half), 0, nullptr, nullptr);
    plan_->inverse = kiss_fft_alloc(int(half), 1, nullptr, nullptr);
    if (!plan_->forward || !plan_->inverse)
        throw std::invalid_argument("Real FFT setup failed for n=" + std::to_string(n));
    for (std::size_t k = 0; k < half / 2; ++k) {
        const double phase = -std::numbers::pi * (double(k + 1) / double(half) + 0.5);
        plan_->twiddles.emplace_back(float(std::cos(phase)), float(std::sin(phase)));
    }
}

RealFFT::~RealFFT() = default;
RealFFT::RealFFT(RealFFT&&) noexcept = default;
RealFFT& RealFFT::operator=(RealFFT&&) noexcept = default;

void RealFFT::forward(const float* in, Complex* out) const
{
    const std::size_t half = n_ / 2;
    thread_local std::vector<Complex> packed, spectrum;
    packed.resize(half);
    spectrum.resize(half);
    for (std::size_t k = 0; k < half; ++k)
        packed[k] = {in[2 * k], in[2 * k + 1]};
    kiss_fft(plan_->forward, raw(packed.data()), raw(spectrum.data()));

    const Complex dc = spectrum[0];
    out[0] = {dc.real() + dc.imag(), 0.0f};
    out[half] = {dc.real() - dc.imag(), 0.0f};
    for (std::size_t k = 1; k <= half / 2; ++k) {
        const Complex even = spectrum[k] + std::conj(spectrum[half - k]);
        const Complex odd = (spectrum[k] - std::conj(spectrum[half - k])) * plan_->twiddles[k - 1];
        out[k] = 0.5f * (even + odd);
        out[half - k] = 0.5f * std::conj(even - odd);
    }
}

void RealFFT::forward(const float* in, float* outReal, float* outImag) const
{
    thread_local std::vector<Complex> bins;
    bins.resize(binCount());
    forward(in, bins.data());
    for (std::size_t k = 0; k < bins.size(); ++k) {
        outReal[k] = bins[k].real();
        outImag[k] = bins[k].imag();
    }
}

void RealFFT::inverse(const Complex* in, float* out) const
{
    const std::size_t half = n_ / 2;
    thread_local std::vector<Complex> packed, samples;
    packed.resize(half);
    samples.resize(half);
    // Bins 0 and n/2 are real: only their real parts count.
    packed[0] = {in[0].real() + in[half].real(), in[0].real() - in[half].real()};
    for (std::size_t k = 1; k <= half / 2; ++k) {
        // The conjugate twiddle undoes the forward split.
        const Complex even = in[k] + std::conj(in[half - k]);
        const Complex odd = (in[k] - std::conj(in[half - k])) * std::conj(plan_->twiddles[k - 1]);
        packed[k] = even + odd;
        packed[half - k] = std::conj(even - odd);
    }
    kiss_fft(plan_->inverse, raw(packed.data()), raw(samples.data()));
    for (std::size_t k = 0; k < half; ++k) {
        out[2 * k] = samples[k].real();
        out[2 * k + 1] = samples[k].imag();
    }
}

void RealFFT::inverse(const float* inReal, const float* inImag, float* out) const
{
    thread_local std::vector<Complex> bins;
    bins.resize(binCount());
    for (std::size_t k = 0; k < bins.size(); ++k)
        bins[k] = {inReal[k], inImag[k]};
    inverse(bins.data(), out);
}

} // namespace platform::dsp
