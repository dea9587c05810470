/*
 * Wraps a kiss_fft plan for one length and direction. The constructor builds the plan, and both
 * execute forms only read it, keeping their scratch buffers per thread so that concurrent calls do
 * not collide.
 */
#include "platform/dsp/DFT.h"

#include <kiss_fft.h>

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

namespace platform::dsp {

// execute() casts pointers between the two types instead of converting elements, so their sizes
// must agree.
static_assert(sizeof(kiss_fft_cpx) == sizeof(std::complex<float>), "kiss_fft_cpx must match std::complex<float>");

struct DFT::Plan {
    kiss_fft_cfg cfg = nullptr;
    ~Plan() { kiss_fft_free(cfg); }
};

DFT::DFT(std::size_t n, FFTDirection direction)
    : n_(n)
    , direction_(direction)
    , plan_(std::make_unique<Plan>())
{
    // The upper bound keeps the int(n) conversion below in range.
    if (n == 0 || n > std::size_t(1) << 30)
        throw std::invalid_argument("DFT length must lie in 1...2^30, got " + std::to_string(n));
    plan_->cfg = kiss_fft_alloc(int(n), direction == FFTDirection::inverse ? 1 : 0, nullptr, nullptr);
    if (!plan_->cfg)
        throw std::invalid_argument("DFT setup failed for n=" + std::to_string(n));
}

// Defaulted here, where Plan is complete, because unique_ptr needs the full type to delete it.
DFT::~DFT() = default;
DFT::DFT(DFT&&) noexcept = default;
DFT& DFT::operator=(DFT&&) noexcept = default;

void DFT::execute(const std::complex<float>* in, std::complex<float>* out) const
{
    auto* src = reinterpret_cast<const kiss_fft_cpx*>(in);
    auto* dst = reinterpret_cast<kiss_fft_cpx*>(out);
    if (src == dst) {
        // The transform reads its whole input while writing; in place it needs a copy.
        thread_local std::vector<kiss_fft_cpx> copy;
        copy.assign(src, src + n_);
        kiss_fft(plan_->cfg, copy.data(), dst);
    } else {
        kiss_fft(plan_->cfg, src, dst);
    }
}

void DFT::execute(const float* inReal, const float* inImag, float* outReal, float* outImag) const
{
    thread_local std::vector<kiss_fft_cpx> in;
    thread_local std::vector<kiss_fft_cpx> out;
    in.resize(n_);
    out.resize(n_);
    // Both inputs are copied in full before an output is written, which is what allows the outputs
    // to alias them.
    for (std::size_t j = 0; j < n_; ++j)
        in[j] = kiss_fft_cpx{inReal[j], inImag[j]};
    kiss_fft(plan_->cfg, in.data(), out.data());
    for (std::size_t k = 0; k < n_; ++k) {
        outReal[k] = out[k].r;
        outImag[k] = out[k].i;
    }
}

} // namespace platform::dsp
