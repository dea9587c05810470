#pragma once

#include <complex>
#include <cstddef>
#include <memory>

namespace platform::dsp {

// Fourier transform of n real samples (n even, n >= 2), giving the n / 2 + 1 bins 0...n/2 of the
// plain DFT: X[k] = sum over j of x[j] * e^(-2 pi i j k / n), without scaling. Bins 0 and n/2 are
// real. The inverse takes those bins and returns n * x (unscaled, like the forward transform).
// Immutable after construction; the transforms may run on several threads at once.
class RealFFT {
public:
    // Throws std::invalid_argument for an odd n or n < 2.
    explicit RealFFT(std::size_t n);
    ~RealFFT();
    RealFFT(RealFFT&&) noexcept;
    RealFFT& operator=(RealFFT&&) noexcept;

    std::size_t size() const { return n_; }
    std::size_t binCount() const { return n_ / 2 + 1; }

    // n samples in; binCount() real and imaginary parts out.
    void forward(const float* in, float* outReal, float* outImag) const;
    void forward(const float* in, std::complex<float>* out) const;
    // binCount() bins in (imaginary parts of bins 0 and n/2 are ignored); n samples out.
    void inverse(const float* inReal, const float* inImag, float* out) const;
    void inverse(const std::complex<float>* in, float* out) const;

private:
    struct Plan;
    std::size_t n_;
    std::unique_ptr<Plan> plan_;
};

} // namespace platform::dsp
