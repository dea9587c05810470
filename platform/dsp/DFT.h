#pragma once

#include <complex>
#include <cstddef>
#include <memory>

namespace platform::dsp {

enum class FFTDirection { forward, inverse };

// Complex discrete Fourier transform of any length n >= 1 (mixed-radix, fastest for lengths whose
// factors are 2, 3 and 5): out[k] = sum over j of in[j] * e^(-+2 pi i j k / n), minus sign forward,
// plus sign inverse, without scaling. Immutable after construction; execute() may run on several
// threads at once.
class DFT {
public:
    // Throws std::invalid_argument for n == 0.
    DFT(std::size_t n, FFTDirection direction);
    ~DFT();
    DFT(DFT&&) noexcept;
    DFT& operator=(DFT&&) noexcept;

    std::size_t size() const { return n_; }
    FFTDirection direction() const { return direction_; }

    // Split form: n real and n imaginary parts in, n of each out. Output may alias input.
    void execute(const float* inReal, const float* inImag, float* outReal, float* outImag) const;
    // Interleaved form. Output may alias input.
    void execute(const std::complex<float>* in, std::complex<float>* out) const;

private:
    struct Plan;
    std::size_t n_;
    FFTDirection direction_;
    std::unique_ptr<Plan> plan_;
};

} // namespace platform::dsp
