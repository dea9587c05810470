#pragma once

#include <memory>
#include <span>
#include <utility>

#include "platform/ml/MLModel.h"
#include "toolkit/shared/text/AppLogger.h"
#include "toolkit/tts/magpie/MagpieKvCache.h"

// Runs a speaker context through the decoder into a cache: row by row through "decoder_step", or in
// one "decoder_prefill" call ("audio_embed" float32 [1, rows, width], "encoder_output",
// "encoder_mask" -> per layer float16 [2, 1, S, H, E], keys then values).
// Thread rule: holds only a shared model; use per generation.
namespace sonexa {

class MagpiePrefill {
public:
    explicit MagpiePrefill(std::shared_ptr<platform::MLModel> decoderStep)
        : logger("MagpiePrefill"), decoderStep(std::move(decoderStep)) {}

    void run(std::span<const float> embedding, int rows, int width,
             const std::shared_ptr<platform::MLMultiArray>& encoderOutput,
             const std::shared_ptr<platform::MLMultiArray>& encoderMask, MagpieKvCache& cache) const;
    static void runBatched(const platform::MLModel& prefillModel, std::span<const float> embedding, int rows, int width,
                           const std::shared_ptr<platform::MLMultiArray>& encoderOutput,
                           const std::shared_ptr<platform::MLMultiArray>& encoderMask, MagpieKvCache& cache);
    // Zero encoder output of `shape` and a mask of [1, length] that is 1 only at [0, 0].
    static std::pair<std::shared_ptr<platform::MLMultiArray>, std::shared_ptr<platform::MLMultiArray>>
    makeUnconditionalInputs(const std::vector<int64_t>& shape, int length);
    static void zeroFillFloat32(platform::MLMultiArray& array);

    AppLogger logger;
    std::shared_ptr<platform::MLModel> decoderStep;
};

// Decodes codes to samples: "tokens" int32 [1, C, maxFrames] -> "audio", samplesPerFrame per frame.
// At most maxFrames frames per call; a shorter "audio" leaves a zero tail. "audio" in float32 or
// float16 is read; another element type is refused.
class MagpieNanocodec {
public:
    MagpieNanocodec(std::shared_ptr<platform::MLModel> model, int numCodebooks, int maxFrames, int samplesPerFrame)
        : model(std::move(model)), numCodebooks(numCodebooks), maxFrames(maxFrames), samplesPerFrame(samplesPerFrame) {}

    // rows[c] holds codebook c's codes, one per frame; only the first maxFrames frames are decoded.
    std::vector<float> decode(const std::vector<std::vector<std::int32_t>>& rows) const;

    std::shared_ptr<platform::MLModel> model;
    int numCodebooks, maxFrames, samplesPerFrame;
};

} // namespace sonexa
