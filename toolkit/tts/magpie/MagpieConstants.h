/*
 * Gives the engine's sizes, token ids, sampling defaults and file names one home.
 * MagpieModelConfig takes its defaults from here, and the loaders build their paths from Files.
 * The local transformer sizes and the speaker count are not read from "constants.json", so the
 * weight files must match the values here.
 */
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sonexa::MagpieConstants {

// Fixed numbers of the Magpie engine. Those named like a field of MagpieModelConfig are that record's
// defaults; the repository's "constants.json" governs the model sizes at run time.
inline constexpr int sampleRate = 22050;
// At 22050 samples per second one frame lasts about 46 ms, which is some 21.5 frames per second.
inline constexpr int samplesPerFrame = 1024;
inline constexpr float peakNormalizationTarget = 0.9f;
inline constexpr int dModel = 768;
inline constexpr int numDecoderLayers = 12;
// 12 heads of 64 values make the 768 of dModel. The loader does not compare the three, so change
// them together.
inline constexpr int numHeads = 12;
inline constexpr int headDim = 64;
inline constexpr int maxCacheLength = 512;
inline constexpr int maxTextLength = 256;
inline constexpr int numCodebooks = 8;
inline constexpr int numCodesPerCodebook = 2024;
inline constexpr int maxCodecFrames = 256;
// The ids 2016 to 2023 are the top eight of the 2024 codes. forbiddenAudioIds holds seven of them,
// all but 2017, so 0 to 2015 stay open to sampling.
inline constexpr std::int32_t audioBosId = 2016;
inline constexpr std::int32_t audioEosId = 2017;
inline constexpr int speakerContextLength = 110;
inline constexpr int numSpeakers = 5;
// Special ids never sampled; the end-of-sequence id is left out because it becomes allowed once the
// minimum frame count is reached.
inline const std::vector<std::int32_t> forbiddenAudioIds{2016, 2018, 2019, 2020, 2021, 2022, 2023};
inline constexpr int localDim = 256;
inline constexpr int localFfnDim = 1024;
// Also the upper limit for num_codebooks in "constants.json": the position table has this many
// rows.
inline constexpr int localMaxPositions = 10;
inline constexpr int defaultMaxSteps = 500;
inline constexpr int defaultMinFrames = 4;
inline constexpr float defaultTemperature = 0.6f;
inline constexpr int defaultTopK = 80;
inline constexpr float defaultCfgScale = 1.0f;
inline const std::string repoId = "Tidewell/magpie-tts-multilingual-357m-coreml";

namespace Files {
inline const std::string textEncoder = "text_encoder.mlmodelc";
inline const std::string decoderPrefill = "decoder_prefill.mlmodelc";
inline const std::string decoderStep = "decoder_step.mlmodelc";
inline const std::string nanocodecDecoder = "nanocodec_decoder.mlmodelc";
inline const std::string constantsDirectory = "constants";
inline const std::string constantsJson = "constants.json";
inline const std::string tokenizerMetadata = "tokenizer_metadata.json";
inline const std::string tokenizerDirectory = "tokenizer";
// The loader asks for indexes 0 to 4, so the names run from "speaker_0.npy" to "speaker_4.npy".
inline std::string speakerEmbedding(int index) { return "speaker_" + std::to_string(index) + ".npy"; }
inline std::string audioEmbedding(int codebook) { return "audio_embedding_" + std::to_string(codebook) + ".npy"; }

namespace LocalTransformer {
inline const std::string directory = "local_transformer";
inline const std::string inProjWeight = "in_proj_weight.npy";
inline const std::string inProjBias = "in_proj_bias.npy";
inline const std::string posEmbedding = "pos_emb.npy";
inline const std::string norm1Weight = "norm1_weight.npy";
inline const std::string norm2Weight = "norm2_weight.npy";
inline const std::string saQkvWeight = "sa_qkv_weight.npy";
inline const std::string saOWeight = "sa_o_weight.npy";
inline const std::string ffnConv1Weight = "ffn_conv1_weight.npy";
inline const std::string ffnConv2Weight = "ffn_conv2_weight.npy";
inline std::string outProjWeight(int codebook) { return "out_proj_" + std::to_string(codebook) + "_weight.npy"; }
inline std::string outProjBias(int codebook) { return "out_proj_" + std::to_string(codebook) + "_bias.npy"; }
} // namespace LocalTransformer
} // namespace Files

} // namespace sonexa::MagpieConstants
