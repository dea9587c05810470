/*
 * Picks the audio codes of one frame, one codebook after the other, with a transformer of a single
 * layer. The conditioning vector is projected to the first row of a sequence. For each codebook
 * the rows so far run through the layer, the last row becomes logits, a code is sampled, and its
 * embedding is projected and appended as the next row. With guidance a second sequence runs in
 * parallel and receives the same chosen codes.
 */
#include "toolkit/tts/magpie/MagpieLocalTransformer.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <queue>

#include "platform/dsp/MatrixOps.h"

namespace sonexa {

using platform::dsp::Transpose;

std::vector<float> MagpieLocalTransformer::inputProjection(std::span<const float> x) const {
    const auto L = std::size_t(weights.localDim), D = std::size_t(weights.dModel);
    // The output starts as the bias and the product is added to it through the final factor of 1,
    // giving W x + b.
    std::vector<float> y(weights.inProjBias.begin(), weights.inProjBias.end());
    platform::dsp::gemv(Transpose::none, L, D, 1.0f, weights.inProjWeight.data(), D, x.data(), 1.0f, y.data());
    return y;
}

std::vector<float> MagpieLocalTransformer::outputProjection(std::span<const float> h, int codebook) const {
    const auto N = std::size_t(weights.numCodesPerCodebook), L = std::size_t(weights.localDim);
    const auto& bias = weights.outProjBiases[std::size_t(codebook)];
    std::vector<float> logits(bias.begin(), bias.end());
    platform::dsp::gemv(Transpose::none, N, L, 1.0f, weights.outProjWeights[std::size_t(codebook)].data(), L,
                        h.data(), 1.0f, logits.data());
    return logits;
}

// Normalises each row in place and scales it by the weight, with no bias added. A row (1, 3) has
// mean 2 and variance 1 and becomes about (-1, 1) times the weight. The small constant keeps a row
// of equal values from dividing by zero; such a row becomes zeros.
void MagpieLocalTransformer::layerNorm(std::vector<float>& rows, std::span<const float> weight, int width) {
    const auto W = std::size_t(width);
    for (std::size_t r = 0; r + W <= rows.size(); r += W) {
        float* row = rows.data() + r;
        float mean = 0;
        for (std::size_t i = 0; i < W; ++i) mean += row[i];
        mean /= float(W);
        float variance = 0;
        for (std::size_t i = 0; i < W; ++i) {
            row[i] -= mean;
            variance += row[i] * row[i];
        }
        variance /= float(W);
        const float scale = 1.0f / std::sqrt(variance + 1e-5f);
        for (std::size_t i = 0; i < W; ++i) row[i] = row[i] * scale * weight[i];
    }
}

// The tanh form of GELU: large positive values pass almost unchanged, large negative ones go to
// about zero.
void MagpieLocalTransformer::gelu(std::vector<float>& values) {
    for (float& x : values) {
        float inner = x * x * x * 0.044715f + x;
        x = (std::tanh(inner * 0.7978846f) + 1.0f) * x * 0.5f;
    }
}

// Runs the first `length` rows through attention and feed-forward and returns all of them. The
// sequence and the position table must each hold at least that many rows.
std::vector<float> MagpieLocalTransformer::forward(std::span<const float> sequence, int length) const {
    const auto T = std::size_t(length), L = std::size_t(weights.localDim), F = std::size_t(weights.ffnDim);
    std::vector<float> h(sequence.begin(), sequence.begin() + std::ptrdiff_t(T * L));
    for (std::size_t i = 0; i < T * L; ++i) h[i] += weights.posEmbedding[i];

    // Normalisation works on a copy, because the unnormalised rows are still needed for the
    // residual sum.
    std::vector<float> z = h;
    layerNorm(z, weights.norm1Weight, int(L));
    // Each row holds query, key and value side by side. With a width of 2, row t starts at 6t, its
    // key at 6t + 2 and its value at 6t + 4.
    std::vector<float> qkv(T * 3 * L);
    platform::dsp::gemm(Transpose::none, Transpose::transpose, T, 3 * L, L, 1.0f, z.data(), L,
                        weights.saQkvWeight.data(), L, 0.0f, qkv.data(), 3 * L);

    // One head as wide as the model; the scale is rounded from double like the reference.
    const float scale = float(1.0 / std::sqrt(double(L)));
    std::vector<float> probs(T * T, 0.0f);
    for (std::size_t t = 0; t < T; ++t) {
        const float* q = qkv.data() + t * 3 * L;
        float maximum = -std::numeric_limits<float>::infinity();
        // A row attends only to itself and earlier rows. The entries for later rows keep their
        // initial zero, so the full matrix product below takes nothing from them.
        for (std::size_t u = 0; u <= t; ++u) {
            const float* k = qkv.data() + u * 3 * L + L;
            float dot = 0;
            for (std::size_t i = 0; i < L; ++i) dot += q[i] * k[i];
            probs[t * T + u] = dot * scale;
            maximum = std::max(maximum, probs[t * T + u]);
        }
        float total = 0;
        for (std::size_t u = 0; u <= t; ++u) {
            // Subtracting the maximum makes the largest exponent 0, so the exponential cannot
            // overflow.
            probs[t * T + u] = std::exp(probs[t * T + u] - maximum);
            total += probs[t * T + u];
        }
        if (total > 0) {
            const float inverse = 1.0f / total;
            for (std::size_t u = 0; u <= t; ++u) probs[t * T + u] *= inverse;
        }
    }
    std::vector<float> attended(T * L);
    // The value columns are read in place: the offset skips query and key, and the stride of three
    // widths leads to the next row.
    platform::dsp::gemm(Transpose::none, Transpose::none, T, L, T, 1.0f, probs.data(), T, qkv.data() + 2 * L,
                        3 * L, 0.0f, attended.data(), L);
    // The result starts as the residual, and the projected attention is added to it; the
    // feed-forward output is later added to the same buffer.
    std::vector<float> h2 = h;
    platform::dsp::gemm(Transpose::none, Transpose::transpose, T, L, L, 1.0f, attended.data(), L,
                        weights.saOWeight.data(), L, 1.0f, h2.data(), L);

    std::vector<float> w = h2;
    layerNorm(w, weights.norm2Weight, int(L));
    std::vector<float> f(T * F);
    platform::dsp::gemm(Transpose::none, Transpose::transpose, T, F, L, 1.0f, w.data(), L,
                        weights.ffnConv1Weight.data(), L, 0.0f, f.data(), F);
    gelu(f);
    platform::dsp::gemm(Transpose::none, Transpose::transpose, T, L, F, 1.0f, f.data(), F,
                        weights.ffnConv2Weight.data(), F, 1.0f, h2.data(), L);
    return h2;
}

std::vector<std::int32_t> MagpieLocalSampler::sampleFrame(std::span<const float> conditional,
                                                          std::optional<std::span<const float>> unconditional,
                                                          bool forbidEos, const MagpieSynthesisOptions& options,
                                                          MagpieSamplerRng& rng) const {
    const float s = options.cfgScale;
    // At a scale of 1 the mix below equals the conditional logits, so the second pass is left out.
    const bool guided = unconditional.has_value() && !(s == 1.0f);
    const auto L = std::size_t(lt.weights.localDim);
    const int C = lt.weights.numCodebooks;

    std::vector<float> seq = lt.inputProjection(conditional);
    std::vector<float> useq;
    if (guided) useq = lt.inputProjection(*unconditional);

    std::vector<std::int32_t> masked = MagpieConstants::forbiddenAudioIds;
    if (forbidEos) masked.push_back(MagpieConstants::audioEosId);

    std::vector<std::int32_t> codes(std::size_t(C), 0);
    for (int c = 0; c < C; ++c) {
        // The whole sequence is computed again for each codebook, with nothing cached between
        // passes. Row c is the newest row and the one that predicts codebook c.
        std::vector<float> hidden = lt.forward(seq, c + 1);
        std::vector<float> logits =
            lt.outputProjection(std::span<const float>(hidden).subspan(std::size_t(c) * L, L), c);
        if (guided) {
            std::vector<float> uhidden = lt.forward(useq, c + 1);
            std::vector<float> ulogits =
                lt.outputProjection(std::span<const float>(uhidden).subspan(std::size_t(c) * L, L), c);
            // With a scale of 2.5, a conditional logit of 2 and an unconditional one of 1 give 5 -
            // 1.5 = 3.5.
            for (std::size_t j = 0; j < logits.size(); ++j) logits[j] = s * logits[j] + (1 - s) * ulogits[j];
        }
        // Masking has to follow the mix: with a scale above 1, minus infinity on both sides would
        // mix to NaN. Ids outside the logits are passed over.
        for (std::int32_t id : masked)
            if (id >= 0 && std::size_t(id) < logits.size()) logits[std::size_t(id)] = -std::numeric_limits<float>::infinity();

        const int code = sampleTopK(logits, options.topK, rng, options.temperature);
        codes[std::size_t(c)] = code;
        // The last codebook has no successor, so its code needs no embedding.
        if (c + 1 < C) {
            const auto D = std::size_t(lt.weights.dModel);
            std::span<const float> row(audioEmbeddings[std::size_t(c)].data() + std::size_t(code) * D, D);
            std::vector<float> x = lt.inputProjection(row);
            seq.insert(seq.end(), x.begin(), x.end());
            // Both sequences get the same row, so they differ only in their first one, the
            // conditioning.
            if (guided) useq.insert(useq.end(), x.begin(), x.end());
        }
    }
    return codes;
}

// Draws an index from the softmax of the k largest logits. A k below 1, or not below the number of
// logits, keeps them all.
int MagpieLocalSampler::sampleTopK(std::span<const float> logits, int k, MagpieSamplerRng& rng, float temperature) {
    std::vector<float> values(logits.begin(), logits.end());
    const int n = int(values.size());
    if (k >= 1 && k < n) {
        // A min-heap of the k largest values seen so far; its top is the one to beat and ends as
        // the k-th largest.
        std::priority_queue<float, std::vector<float>, std::greater<float>> heap(values.begin(), values.begin() + k);
        for (int i = k; i < n; ++i)
            if (values[std::size_t(i)] > heap.top()) {
                heap.pop();
                heap.push(values[std::size_t(i)]);
            }
        const float threshold = heap.top();
        int greater = 0;
        for (float v : values)
            if (v > threshold) ++greater;
        // Places left for values equal to the threshold, so exactly k survive. For 5, 3, 3, 1 and
        // k = 2 the threshold is 3 and one value is greater, so the first 3 stays and the second
        // is dropped.
        int ties = k - greater;
        for (float& v : values) {
            if (v > threshold) continue;
            if (v == threshold && ties > 0) {
                --ties;
                continue;
            }
            v = -std::numeric_limits<float>::infinity();
        }
    }
    // The floor avoids dividing by zero or flipping the order with a negative temperature. At the
    // floor a gap of 0.1 grows to about ten million, so the largest logit takes practically all
    // the probability.
    const float t = temperature <= 1e-8f ? 1e-8f : temperature;
    for (float& v : values) v /= t;
    // Must come before the maximum is read, which needs at least one element.
    if (values.empty()) return 0;

    const float maximum = *std::max_element(values.begin(), values.end());
    float sum = 0;
    for (float& v : values) {
        v = std::exp(v - maximum);
        sum += v;
    }
    // If every value is minus infinity, subtracting the maximum gives NaN, the sum is NaN and this
    // test fails.
    if (sum > 0 && std::isfinite(sum)) {
        const float inverse = 1.0f / sum;
        for (float& v : values) v *= inverse;
        return rng.sampleIndex(values);
    }
    // An unusable distribution (all -inf, NaN) falls back to the first maximum of what was passed in.
    int best = 0;
    // Compares the untouched input, since the working copy may hold NaN by now. The strict
    // comparison keeps the earliest of equal values, and index 0 if all are minus infinity.
    for (int i = 1; i < n; ++i)
        if (logits[std::size_t(i)] > logits[std::size_t(best)]) best = i;
    return best;
}

} // namespace sonexa
