#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "toolkit/tts/kokoro-ane/KokoroAneStage.h"

namespace sonexa {

class KokoroAneModelStore;

// Wall-clock time of each stage's prediction, in milliseconds.
struct KokoroAneStageTimings {
    double albert = 0, postAlbert = 0, alignment = 0, prosody = 0, noise = 0, vocoder = 0, tail = 0;

    // Added in stage order.
    double total() const { return albert + postAlbert + alignment + prosody + noise + vocoder + tail; }
    double& of(KokoroAneStage stage);
    bool operator==(const KokoroAneStageTimings&) const = default;
};

struct KokoroAneSynthesisResult {
    std::vector<float> samples; // the tail's "audio", neither clamped nor normalised
    std::int64_t sampleRate = 24000;
    std::int64_t encoderTokens = 0;  // token ids given, boundary tokens included
    std::int64_t acousticFrames = 0; // frames of 600 samples, at most 2000
    KokoroAneStageTimings timings;

    double duration() const { return static_cast<double>(samples.size()) / static_cast<double>(sampleRate); }
};

// One token sequence and one voice style through the seven stage models, in order:
//   albert      "input_ids", "attention_mask" int32 [1, T] (mask all 1)        -> "bert_dur"
//   postAlbert  "bert_dur" f16, "input_ids", "attention_mask", "style_s" f16 [1, 128],
//               "speed" f16 [1]                                                 -> "duration", "d", "t_en"
//   alignment   "pred_dur" int32 [1, N] (rounded durations), "d" f16, "t_en" f16 -> "en", "asr"
//   prosody     "en" f16, "style_s" f16                                         -> "F0", "N"
//   noise       "F0_curve" f32 (F0), "style_timbre" f32 [1, 128]                -> "x_source_0", "x_source_1"
//   vocoder     "asr", "F0_curve", "N_pred" (N), "x_source_0", "x_source_1",
//               "style_timbre", all f16                                         -> "x_pre"
//   tail        "x_pre" f32                                                     -> "audio" (24 kHz)
// Every output is copied into a fresh array of its own shape before it feeds a later stage; outputs
// of any numeric type and layout are accepted. Only predictions are timed.
// Thread rule: stateless; calls may run at once over one store.
namespace KokoroAneSynthesizer {

// Throws KokoroAneError: inputProcessingFailed (no token ids, a style list that does not hold 128
// values), modelNotLoaded, predictionFailed, unexpectedOutputShape (a missing output, or a duration
// that is not a finite number within 32 bits), acousticFramesExceedCap; array errors as they come.
KokoroAneSynthesisResult synthesize(std::span<const std::int32_t> tokenIds, std::span<const float> prosodyStyle,
                                    std::span<const float> timbreStyle, const KokoroAneModelStore& store, float speed);

struct FrameCounts {
    std::vector<std::int32_t> frames;
    std::int64_t total = 0;
};
// Each predicted duration rounded half away from zero and raised to at least 1 frame. Throws
// KokoroAneError: unexpectedOutputShape (stage "postAlbert") for a duration that is not finite or
// not within 32 bits, acousticFramesExceedCap when the frames add up to more than 2000.
FrameCounts frameCounts(std::span<const float> durations);

} // namespace KokoroAneSynthesizer
} // namespace sonexa
