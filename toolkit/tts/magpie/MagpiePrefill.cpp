/*
 * Primes the decoder's cache with an embedding before generation and, separately, turns finished
 * codes into audio samples. The cache is filled either one row at a time through the decoder step
 * model or in one call through a prefill model; both paths leave their result in the cache the
 * caller passed. Codec input has a fixed frame count, so shorter code sequences are padded and the
 * audio is cut back to the real frames.
 */
#include "toolkit/tts/magpie/MagpiePrefill.h"

#include <algorithm>
#include <cstring>

#include "platform/ml/MLDictionaryFeatureProvider.h"
#include "toolkit/tts/common/MagpieError.h"

namespace sonexa {

using platform::MLMultiArray;
using platform::MLMultiArrayDataType;

void MagpiePrefill::zeroFillFloat32(MLMultiArray& array) { MagpieKvCache::zeroFill(array); }

// Rows must go in order, since each prediction takes its inputs from the cache that the previous
// row updated. The embedding must hold rows * width floats; zero rows leave the cache untouched.
void MagpiePrefill::run(std::span<const float> embedding, int rows, int width,
                        const std::shared_ptr<MLMultiArray>& encoderOutput,
                        const std::shared_ptr<MLMultiArray>& encoderMask, MagpieKvCache& cache) const {
    for (int e = 0; e < rows; ++e) {
        auto row = std::make_shared<MLMultiArray>(std::vector<int64_t>{1, 1, width}, MLMultiArrayDataType::float32);
        // Row e starts e * width floats in: with width 768, row 2 begins at float 1536. The factor
        // 4 is the size of a float in bytes.
        std::memcpy(row->dataPointer(), embedding.data() + std::size_t(e) * std::size_t(width), std::size_t(width) * 4);
        std::map<std::string, std::shared_ptr<MLMultiArray>> inputs{
            {"audio_embed", row}, {"encoder_output", encoderOutput}, {"encoder_mask", encoderMask}};
        cache.addInputs(inputs);
        const auto result = decoderStep->prediction(platform::MLDictionaryFeatureProvider(inputs));
        cache.update(*result);
    }
    logger.info("Prefill complete: position = " + std::to_string(cache.currentPosition()));
}

// Sends all rows as one {1, rows, width} array, so the cache is loaded once and is told how many
// rows the result stands for.
void MagpiePrefill::runBatched(const platform::MLModel& prefillModel, std::span<const float> embedding, int rows,
                               int width, const std::shared_ptr<MLMultiArray>& encoderOutput,
                               const std::shared_ptr<MLMultiArray>& encoderMask, MagpieKvCache& cache) {
    auto all = std::make_shared<MLMultiArray>(std::vector<int64_t>{1, rows, width}, MLMultiArrayDataType::float32);
    std::memcpy(all->dataPointer(), embedding.data(), std::size_t(rows) * std::size_t(width) * 4);
    const std::map<std::string, std::shared_ptr<MLMultiArray>> inputs{
        {"audio_embed", all}, {"encoder_output", encoderOutput}, {"encoder_mask", encoderMask}};
    const auto result = prefillModel.prediction(platform::MLDictionaryFeatureProvider(inputs));
    cache.loadPrefill(*result, rows);
}

std::pair<std::shared_ptr<MLMultiArray>, std::shared_ptr<MLMultiArray>>
MagpiePrefill::makeUnconditionalInputs(const std::vector<int64_t>& shape, int length) {
    auto output = std::make_shared<MLMultiArray>(shape, MLMultiArrayDataType::float32);
    zeroFillFloat32(*output);
    auto mask = std::make_shared<MLMultiArray>(std::vector<int64_t>{1, length}, MLMultiArrayDataType::float32);
    zeroFillFloat32(*mask);
    // One position stays on while the rest are masked out: for length 4 the mask is 1, 0, 0, 0.
    // The encoder output behind it is all zeros, so it carries nothing of the text.
    mask->setValue({0, 0}, 1.0);
    return {output, mask};
}

std::vector<float> MagpieNanocodec::decode(const std::vector<std::vector<std::int32_t>>& rows) const {
    // The first row sets the frame count, and the other rows used must be at least that long
    // because they are indexed without a check. Frames beyond maxFrames are dropped.
    const std::size_t n = std::min(rows.empty() ? std::size_t(0) : rows[0].size(), std::size_t(maxFrames));
    auto tokens = std::make_shared<MLMultiArray>(std::vector<int64_t>{1, numCodebooks, maxFrames},
                                                 MLMultiArrayDataType::int32);
    auto* data = tokens->data<std::int32_t>();
    // Fills the padding too: frames past n and codebooks without a row go in as code 0.
    std::fill(data, data + tokens->count(), 0);
    for (int c = 0; c < numCodebooks && std::size_t(c) < rows.size(); ++c)
        for (std::size_t f = 0; f < n; ++f) data[std::size_t(c) * std::size_t(maxFrames) + f] = rows[std::size_t(c)][f];

    const auto result = model->prediction(platform::MLDictionaryFeatureProvider(
        std::map<std::string, std::shared_ptr<MLMultiArray>>{{"tokens", tokens}}));
    auto value = result->featureValue("audio");
    auto audio = value ? value->multiArrayValue() : nullptr;
    if (!audio) throw MagpieError::inferenceFailed("nanocodec", "missing 'audio' output key");

    // Sized by the real frames, which cuts off audio made from padding: 10 frames at 1024 samples
    // each would give 10240. If the model returns fewer, the tail stays silent.
    std::vector<float> samples(n * std::size_t(samplesPerFrame), 0.0f);
    const std::size_t available = std::min(samples.size(), std::size_t(audio->count()));
    // Reading another element type's bytes as floats would be noise; widen half precision, refuse the rest.
    switch (audio->dataType()) {
    case MLMultiArrayDataType::float32: std::memcpy(samples.data(), audio->dataPointer(), available * 4); break;
    case MLMultiArrayDataType::float16: {
        const auto* half = audio->data<platform::Float16>();
        for (std::size_t i = 0; i < available; ++i) samples[i] = float(half[i]);
        break;
    }
    default:
        throw MagpieError::inferenceFailed("nanocodec", "'audio' output has data type " +
                                                            std::to_string(int(audio->dataType())) +
                                                            ", expected fp32 or fp16");
    }
    return samples;
}

} // namespace sonexa
