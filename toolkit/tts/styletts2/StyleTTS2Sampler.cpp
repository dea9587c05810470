/*
 * Turns a noise vector into a style vector by moving it down a falling series of noise levels with
 * a caller-supplied denoiser. sample scales the noise to the first level of karrasSchedule, then
 * in each step converts a denoised estimate into a slope and moves x along it. A step whose target
 * level is not 0 takes a second slope at a midpoint. The denoiser calls are strictly sequential,
 * since each input depends on the estimate before it.
 */
#include "toolkit/tts/styletts2/StyleTTS2Sampler.h"

#include <cmath>
#include <string>

#include "toolkit/tts/styletts2/StyleTTS2Constants.h"
#include "toolkit/tts/styletts2/StyleTTS2Error.h"

namespace sonexa::StyleTTS2Sampler {

namespace {

constexpr std::size_t kLength = static_cast<std::size_t>(StyleTTS2Constants::refStyleDim);

// A short estimate is refused here because slope reads kLength values without a check of its own.
std::vector<float> denoise(const Denoiser& denoiser, const std::vector<float>& x, float sigma) {
    std::vector<float> estimate = denoiser(x, sigma);
    if (estimate.size() < kLength)
        throw StyleTTS2Error::processingFailed("diffusion_step: denoised output has " +
                                               std::to_string(estimate.size()) + " values, expected " +
                                               std::to_string(kLength));
    return estimate;
}

// (x − denoised) · (1 / sigma), with the reciprocal taken once in single precision.
std::vector<float> slope(const std::vector<float>& x, const std::vector<float>& denoised, float sigma) {
    // sigma must not be 0; sample keeps to this because level 0 is only ever the target of a step.
    const float inverse = 1.0f / sigma;
    std::vector<float> d(kLength);
    for (std::size_t i = 0; i < kLength; ++i) d[i] = (x[i] - denoised[i]) * inverse;
    return d;
}

void addScaled(std::vector<float>& x, const std::vector<float>& d, float dt) {
    for (std::size_t i = 0; i < kLength; ++i) {
        const float step = d[i] * dt;
        x[i] = x[i] + step;
    }
}

} // namespace

std::vector<float> karrasSchedule(std::int64_t steps, float sigmaMin, float sigmaMax, float rho) {
    std::vector<float> sigmas;
    if (steps < 1) return {0.0f};
    sigmas.reserve(static_cast<std::size_t>(steps) + 1);
    // Levels are evenly spaced in the 1/rho power, then raised back. With min 1, max 9, rho 2 and
    // 3 steps the roots are 3, 2, 1, giving levels 9, 4, 1 and the final 0.
    const double inverseRho = 1.0 / static_cast<double>(rho);
    const double maxInv = std::pow(static_cast<double>(sigmaMax), inverseRho);
    const double minInv = std::pow(static_cast<double>(sigmaMin), inverseRho);
    for (std::int64_t i = 0; i < steps; ++i) {
        // A single step would divide 0 by 0 here; t = 0 makes its level sigmaMax.
        const double t = steps == 1 ? 0.0 : static_cast<double>(i) / static_cast<double>(steps - 1);
        sigmas.push_back(static_cast<float>(std::pow(maxInv + (minInv - maxInv) * t, static_cast<double>(rho))));
    }
    sigmas.push_back(0.0f);
    return sigmas;
}

std::vector<float> sample(std::int64_t steps, const std::vector<float>& noise, const Denoiser& denoiser) {
    // Without this a caller's step count of 0 would return the scaled noise as a "style".
    if (steps < 1)
        throw StyleTTS2Error::processingFailed("diffusionSteps must be at least 1, got " + std::to_string(steps));
    if (noise.size() != kLength)
        throw StyleTTS2Error::processingFailed("diffusion noise has " + std::to_string(noise.size()) +
                                               " values, expected " + std::to_string(kLength));
    const std::vector<float> sigmas = karrasSchedule(steps, StyleTTS2Constants::sigmaMin,
                                                     StyleTTS2Constants::sigmaMax, StyleTTS2Constants::rho);
    std::vector<float> x(kLength);
    for (std::size_t i = 0; i < kLength; ++i) x[i] = noise[i] * sigmas[0];

    for (std::size_t i = 0; i + 1 < sigmas.size(); ++i) {
        const float sigma = sigmas[i];
        const float next = sigmas[i + 1];
        const std::vector<float> d = slope(x, denoise(denoiser, x, sigma), sigma);
        // A midpoint towards 0 would need log(0) and then a division by 0. The plain step lands on
        // the denoised estimate, apart from rounding.
        if (next == 0.0f) {
            addScaled(x, d, next - sigma);
            continue;
        }
        // The mean of the logarithms is the geometric mean: from 4 to 1 the midpoint is 2, not
        // 2.5.
        const double mid = std::exp((std::log(static_cast<double>(sigma)) + std::log(static_cast<double>(next))) * 0.5);
        const float midF = static_cast<float>(mid);
        std::vector<float> x2 = x;
        addScaled(x2, d, midF - sigma);
        const std::vector<float> d2 = slope(x2, denoise(denoiser, x2, midF), midF);
        // The full step starts again from x, not x2; only the slope comes from the midpoint.
        addScaled(x, d2, next - sigma);
    }
    return x;
}

} // namespace sonexa::StyleTTS2Sampler
