#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "toolkit/tts/magpie/MagpieConstants.h"

// The numbers of the Magpie engine that live outside its models, read from the repository's
// "constants" folder. Loading is all-or-nothing: the first problem throws MagpieError.
// Thread rule: the records are immutable values; the loaders are stateless functions.
namespace sonexa {

struct MagpieModelConfig {
    int dModel = MagpieConstants::dModel;
    int numDecoderLayers = MagpieConstants::numDecoderLayers;
    int numHeads = MagpieConstants::numHeads;
    int headDim = MagpieConstants::headDim;
    int numCodebooks = MagpieConstants::numCodebooks;
    int numCodesPerCodebook = MagpieConstants::numCodesPerCodebook;
    int maxCacheLength = MagpieConstants::maxCacheLength;
    int maxTextLength = MagpieConstants::maxTextLength;
    std::int32_t audioBosId = MagpieConstants::audioBosId;
    std::int32_t audioEosId = MagpieConstants::audioEosId;
    int speakerContextLength = MagpieConstants::speakerContextLength;

    bool operator==(const MagpieModelConfig&) const = default;
};

struct MagpieConstantsBundle {
    MagpieModelConfig config;
    // Entry s: speakerContextLength rows of dModel values of speaker s.
    std::vector<std::vector<float>> speakerEmbeddings;
    // Entry c: numCodesPerCodebook rows of dModel values; row k embeds code k of codebook c.
    std::vector<std::vector<float>> audioEmbeddings;
    std::int32_t textEosId = 0;
};

// Weights of the CPU local transformer, flat row-major matrices ([out, in] for projections).
struct MagpieLocalTransformerWeights {
    std::vector<float> inProjWeight;   // [localDim, dModel]
    std::vector<float> inProjBias;     // [localDim]
    std::vector<float> posEmbedding;   // [maxPositions, localDim]
    std::vector<float> norm1Weight;    // [localDim]
    std::vector<float> norm2Weight;    // [localDim]
    std::vector<float> saQkvWeight;    // [3 * localDim, localDim]
    std::vector<float> saOWeight;      // [localDim, localDim]
    std::vector<float> ffnConv1Weight; // [ffnDim, localDim]
    std::vector<float> ffnConv2Weight; // [localDim, ffnDim]
    std::vector<std::vector<float>> outProjWeights; // per codebook [numCodesPerCodebook, localDim]
    std::vector<std::vector<float>> outProjBiases;  // per codebook [numCodesPerCodebook]
    int localDim = MagpieConstants::localDim;
    int dModel = MagpieConstants::dModel;
    int ffnDim = MagpieConstants::localFfnDim;
    int maxPositions = MagpieConstants::localMaxPositions;
    int numCodebooks = MagpieConstants::numCodebooks;
    int numCodesPerCodebook = MagpieConstants::numCodesPerCodebook;
};

namespace MagpieConstantsLoader {
// "constants.json": absent gives the defaults with a warning; each key falls back on its own.
// Counts that are negative or ids that cannot index the code tables are invalidConstants.
MagpieModelConfig loadModelConfig(const std::filesystem::path& directory);
// "tokenizer_metadata.json": "eos_token_id", else "text_eos_id", else 0. Never throws.
std::int32_t loadTokenizerMetadata(const std::filesystem::path& directory);
MagpieConstantsBundle load(const std::filesystem::path& directory);
} // namespace MagpieConstantsLoader

namespace MagpieLocalTransformerLoader {
MagpieLocalTransformerWeights load(const std::filesystem::path& directory, const MagpieModelConfig& config);
// One weight file that may have either shape; the name in messages is the file name alone.
std::vector<float> loadWeight(const std::string& fileName, const std::filesystem::path& folder,
                              const std::vector<std::int64_t>& shape, const std::vector<std::int64_t>& alternative);
} // namespace MagpieLocalTransformerLoader

} // namespace sonexa
