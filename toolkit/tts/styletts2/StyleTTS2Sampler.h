#pragma once

#include <cstdint>
#include <functional>
#include <vector>

namespace sonexa::StyleTTS2Sampler {

// One denoising call: the current 256-value vector and its noise level in, the denoised estimate
// out (at least 256 values; the rest is ignored). Its exceptions end sampling unchanged.
using Denoiser = std::function<std::vector<float>(const std::vector<float>& x, float sigma)>;

// `steps` levels from sigmaMax down to sigmaMin, then a final 0; computed in double and rounded
// to single precision per level.
std::vector<float> karrasSchedule(std::int64_t steps, float sigmaMin, float sigmaMax, float rho);

// DPM-2 with a geometric-mean midpoint, Euler into level 0: 2·steps − 1 denoiser calls, in order.
// Steps below 1, noise of another length than 256 or a short estimate are processingFailed.
std::vector<float> sample(std::int64_t steps, const std::vector<float>& noise, const Denoiser& denoiser);

} // namespace sonexa::StyleTTS2Sampler
