/*
 * Turns one piece of audio and a set of speaker masks into embeddings, running the model once per
 * usable mask. getEmbeddings allocates a waveform and a mask array for the call, fills the
 * waveform once, and rewrites row 0 of the mask for each speaker before predicting; rowZero then
 * copies the first output row out. Masks that are skipped still add an entry, which keeps the
 * results aligned with the mask indexes.
 */
#include "toolkit/diarization/EmbeddingExtractor.h"

#include <algorithm>
#include <cstring>

#include "toolkit/shared/ml/DiarizerError.h"
#include "toolkit/shared/ml/ZeroCopyFeatureProvider.h"

namespace sonexa {

namespace {

// Repeats the first `filled` values of `row` until `length` values are filled.
void repeatToFill(float* row, std::int64_t filled, std::int64_t length) {
    // The filled part doubles on each pass until the last: going from 60000 to 160000 copies 60000
    // values, then 40000. Since n never exceeds filled, source and destination don't overlap, as
    // memcpy requires. A filled of zero must skip the loop, which could not advance.
    while (filled > 0 && filled < length) {
        const std::int64_t n = std::min(length - filled, filled);
        std::memcpy(row + filled, row, static_cast<size_t>(n) * sizeof(float));
        filled += n;
    }
}

std::vector<float> rowZero(const std::shared_ptr<platform::MLMultiArray>& output) {
    const auto& shape = output->shape();
    const std::int64_t rowLength = shape.empty() ? 0 : shape.back();
    // Both tests are needed. Row length alone would accept a shape of [0, 256], which holds
    // nothing; the count alone would accept [3, 100], whose first 256 values span several rows.
    if (output->count() < static_cast<std::int64_t>(EmbeddingExtractor::embeddingSize) ||
        rowLength < static_cast<std::int64_t>(EmbeddingExtractor::embeddingSize))
        throw DiarizerError::processingFailed("Embedding output holds " + std::to_string(rowLength) +
                                              " values per row, expected 256");
    std::vector<float> embedding(EmbeddingExtractor::embeddingSize);
    // A raw copy is valid just for packed float32 values; another element type or a strided layout
    // is read element by element and converted.
    if (output->dataType() == platform::MLMultiArrayDataType::float32 && output->isContiguous()) {
        const auto view = ANEMemoryOptimizer::createZeroCopyView(
            output, {static_cast<std::int64_t>(EmbeddingExtractor::embeddingSize)}, 0);
        std::memcpy(embedding.data(), view->dataPointer(), embedding.size() * sizeof(float));
    } else {
        for (size_t i = 0; i < embedding.size(); ++i)
            embedding[i] = static_cast<float>(output->value(static_cast<std::int64_t>(i)));
    }
    return embedding;
}

} // namespace

EmbeddingExtractor::EmbeddingExtractor(std::shared_ptr<platform::MLModel> wespeakerModel)
    : wespeakerModel_(std::move(wespeakerModel)) {
    logger_.info("EmbeddingExtractor ready with ANE memory optimizer");
}

std::vector<std::vector<float>> EmbeddingExtractor::getEmbeddings(std::span<const float> audio,
                                                                  const std::vector<std::vector<float>>& masks,
                                                                  float minActivity) const {
    std::vector<std::vector<float>> embeddings;
    if (masks.empty()) return embeddings;
    // The first mask sets the frame count for the whole call. A longer mask is cut to it, and a
    // shorter one leaves its remaining frames at zero.
    const auto frames = static_cast<std::int64_t>(masks.front().size());
    const auto n = static_cast<std::int64_t>(audio.size());
    auto waveform = memoryOptimizer_.createAlignedArray({rows, waveformLength}, platform::MLMultiArrayDataType::float32);
    auto mask = memoryOptimizer_.createAlignedArray({rows, frames}, platform::MLMultiArrayDataType::float32);

    // Rows are consecutive in memory, so audio beyond ten seconds runs on into rows 1 and 2.
    ANEMemoryOptimizer::optimizedCopy(audio.first(static_cast<size_t>(std::min(n, rows * waveformLength))), *waveform,
                                      0, false);
    // From 160000 samples on, row 0 is already full and needs no repeating; samples past 480000
    // were cut by the copy above.
    if (n > 0 && n < waveformLength) repeatToFill(static_cast<float*>(waveform->dataPointer()), n, waveformLength);

    // Mask frames covered by real audio, rounded half up.
    const std::int64_t covered = std::min(frames, (n * frames + waveformLength / 2) / waveformLength);
    float* maskRow = static_cast<float*>(mask->dataPointer()); // row 0; its innermost stride is 1
    embeddings.reserve(masks.size());
    for (const std::vector<float>& m : masks) {
        float sum = 0;
        for (float v : m) sum += v;
        // The sum covers the whole mask, including frames past the end of the audio, so a mask can
        // pass here and still be rejected below. A sum equal to minActivity passes, which lets an
        // all-zero mask through when the minimum is 0.
        if (minActivity > sum) {
            embeddings.emplace_back(embeddingSize, 0.0f);
            continue;
        }
        const auto length = std::min<std::int64_t>(static_cast<std::int64_t>(m.size()), frames);
        // The row still holds the previous speaker's weights, which would otherwise remain in the
        // frames this mask doesn't write.
        std::fill(maskRow, maskRow + frames, 0.0f);
        // Frames backed by real audio are kept and then repeated in step with the waveform. With
        // 80000 samples and 589 frames, covered is (80000 * 589 + 80000) / 160000 = 295, so frames
        // 0 to 294 are copied and the repeat fills 295 to 588.
        const std::int64_t k = std::min(covered, length);
        std::copy(m.begin(), m.begin() + k, maskRow);
        if (k > 0 && k < length) repeatToFill(maskRow, k, length);
        // A row that weighs no frame describes no voice: the model's answer for it would be its
        // embedding layer's bias, which passes for one. No samples at all leave every row so.
        if (std::none_of(maskRow, maskRow + frames, [](float v) { return v > 0.0f; })) {
            embeddings.emplace_back(embeddingSize, 0.0f);
            continue;
        }

        const ZeroCopyDiarizerFeatureProvider provider(
            {{"waveform", platform::MLFeatureValue(waveform)}, {"mask", platform::MLFeatureValue(mask)}});
        ANEMemoryOptimizer::prefetchToNeuralEngine(*waveform);
        ANEMemoryOptimizer::prefetchToNeuralEngine(*mask);
        const auto output = wespeakerModel_->prediction(provider, platform::MLPredictionOptions{});
        const auto value = output->featureValue("embedding");
        // A missing or non-array output costs this mask its embedding and the loop goes on,
        // whereas an array that is too small makes rowZero throw and ends the whole call.
        if (!value || value->type() != platform::MLFeatureType::multiArray || !value->multiArrayValue()) {
            embeddings.emplace_back(embeddingSize, 0.0f);
            continue;
        }
        embeddings.push_back(rowZero(value->multiArrayValue()));
    }
    return embeddings;
}

} // namespace sonexa
