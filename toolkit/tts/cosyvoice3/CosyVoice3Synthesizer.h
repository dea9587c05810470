#pragma once

#include "toolkit/shared/text/AppLogger.h"
#include "toolkit/tts/cosyvoice3/CosyVoice3FrontendFixture.h"
#include "toolkit/tts/cosyvoice3/CosyVoice3Models.h"
#include "toolkit/tts/cosyvoice3/CosyVoice3Types.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace platform {
class MLMultiArray;
class MLState;
} // namespace platform

namespace sonexa {

class CosyVoice3SpeechEmbeddings;

// Runs the four models for one utterance: prefill over the assembled prompt, its cache copied into
// the decode model's float16 state, speech tokens sampled step by step until a stop token or the
// budget, flow to mel frames, vocoder to 24 kHz audio.
//
// Model contract (arrays read through their strides; inputs zero-filled before their valid part):
//   prefill  "inputs_embeds" float32 [1, 256, 896], "input_len" int32 [1] -> "speech_logits" float32
//            [1, T >= tPre, 6761], "kv_k", "kv_v" float32 [24, 1, 2, 768, 64]
//   decode   states "kv_k_<layer>", "kv_v_<layer>" float16 [1, 2, 768, 64]; "inputs_embeds" float32
//            [1, 1, 896], "cur_len" int32 [1] -> "speech_logits" float32, last dimension 6761
//   flow     "token_total" int32 [1, 250], "num_prompt_tokens" int32 [1], "prompt_feat" float32
//            [1, 500, 80], "embedding" float32 [1, 192] -> "mel" float16/float32 [1, 80, F], "num_prompt_mel"
//   hift     "mel" float32 [1, 80, 500], "num_valid_frames" int32 [1] -> "audio" float32 [1, S],
//            "audio_length_samples"
// Thread rule: synthesize() keeps all per-call data to itself; calls may run at once.
class CosyVoice3Synthesizer {
public:
    CosyVoice3Synthesizer(CosyVoice3Models models, std::shared_ptr<const CosyVoice3SpeechEmbeddings> embeddings);

    CosyVoice3SynthesisResult synthesize(const CosyVoice3FrontendFixture& fixture, std::optional<int> maxNewTokens,
                                         std::uint64_t seed, bool replayDecodedTokens) const;

    struct PrefillOutput {
        std::shared_ptr<platform::MLMultiArray> speechLogits, kvK, kvV;
    };
    PrefillOutput prefill(const CosyVoice3FrontendFixture& fixture) const;
    std::vector<float> decode(const std::shared_ptr<platform::MLMultiArray>& inputsEmbeds,
                              const std::shared_ptr<platform::MLMultiArray>& curLen, platform::MLState& state) const;
    static void seedDecodeState(platform::MLState& state, const platform::MLMultiArray& kvK,
                                const platform::MLMultiArray& kvV);
    struct FlowOutput {
        std::shared_ptr<platform::MLMultiArray> mel;
        std::int64_t numPromptMel = 0;
    };
    FlowOutput runFlow(const std::vector<std::int32_t>& promptSpeechIds, const std::vector<std::int32_t>& tokens,
                       const std::vector<float>& promptMel, int promptMelFrames,
                       const std::vector<float>& spkEmbedding) const;
    std::vector<float> runHiFT(const platform::MLMultiArray& mel, std::int64_t newMelStart, int numNewMel) const;

private:
    AppLogger logger_;
    CosyVoice3Models models_;
    std::shared_ptr<const CosyVoice3SpeechEmbeddings> embeddings_;
};

} // namespace sonexa
