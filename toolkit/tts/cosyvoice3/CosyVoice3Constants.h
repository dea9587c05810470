/*
 * Compile-time numbers and names that the cosyvoice3 code shares: tensor windows, token ids,
 * sampler defaults, and the folders and files of a model repository. Several values depend on each
 * other, so change them together with the exported models whose names carry the same sizes. There
 * is no state and nothing runs here apart from one constexpr range test.
 */
#pragma once

#include <cstdint>

namespace sonexa::CosyVoice3Constants {

// Model shapes: the fixed windows of the four exported models.
inline constexpr int prefillLength = 256;
inline constexpr int kvCacheLength = 768;
inline constexpr int embedDim = 896;
inline constexpr int numLayers = 24;
inline constexpr int numKvHeads = 2;
inline constexpr int headDim = 64;
inline constexpr int flowTokenCapacity = 250;
inline constexpr int tokenMelRatio = 2;
// Equals flowTokenCapacity x tokenMelRatio: 250 x 2 = 500 frames. At 480 samples each that is
// 240000 samples, or 10 seconds at 24000 Hz.
inline constexpr int hiftMelFrames = 500;
inline constexpr int samplesPerMelFrame = 480;
inline constexpr int sampleRate = 24000;
inline constexpr int melBins = 80;
inline constexpr int speakerEmbeddingDim = 192;

// Speech-token vocabulary: ids 0...6560 are speech, every id above ends generation.
inline constexpr int speechVocabSize = 6761;
inline constexpr int speechTokenCount = 6561;
inline constexpr std::int32_t sosTokenId = 6561;
inline constexpr std::int32_t eosTokenId = 6562;
inline constexpr std::int32_t taskIdTokenId = 6563;
inline constexpr std::int32_t stopTokenFirst = 6561;
inline constexpr std::int32_t stopTokenLast = 6760;
// Both ends are inclusive, so 6560 is still speech while 6561 and 6760 stop. An id of 6761 or more
// lies outside the vocabulary and gives false.
constexpr bool isStopToken(std::int64_t id) { return id >= stopTokenFirst && id <= stopTokenLast; }

// Repetition-aware sampler defaults.
inline constexpr float rasTopP = 0.8f;
inline constexpr int rasTopK = 25;
inline constexpr int rasWinSize = 10;
inline constexpr float rasTauR = 0.1f;

namespace Files {
inline constexpr const char* prefillFolder = "llm-fp16";
inline constexpr const char* decodeFolder = "llm-fp16-stateful";
inline constexpr const char* flowFolder = "flow-fp16-n250";
inline constexpr const char* hiftFolder = "hift-fp16-t500";
inline constexpr const char* embeddingsFolder = "embeddings";
inline constexpr const char* speechEmbeddingFile = "speech_embedding-fp16.safetensors";
inline constexpr const char* prefillPackage = "LLM-Prefill-T256-M768-fp16.mlpackage";
inline constexpr const char* decodePackage = "LLM-Decode-M768-fp16-stateful.mlpackage";
inline constexpr const char* flowPackage = "Flow-N250-fp16.mlpackage";
inline constexpr const char* hiftPackage = "HiFT-T500-fp16.mlpackage";
inline constexpr const char* modelsFolder = "Models";
} // namespace Files

} // namespace sonexa::CosyVoice3Constants
