#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "toolkit/tts/magpie/MagpieConstantsBundle.h"
#include "toolkit/tts/magpie/MagpieMT19937.h"
#include "toolkit/tts/magpie/MagpieTypes.h"

// The small one-layer transformer that draws a frame's codes on the CPU, codebook after codebook.
// Position 0 is the projected decoder state, position c + 1 the projected embedding of codebook c's
// code. Sizes are those checked by the loader; callers never pass others.
// Thread rule: immutable; share freely.
namespace sonexa {

class MagpieLocalTransformer {
public:
    explicit MagpieLocalTransformer(MagpieLocalTransformerWeights weights) : weights(std::move(weights)) {}

    // dModel values -> localDim values.
    std::vector<float> inputProjection(std::span<const float> x) const;
    // The first T rows of localDim values (1 <= T <= maxPositions) -> T rows; row t sees rows <= t only.
    std::vector<float> forward(std::span<const float> sequence, int length) const;
    // localDim values -> numCodesPerCodebook logits of codebook `codebook`.
    std::vector<float> outputProjection(std::span<const float> h, int codebook) const;

    static void layerNorm(std::vector<float>& rows, std::span<const float> weight, int width);
    static void gelu(std::vector<float>& values);

    MagpieLocalTransformerWeights weights;
};

class MagpieLocalSampler {
public:
    MagpieLocalSampler(MagpieLocalTransformer lt, std::vector<std::vector<float>> audioEmbeddings)
        : lt(std::move(lt)), audioEmbeddings(std::move(audioEmbeddings)) {}

    // One frame's codes in codebook order. Guidance runs when an unconditional state is given and
    // cfgScale is not exactly 1.
    std::vector<std::int32_t> sampleFrame(std::span<const float> conditional,
                                          std::optional<std::span<const float>> unconditional, bool forbidEos,
                                          const MagpieSynthesisOptions& options, MagpieSamplerRng& rng) const;

    // Top-k filter (lowest indices win ties at the threshold), temperature, softmax and one draw; the
    // first maximum of the given logits without a draw when the distribution is unusable.
    static int sampleTopK(std::span<const float> logits, int k, MagpieSamplerRng& rng, float temperature);

    MagpieLocalTransformer lt;
    std::vector<std::vector<float>> audioEmbeddings;
};

} // namespace sonexa
