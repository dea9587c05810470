#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/ml/MLModel.h"
#include "platform/ml/MLMultiArray.h"
#include "toolkit/asr/families/decoder_only/Qwen3AsrConfig.h"
#include "toolkit/asr/families/decoder_only/Qwen3AsrModels.h"
#include "toolkit/asr/families/decoder_only/Qwen3RoPE.h"
#include "toolkit/asr/families/decoder_only/WhisperMelSpectrogram.h"

namespace sonexa {

// Transcribes a short recording with an audio encoder and a decoder-only language model: log-mel
// frames (WhisperMelSpectrogram), 100 at a time, become audio vectors of 1024 values that replace the
// audio placeholders of a chat prompt; the stateful decoder reads the whole prompt in one call and then
// one token per call inside a key/value cache of 512 positions; the ids after the transcript marker
// become text through the byte-level vocabulary. Models (all float32 unless the model says otherwise):
//   audio encoder  "mel_input" [1, 128, 100] (one chunk, zero-padded on the right) -> "audio_features",
//                  any shape whose elements in row-major order are the vectors, 1024 values each.
//   decoder        "hidden_states" [1, L, 1024], "position_cos" / "position_sin" [1, L, 128],
//                  "attention_mask" [1, 1, L, L] (prefill, -1e9 above the diagonal) or [1, 1, 1, P]
//                  (one step, zeros) -> "logits", whose first 151936 values score the last position;
//                  its key/value cache lives in a model state made fresh for every generation.
// Errors: Qwen3AsrError, or the platform's model and array errors unchanged. A failed call leaves the
// manager as it was. Logs to the system log under "Sonexa" / "Qwen3AsrManager".
// Thread rule: every call on one instance runs under one lock (an actor); loading models happens
// outside it and only the swap takes the lock.
class Qwen3AsrManager {
public:
    Qwen3AsrManager();

    // Qwen3AsrModels::load, then keeps the result; on failure the previous models stay.
    void loadModels(const std::filesystem::path& directory,
                    platform::MLComputeUnits computeUnits = platform::MLComputeUnits::all);
    bool isLoaded() const;

    // Samples: 16 kHz mono. The language text is resolved like Qwen3AsrConfig::fromString; an unknown
    // one is logged and ignored. Fewer than 160 samples fail with generationFailed.
    std::string transcribe(const std::vector<float>& samples, const std::optional<std::string>& language,
                           int64_t maxNewTokens);
    std::string transcribeWithLanguage(const std::vector<float>& samples,
                                       std::optional<Qwen3AsrConfig::Language> language, int64_t maxNewTokens);
    // mel: 128 rows of frames (mel-major), as WhisperMelSpectrogram makes them. One to 127 rows fail
    // with generationFailed (the encoder reads 128).
    std::string transcribeMelFeatures(const std::vector<std::vector<float>>& mel,
                                      const std::optional<std::string>& language, int64_t maxNewTokens);

    // The instruction ids that force a language: 3246, 56541, 279, 7461, 311, the language's own ids, 1467, 13.
    static const std::vector<int32_t>& languagePromptTokens(Qwen3AsrConfig::Language language);
    // The byte a code point of the byte-level alphabet stands for; none outside the alphabet.
    static std::optional<uint8_t> byteDecoder(char32_t codePoint);

    // The steps of one transcription, in calling order. They take no lock: they work only on their
    // arguments (generate also on the immutable rotary tables), so callers may drive them directly.
    static std::vector<std::vector<float>> encodeAudio(const std::vector<std::vector<float>>& mel,
                                                       const platform::MLModel& encoder);
    static std::vector<int32_t> buildPromptTokens(int64_t audioVectorCount,
                                                  std::optional<Qwen3AsrConfig::Language> language);
    static std::vector<std::vector<float>> buildPromptEmbeddings(const std::vector<int32_t>& promptIds,
                                                                 const std::vector<std::vector<float>>& audioVectors,
                                                                 const EmbeddingWeights& weights);
    // Greedy decoding of at most min(512 - L, maxNewTokens) ids; stop ids are not kept. A prompt of 512
    // or more fails with generationFailed; maxNewTokens of 0 or less gives no ids.
    std::vector<int64_t> generate(const std::vector<std::vector<float>>& promptEmbeddings, int64_t promptLength,
                                  int64_t maxNewTokens, const platform::MLModel& decoder,
                                  const EmbeddingWeights& weights) const;
    static std::shared_ptr<platform::MLMultiArray> runDecoderStep(const platform::MLModel& decoder,
                                                                  platform::MLState& state,
                                                                  std::shared_ptr<platform::MLMultiArray> hidden,
                                                                  std::shared_ptr<platform::MLMultiArray> cosines,
                                                                  std::shared_ptr<platform::MLMultiArray> sines,
                                                                  std::shared_ptr<platform::MLMultiArray> mask);
    // The ids after the first transcript marker (all ids without one) as text, trimmed.
    static std::string decodeTokens(const std::vector<int64_t>& ids, const std::map<int64_t, std::string>& vocabulary);

    static std::shared_ptr<platform::MLMultiArray> makeMelInput(const std::vector<std::vector<float>>& mel,
                                                                std::size_t start, std::size_t count);
    static std::shared_ptr<platform::MLMultiArray> makeHiddenStatesArray(const std::vector<std::vector<float>>& rows,
                                                                         int64_t length);
    static std::shared_ptr<platform::MLMultiArray> makePositionArray(const std::vector<float>& values, int64_t length);
    static std::shared_ptr<platform::MLMultiArray> makeCausalMask(int64_t length);
    static std::shared_ptr<platform::MLMultiArray> makeStepMask(int64_t positions);

    const Qwen3RoPE& rope() const { return rope_; }

private:
    std::string transcribeLocked(const std::vector<std::vector<float>>& mel, const std::optional<std::string>& language,
                                 int64_t maxNewTokens);

    mutable std::mutex mutex_;
    std::optional<Qwen3AsrModels> models_;
    const Qwen3RoPE rope_;
    WhisperMelSpectrogram melExtractor_;
};

} // namespace sonexa
