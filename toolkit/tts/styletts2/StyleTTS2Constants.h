#pragma once

#include <array>
#include <cstdint>

// The fixed shapes of the exported StyleTTS2 bundle. The bundle check compares the first ten
// values, in this order, against the bundle's own description.
namespace sonexa::StyleTTS2Constants {

inline constexpr std::int64_t sampleRate = 24000;
inline constexpr std::int64_t hopLength = 300;
inline constexpr std::int64_t nMels = 80;
inline constexpr std::int64_t nFFT = 2048;
inline constexpr std::int64_t winLength = 1200;
inline constexpr std::int64_t nTokens = 178;
// Also the id the synthesizer puts in front of every token sequence.
inline constexpr std::int64_t padId = 0;
// Each half of a reference style: the first conditions the decoder, the second F0 and energy.
inline constexpr std::int64_t styleDim = 128;
inline constexpr std::int64_t hiddenDim = 512;
inline constexpr std::int64_t refStyleDim = 256;
inline constexpr const char* modelsSubdirectory = "Models";
inline constexpr std::array<std::int64_t, 5> textPredictorBuckets{32, 64, 128, 256, 512};
inline constexpr std::array<std::int64_t, 5> decoderBuckets{256, 512, 1024, 2048, 4096};
inline constexpr float sigmaMin = 1e-4f;
// The sampler applies no guidance; kept because the bundle carries the value.
inline constexpr float defaultCfgScale = 1.0f;
inline constexpr float rho = 9.0f;
inline constexpr std::int64_t defaultDiffusionSteps = 5;
inline constexpr std::int64_t diffusionTokenBucket = 512;
inline constexpr float sigmaMax = 3.0f;

} // namespace sonexa::StyleTTS2Constants
