/*
 * Turns one chunk of audio into a 0-or-1 activity grid for three local speakers. getSegments fills
 * a model input, runs the prediction, checks the result and copies the scores into plain vectors,
 * which decodePowersetSegments then reads. The decoder is static and touches no model, and the
 * activities it returns own their data rather than pointing into the model output.
 */
#include "toolkit/diarization/SegmentationProcessor.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>

#include "toolkit/shared/ml/DiarizerError.h"
#include "toolkit/shared/ml/ZeroCopyFeatureProvider.h"

namespace sonexa {

namespace {

// Powerset class -> active local speakers.
constexpr int powerset[7][3] = {
    {0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1, 1, 0}, {1, 0, 1}, {0, 1, 1},
};

} // namespace

SegmentationProcessor::SegmentationProcessor() = default;

std::pair<SegmentationActivities, std::shared_ptr<platform::MLFeatureProvider>> SegmentationProcessor::getSegments(
    std::span<const float> samples, const platform::MLModel& model, std::int64_t chunkSize) const {
    auto input = memoryOptimizer_.createAlignedArray({1, 1, chunkSize}, platform::MLMultiArrayDataType::float32);
    // Bounds the copy on both sides: first() needs a count within the span, and the input holds
    // chunkSize values. With 200000 samples and a chunkSize of 160000, the last 40000 are left
    // out.
    const auto count = std::min<std::int64_t>(static_cast<std::int64_t>(samples.size()), chunkSize);
    ANEMemoryOptimizer::optimizedCopy(samples.first(static_cast<size_t>(count)), *input, 0, true);

    const ZeroCopyDiarizerFeatureProvider provider({{"audio", platform::MLFeatureValue(input)}});
    ANEMemoryOptimizer::prefetchToNeuralEngine(*input);
    auto output = model.prediction(provider, platform::MLPredictionOptions{});

    const auto value = output->featureValue("segments");
    if (!value || value->type() != platform::MLFeatureType::multiArray || !value->multiArrayValue())
        throw DiarizerError::processingFailed("Missing segments output from segmentation model");
    const platform::MLMultiArray& scoresArray = *value->multiArrayValue();
    const auto& shape = scoresArray.shape();
    if (shape.size() < 3)
        throw DiarizerError::processingFailed("Segments output has " + std::to_string(shape.size()) +
                                              " dimensions, expected at least 3");
    const std::int64_t frames = shape[1], classes = shape[2];

    // The scores of batch 0, read through the array's own strides and element type.
    std::vector<float> flat(static_cast<size_t>(frames * classes));
    // A block copy is right only for floats stored without gaps; batch 0 then fills the first
    // frames * classes values. Other layouts go through the indexed path, which converts each
    // value.
    if (scoresArray.dataType() == platform::MLMultiArrayDataType::float32 && scoresArray.isContiguous()) {
        std::memcpy(flat.data(), scoresArray.dataPointer(), flat.size() * sizeof(float));
    } else {
        std::vector<std::int64_t> index(shape.size(), 0);
        for (std::int64_t f = 0; f < frames; ++f)
            for (std::int64_t c = 0; c < classes; ++c) {
                index[1] = f;
                index[2] = c;
                // With 7 classes, frame 2 and class 3 land at 2 * 7 + 3 = 17.
                flat[static_cast<size_t>(f * classes + c)] = static_cast<float>(scoresArray.value(index));
            }
    }
    std::vector<std::vector<std::vector<float>>> scores(1);
    scores[0].reserve(static_cast<size_t>(frames));
    for (std::int64_t f = 0; f < frames; ++f)
        scores[0].emplace_back(flat.begin() + f * classes, flat.begin() + (f + 1) * classes);
    return {decodePowersetSegments(scores), output};
}

SegmentationActivities SegmentationProcessor::decodePowersetSegments(
    const std::vector<std::vector<std::vector<float>>>& scores) {
    if (scores.empty()) return {};
    const size_t frames = scores[0].size();
    // Batch 0 sets the frame count; a shorter batch keeps zeros for the frames it lacks.
    SegmentationActivities result(scores.size(),
                                  std::vector<std::vector<float>>(frames, std::vector<float>(localSpeakers, 0.0f)));
    for (size_t b = 0; b < scores.size(); ++b) {
        for (size_t f = 0; f < frames && f < scores[b].size(); ++f) {
            const auto& row = scores[b][f];
            // The first largest score; a score that is not a number never wins.
            std::optional<size_t> best;
            for (size_t c = 0; c < row.size(); ++c)
                if (!std::isnan(row[c]) && (!best || row[c] > row[*best])) best = c;
            // An empty or all-NaN row has no best, and an index past 6 would read beyond the
            // table.
            if (!best || *best >= static_cast<size_t>(powersetClasses)) continue;
            // A best index of 4 selects {1, 1, 0}, so speakers 0 and 1 are both marked active.
            for (int k = 0; k < localSpeakers; ++k)
                if (powerset[*best][k]) result[b][f][static_cast<size_t>(k)] = 1.0f;
        }
    }
    return result;
}

} // namespace sonexa
