#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/ml/MLMultiArray.h"
#include "toolkit/tts/common/TtsPhoneticOverride.h"
#include "toolkit/tts/kokoro/KokoroSynthesisResult.h"
#include "toolkit/tts/kokoro/KokoroVoiceEmbeddings.h"

namespace sonexa::KokoroSynthesizer {

// The Kokoro synthesis pipeline: resources, chunk plan, one model per chunk (5 s up to 71 tokens, else
// 15 s), all chunk inferences submitted at once onto a bounded set of worker threads, then assembly.
// It runs only inside a bound SynthesisContext (KokoroTtsManager binds one).
//
// Model features (both variants, T = the input_ids length, 124 or 250):
//   in  "input_ids", "attention_mask" int32 [1, T]; "ref_s" float32 [1, D]; "random_phases" float32
//       [1, 9] of zeros; "source_noise" float16 [1, N, 9] uniform in [-1, 1], only when declared
//       (N = 120000 or 360000).
//   out "audio" (any numeric type, read flat); optional "pred_dur" (durations in 600-sample frames,
//       any numeric type) whose sum bounds the kept samples.
// Thread rule: stateless; any number of syntheses may run at once.

using VocabularyTable = std::unordered_map<std::string, std::int32_t>;

struct InferenceOptions {
    // Worker threads for the chunk jobs; 0 means the machine's hardware concurrency.
    std::size_t maxWorkers = 0;
};

SynthesisResult synthesizeDetailed(const std::string& text, const std::string& voice, float speed,
                                   std::optional<Variant> variantPreference,
                                   const std::vector<TtsPhoneticOverride>& phoneticOverrides,
                                   bool applyPostProcessing, const InferenceOptions& options = {});
std::string synthesize(const std::string& text, const std::string& voice, float speed,
                       std::optional<Variant> variantPreference,
                       const std::vector<TtsPhoneticOverride>& phoneticOverrides, bool applyPostProcessing);

std::int64_t tokenLength(Variant variant);
TokenCapacities tokenCapacities(std::optional<Variant> variantPreference);
std::int64_t tokenCapacity(std::optional<Variant> variantPreference);

std::vector<TextChunk> chunkText(const std::string& text, const std::string& voice, const VocabularyTable& vocabulary,
                                 std::int64_t capacity, const std::vector<TtsPhoneticOverride>& phoneticOverrides);
// Throws the capacity failures of chooseVariant for the first chunk that fits no allowed model.
std::vector<ChunkEntry> splitIntoChunks(const std::vector<TextChunk>& chunks, const VocabularyTable& vocabulary,
                                        std::optional<Variant> variantPreference, std::int64_t shortCapacity,
                                        std::int64_t longCapacity);
Variant chooseVariant(std::int64_t count, std::optional<Variant> variantPreference, std::int64_t shortCapacity,
                      std::int64_t longCapacity);
// One result per entry, in completion order; the first failure cancels the jobs not yet started.
std::vector<ChunkSynthesisResult> inferChunks(const std::vector<ChunkEntry>& entries,
                                              const std::map<std::int64_t, VoiceEmbeddingData>& voiceVectors,
                                              std::size_t n, const InferenceOptions& options = {});

// Chunk inference.
std::vector<std::int32_t> tokenIds(const std::vector<std::string>& tokens, const VocabularyTable& vocabulary);
std::vector<std::int32_t> tokenIds(const std::vector<std::string>& tokens);
// Samples and prediction seconds of one chunk.
std::pair<std::vector<float>, double> synthesizeChunk(const TextChunk& chunk, const std::vector<std::int32_t>& ids,
                                                      Variant variant, std::int64_t targetTokens,
                                                      const std::vector<float>& vector);

// The ids padded with zeros or cut to T, and the mask of the first min(L, T) positions.
void fillTokenInputs(const std::vector<std::int32_t>& ids, std::int64_t targetTokens, platform::MLMultiArray& inputIds,
                     platform::MLMultiArray& attentionMask);
// Uniform values in [-1, 1] (both ends included) into a float16 array.
void fillSourceNoise(platform::MLMultiArray& noise, std::mt19937& random);
// Samples kept of an audio output: bounded by the predicted duration when its sum is usable, then the
// 5 s model's 100 ms tail cut for lengths between 2400 and 108000.
std::int64_t keptSampleCount(std::int64_t audioCount, std::optional<double> predictedFrames, Variant variant);
// The sum of "pred_dur" read by its element type; absent (with a warning) when not finite or too large.
std::optional<double> predictedFrames(const platform::MLMultiArray& durations);
// 120000 or 360000.
std::int64_t noiseSamples(Variant variant);

} // namespace sonexa::KokoroSynthesizer
