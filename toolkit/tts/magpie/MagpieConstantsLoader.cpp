/*
 * Reads the engine's JSON settings and .npy tables and refuses those that do not fit together. The
 * model config comes first, because its sizes give the shapes that the embedding files must have;
 * the local transformer loader takes a config for the same reason and adds the built-in local
 * sizes. A bad config or array ends the load with a MagpieError, while unreadable tokenizer
 * metadata gives a warning and the id 0. Two loggers, each made on first use, are the only state
 * kept between calls.
 */
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>

#include "toolkit/shared/text/AppLogger.h"
#include "toolkit/tts/common/MagpieError.h"
#include "toolkit/tts/common/NpyReader.h"
#include "toolkit/tts/magpie/MagpieConstantsBundle.h"

namespace sonexa {

namespace {

const AppLogger& constantsLogger() {
    static const AppLogger logger("MagpieConstantsLoader");
    return logger;
}

const AppLogger& weightsLogger() {
    static const AppLogger logger("MagpieLocalTransformerLoader");
    return logger;
}

std::string shapeText(const std::vector<std::int64_t>& shape) {
    std::string out = "[";
    for (std::size_t i = 0; i < shape.size(); ++i) out += (i ? ", " : "") + std::to_string(shape[i]);
    return out + "]";
}

// Accepts a number with a zero fraction too: 768 and 768.0 both give 768, while 768.5, "768", true
// and a missing key give nothing.
std::optional<std::int64_t> integral(const nlohmann::json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_number()) return std::nullopt;
    if (it->is_number_integer()) {
        // The JSON library stores non-negative integers as unsigned, so a value above the signed
        // maximum would wrap to a negative one if it were read directly.
        if (it->is_number_unsigned() && it->get<std::uint64_t>() > std::uint64_t(std::numeric_limits<std::int64_t>::max()))
            return std::nullopt;
        return it->get<std::int64_t>();
    }
    const double value = it->get<double>();
    // Up to 9.0e15, just under 2^53, a double holds each integer exactly, and the cast below
    // cannot overflow.
    if (value != std::floor(value) || std::abs(value) > 9.0e15) return std::nullopt;
    return std::int64_t(value);
}

// Reads one key; anything that is not an integer of the field's range keeps the default.
template <typename T> void readKey(const nlohmann::json& object, const char* key, T& field) {
    auto value = integral(object, key);
    // The test runs on the 64-bit value. Narrowing first would turn 4294968064 into 768 and let it
    // through.
    if (!value || *value < std::numeric_limits<T>::min() || *value > std::numeric_limits<T>::max()) return;
    field = T(*value);
}

// Counts that would size or index the tables wrongly are refused here, where the file is named,
// instead of reading outside the tables later.
void validate(const MagpieModelConfig& c) {
    auto fail = [](const std::string& what) { throw MagpieError::invalidConstants("constants.json: " + what); };
    const std::pair<const char*, int> counts[] = {
        {"d_model", c.dModel},           {"num_decoder_layers", c.numDecoderLayers},
        {"num_heads", c.numHeads},       {"head_dim", c.headDim},
        {"num_codebooks", c.numCodebooks}, {"num_codes_per_codebook", c.numCodesPerCodebook},
        {"max_cache_length", c.maxCacheLength}, {"max_text_length", c.maxTextLength},
        {"speaker_context_length", c.speakerContextLength}};
    // Zero passes this loop, but a num_codes_per_codebook of 0 is still refused below, since no id
    // can lie under it.
    for (const auto& [key, value] : counts)
        if (value < 0) fail(std::string(key) + " is negative (" + std::to_string(value) + ")");
    // Both limits are fixed in the program, so the file can lower these counts but not raise them
    // past 10 codebooks or 12 layers.
    if (c.numCodebooks > MagpieConstants::localMaxPositions)
        fail("num_codebooks " + std::to_string(c.numCodebooks) + " exceeds the local transformer's " +
             std::to_string(MagpieConstants::localMaxPositions) + " positions");
    if (c.numDecoderLayers > MagpieConstants::numDecoderLayers)
        fail("num_decoder_layers " + std::to_string(c.numDecoderLayers) + " exceeds the supported " +
             std::to_string(MagpieConstants::numDecoderLayers));
    const std::pair<const char*, std::int32_t> ids[] = {{"audio_bos_id", c.audioBosId}, {"audio_eos_id", c.audioEosId}};
    // The ids are checked against the count in force, whether it came from the file or from the
    // defaults. A file that sets num_codes_per_codebook to 2000 and leaves out the ids fails,
    // because the default 2016 is out of range.
    for (const auto& [key, value] : ids)
        if (value < 0 || value >= c.numCodesPerCodebook)
            fail(std::string(key) + " " + std::to_string(value) + " is not a code below num_codes_per_codebook " +
                 std::to_string(c.numCodesPerCodebook));
}

NpyReader::Array readArray(const std::filesystem::path& file) { return NpyReader::read(file); }

std::vector<float> readShaped(const std::filesystem::path& file, const std::vector<std::int64_t>& shape,
                              const std::string& missingName) {
    // missingName can carry the folder, as in "local_transformer/pos_emb.npy", while the shape
    // message below uses the bare file name.
    if (!std::filesystem::exists(file)) throw MagpieError::modelFileNotFound(missingName);
    NpyReader::Array array = readArray(file);
    // The whole shape is compared, not just the number of values: a transposed matrix has the same
    // length and would otherwise be read with rows and columns swapped.
    if (array.shape != shape)
        throw MagpieError::invalidNpyFile(file.filename().string(),
                                          "expected shape " + shapeText(shape) + ", got " + shapeText(array.shape));
    // A member of a local is not moved by a plain return, so without std::move the table would be
    // copied; one audio table is 2024 x 768 floats, about 6 MB.
    return std::move(array.data);
}

} // namespace

MagpieModelConfig MagpieConstantsLoader::loadModelConfig(const std::filesystem::path& directory) {
    const auto path = directory / MagpieConstants::Files::constantsJson;
    MagpieModelConfig config;
    if (!std::filesystem::exists(path)) {
        constantsLogger().warning("constants.json missing; falling back to built-in defaults");
        return config;
    }
    nlohmann::json json;
    try {
        std::ifstream in(path, std::ios::binary);
        // A stream that fails to open does not throw by itself; without this test the parser would
        // report an unexpected end of input instead.
        if (!in) throw std::runtime_error("The file could not be read.");
        json = nlohmann::json::parse(in);
        // An array or a bare number is valid JSON in which no key is found, so without this test
        // it would silently yield all the defaults.
        if (!json.is_object()) throw std::runtime_error("expected a JSON object, found " + std::string(json.type_name()));
    } catch (const std::exception& error) {
        // Turns I/O, parse and type errors alike into the one error kind that callers of the
        // loader expect.
        throw MagpieError::invalidConstants("constants.json: " + std::string(error.what()));
    }
    readKey(json, "d_model", config.dModel);
    readKey(json, "num_decoder_layers", config.numDecoderLayers);
    readKey(json, "num_heads", config.numHeads);
    readKey(json, "head_dim", config.headDim);
    readKey(json, "num_codebooks", config.numCodebooks);
    readKey(json, "num_codes_per_codebook", config.numCodesPerCodebook);
    readKey(json, "max_cache_length", config.maxCacheLength);
    readKey(json, "max_text_length", config.maxTextLength);
    readKey(json, "audio_bos_id", config.audioBosId);
    readKey(json, "audio_eos_id", config.audioEosId);
    readKey(json, "speaker_context_length", config.speakerContextLength);
    // Must follow the last readKey, because the checks compare fields with each other.
    validate(config);
    return config;
}

std::int32_t MagpieConstantsLoader::loadTokenizerMetadata(const std::filesystem::path& directory) {
    const auto path = directory / MagpieConstants::Files::tokenizerMetadata;
    if (!std::filesystem::exists(path)) return 0;
    nlohmann::json json;
    try {
        std::ifstream in(path, std::ios::binary);
        // An unreadable file looks like empty input to the parser, which throws, so that case also
        // ends in the warning below.
        json = nlohmann::json::parse(in);
    } catch (const std::exception& error) {
        // A broken file would silently make the text end-of-sequence id 0; say so.
        constantsLogger().warning("tokenizer_metadata.json unreadable; text EOS id stays 0: " + std::string(error.what()));
        return 0;
    }
    if (!json.is_object()) {
        constantsLogger().warning("tokenizer_metadata.json is not a JSON object; text EOS id stays 0");
        return 0;
    }
    // The order gives "eos_token_id" priority. A value that is not an integer or does not fit in
    // 32 bits passes the turn to the next key: null there and 5 under "text_eos_id" gives 5.
    for (const char* key : {"eos_token_id", "text_eos_id"}) {
        auto value = integral(json, key);
        if (!value) continue;
        if (*value < std::numeric_limits<std::int32_t>::min() || *value > std::numeric_limits<std::int32_t>::max()) {
            constantsLogger().warning(std::string("tokenizer_metadata.json: ") + key + " " + std::to_string(*value) +
                                      " is outside the 32-bit range; ignored");
            continue;
        }
        return std::int32_t(*value);
    }
    return 0;
}

MagpieConstantsBundle MagpieConstantsLoader::load(const std::filesystem::path& directory) {
    MagpieConstantsBundle bundle;
    // Has to come first: the shapes demanded below are built from this config.
    bundle.config = loadModelConfig(directory);
    const auto& c = bundle.config;
    // The count is fixed, so all five speaker files must exist. With the default config each holds
    // 110 x 768 = 84480 values, and its place in the vector is the speaker's index.
    for (int s = 0; s < MagpieConstants::numSpeakers; ++s) {
        const std::string name = MagpieConstants::Files::speakerEmbedding(s);
        bundle.speakerEmbeddings.push_back(readShaped(directory / name, {c.speakerContextLength, c.dModel}, name));
    }
    for (int i = 0; i < c.numCodebooks; ++i) {
        const std::string name = MagpieConstants::Files::audioEmbedding(i);
        bundle.audioEmbeddings.push_back(readShaped(directory / name, {c.numCodesPerCodebook, c.dModel}, name));
    }
    bundle.textEosId = loadTokenizerMetadata(directory);
    const std::string times = "\u00D7";
    constantsLogger().info("Loaded Magpie constants: " + std::to_string(bundle.speakerEmbeddings.size()) +
                           " speakers " + times + " " + std::to_string(c.speakerContextLength) + times +
                           std::to_string(c.dModel) + ", " + std::to_string(bundle.audioEmbeddings.size()) +
                           " codebooks " + times + " " + std::to_string(c.numCodesPerCodebook) + times +
                           std::to_string(c.dModel) + ", textEosId=" + std::to_string(bundle.textEosId));
    return bundle;
}

std::vector<float> MagpieLocalTransformerLoader::loadWeight(const std::string& fileName,
                                                            const std::filesystem::path& folder,
                                                            const std::vector<std::int64_t>& shape,
                                                            const std::vector<std::int64_t>& alternative) {
    const auto path = folder / fileName;
    if (!std::filesystem::exists(path))
        throw MagpieError::modelFileNotFound(MagpieConstants::Files::LocalTransformer::directory + "/" + fileName);
    NpyReader::Array array = readArray(path);
    // The data is returned flat in either case, so the alternative must describe the same values
    // in the same order. The callers here add a trailing 1, as in [1024, 256, 1], which changes
    // neither.
    if (array.shape != shape && array.shape != alternative)
        throw MagpieError::invalidNpyFile(fileName, "expected shape " + shapeText(shape) + " or " +
                                                        shapeText(alternative) + ", got " + shapeText(array.shape));
    return std::move(array.data);
}

MagpieLocalTransformerWeights MagpieLocalTransformerLoader::load(const std::filesystem::path& directory,
                                                                 const MagpieModelConfig& config) {
    namespace F = MagpieConstants::Files::LocalTransformer;
    const auto folder = directory / F::directory;
    // Names the folder when all of it is absent, instead of blaming the first weight file.
    if (!std::filesystem::exists(folder)) throw MagpieError::modelFileNotFound(F::directory);
    // L, FF and P are built in, while D and N follow the config, so a changed d_model or code
    // count also changes the shapes asked of these files. They are 64-bit to match the shape type
    // of the reader.
    const std::int64_t L = MagpieConstants::localDim, FF = MagpieConstants::localFfnDim,
                       P = MagpieConstants::localMaxPositions, D = config.dModel, N = config.numCodesPerCodebook;
    auto one = [&](const std::string& name, std::vector<std::int64_t> shape) {
        return readShaped(folder / name, shape, F::directory + "/" + name);
    };
    MagpieLocalTransformerWeights w;
    w.inProjWeight = one(F::inProjWeight, {L, D});
    w.inProjBias = one(F::inProjBias, {L});
    w.posEmbedding = one(F::posEmbedding, {P, L});
    w.norm1Weight = one(F::norm1Weight, {L});
    w.norm2Weight = one(F::norm2Weight, {L});
    w.saQkvWeight = one(F::saQkvWeight, {3 * L, L});
    w.saOWeight = one(F::saOWeight, {L, L});
    w.ffnConv1Weight = loadWeight(F::ffnConv1Weight, folder, {FF, L}, {FF, L, 1});
    w.ffnConv2Weight = loadWeight(F::ffnConv2Weight, folder, {L, FF}, {L, FF, 1});
    // Entry i belongs to codebook i in both vectors, so weights and biases are pushed in pairs.
    for (int i = 0; i < config.numCodebooks; ++i) {
        w.outProjWeights.push_back(one(F::outProjWeight(i), {N, L}));
        w.outProjBiases.push_back(one(F::outProjBias(i), {N}));
    }
    // localDim, ffnDim and maxPositions keep their defaults, which are the same constants the
    // shapes were checked against; just the sizes taken from the config need copying.
    w.dModel = config.dModel;
    w.numCodebooks = config.numCodebooks;
    w.numCodesPerCodebook = config.numCodesPerCodebook;
    weightsLogger().info("Loaded local transformer weights: localDim=" + std::to_string(L) +
                         ", ffnDim=" + std::to_string(FF) + ", maxPositions=" + std::to_string(P) +
                         ", codebooks=" + std::to_string(config.numCodebooks));
    return w;
}

} // namespace sonexa
