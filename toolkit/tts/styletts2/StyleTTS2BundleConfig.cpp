/*
 * Turns the bundle's JSON description into a typed struct and back, and checks it against the
 * engine's constants. `load` reads the whole file and hands the parsed tree to `decode`, which
 * fetches values through the small typed readers, and these go through `member`. A config that
 * loads may still not fit the engine, so `validate` is a separate call that has to follow.
 */
#include "toolkit/tts/styletts2/StyleTTS2BundleConfig.h"

#include <fstream>
#include <iterator>
#include <limits>
#include <stdexcept>
#include <system_error>

#include <nlohmann/json.hpp>

#include "toolkit/tts/styletts2/StyleTTS2Constants.h"
#include "toolkit/tts/styletts2/StyleTTS2Error.h"

namespace sonexa {

using nlohmann::json;

namespace {

// `path` is the prefix of the enclosing section with its trailing dot, or empty at the top level,
// so "audio." and "n_fft" are reported as "audio.n_fft". The result refers into `object` and is
// valid only while that tree lives unchanged.
const json& member(const json& object, const std::string& path, const char* key) {
    if (!object.is_object()) throw std::invalid_argument(path + ": expected an object");
    const auto it = object.find(key);
    if (it == object.end()) throw std::invalid_argument("missing key \"" + path + key + "\"");
    return *it;
}

// The type is tested before `get`, so a wrong type is reported under the key's full name and not
// as the JSON library's own type error.
std::string stringAt(const json& object, const std::string& path, const char* key) {
    const json& value = member(object, path, key);
    if (!value.is_string()) throw std::invalid_argument("\"" + path + key + "\": expected a string");
    return value.get<std::string>();
}

std::int64_t integerAt(const json& object, const std::string& path, const char* key) {
    const json& value = member(object, path, key);
    if (value.is_number_integer()) {
        // The parser stores non-negative integers as unsigned. 9223372036854775808 is one above
        // the signed maximum and would turn negative in the conversion below, so it is refused.
        if (value.is_number_unsigned() &&
            value.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            throw std::invalid_argument("\"" + path + key + "\": integer out of range");
        return value.get<std::int64_t>();
    }
    throw std::invalid_argument("\"" + path + key + "\": expected an integer");
}

bool booleanAt(const json& object, const std::string& path, const char* key) {
    const json& value = member(object, path, key);
    if (!value.is_boolean()) throw std::invalid_argument("\"" + path + key + "\": expected true or false");
    return value.get<bool>();
}

// Integers are accepted as well, so a scale written as 1 reads as 1.0f. The narrowing from double
// may lose precision.
float floatAt(const json& object, const std::string& path, const char* key) {
    const json& value = member(object, path, key);
    if (!value.is_number()) throw std::invalid_argument("\"" + path + key + "\": expected a number");
    return static_cast<float>(value.get<double>());
}

// The message carries both numbers, for example "audio.sample_rate=22050, expected 24000".
void requireEqual(const char* key, std::int64_t actual, std::int64_t expected) {
    if (actual != expected)
        throw StyleTTS2Error::invalidConfiguration(std::string(key) + "=" + std::to_string(actual) + ", expected " +
                                                   std::to_string(expected));
}

} // namespace

// Each section is fetched once and then read with its own prefix; a section that is not an object
// fails at its first value. The order of the reads decides which fault is reported when there are
// several.
StyleTTS2BundleConfig StyleTTS2BundleConfig::decode(const json& root) {
    if (!root.is_object()) throw std::invalid_argument("expected a top-level JSON object");
    StyleTTS2BundleConfig c;
    c.modelType = stringAt(root, "", "model_type");
    const json& audio = member(root, "", "audio");
    c.audio.sampleRate = integerAt(audio, "audio.", "sample_rate");
    c.audio.nFFT = integerAt(audio, "audio.", "n_fft");
    c.audio.winLength = integerAt(audio, "audio.", "win_length");
    c.audio.hopLength = integerAt(audio, "audio.", "hop_length");
    c.audio.nMels = integerAt(audio, "audio.", "n_mels");
    const json& tokenizer = member(root, "", "tokenizer");
    c.tokenizer.type = stringAt(tokenizer, "tokenizer.", "type");
    c.tokenizer.vocabFile = stringAt(tokenizer, "tokenizer.", "vocab_file");
    c.tokenizer.nTokens = integerAt(tokenizer, "tokenizer.", "n_tokens");
    c.tokenizer.padToken = stringAt(tokenizer, "tokenizer.", "pad_token");
    c.tokenizer.padId = integerAt(tokenizer, "tokenizer.", "pad_id");
    const json& model = member(root, "", "model");
    c.model.styleDim = integerAt(model, "model.", "style_dim");
    c.model.hiddenDim = integerAt(model, "model.", "hidden_dim");
    c.model.nLayer = integerAt(model, "model.", "n_layer");
    c.model.maxDur = integerAt(model, "model.", "max_dur");
    c.model.refStyleDim = integerAt(model, "model.", "ref_s_dim");
    const json& sampler = member(root, "", "sampler");
    c.sampler.type = stringAt(sampler, "sampler.", "type");
    c.sampler.schedule = stringAt(sampler, "sampler.", "schedule");
    c.sampler.numSteps = integerAt(sampler, "sampler.", "num_steps");
    c.sampler.classifierFreeGuidance = booleanAt(sampler, "sampler.", "classifier_free_guidance");
    c.sampler.cfgScaleDefault = floatAt(sampler, "sampler.", "cfg_scale_default");
    return c;
}

// The key names must match those in `decode` exactly, as nothing else ties the two together. The
// JSON library makes an object of a braced list whose elements are all pairs starting with a
// string, which is what builds the nested sections.
json StyleTTS2BundleConfig::encode() const {
    return json{
        {"model_type", modelType},
        {"audio",
         {{"sample_rate", audio.sampleRate},
          {"n_fft", audio.nFFT},
          {"win_length", audio.winLength},
          {"hop_length", audio.hopLength},
          {"n_mels", audio.nMels}}},
        {"tokenizer",
         {{"type", tokenizer.type},
          {"vocab_file", tokenizer.vocabFile},
          {"n_tokens", tokenizer.nTokens},
          {"pad_token", tokenizer.padToken},
          {"pad_id", tokenizer.padId}}},
        {"model",
         {{"style_dim", model.styleDim},
          {"hidden_dim", model.hiddenDim},
          {"n_layer", model.nLayer},
          {"max_dur", model.maxDur},
          {"ref_s_dim", model.refStyleDim}}},
        {"sampler",
         {{"type", sampler.type},
          {"schedule", sampler.schedule},
          {"num_steps", sampler.numSteps},
          {"classifier_free_guidance", sampler.classifierFreeGuidance},
          {"cfg_scale_default", sampler.cfgScaleDefault}}},
    };
}

StyleTTS2BundleConfig StyleTTS2BundleConfig::load(const std::filesystem::path& file) {
    const std::string name = file.filename().string();
    std::error_code ec;
    // With an error code `exists` returns false instead of throwing, so a path that cannot be
    // queried is also reported as not found.
    if (!std::filesystem::exists(file, ec)) throw StyleTTS2Error::modelNotFound(name);
    std::ifstream in(file, std::ios::binary);
    if (!in) throw std::system_error(errno ? errno : EIO, std::generic_category(), "cannot read " + file.string());
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) throw std::system_error(EIO, std::generic_category(), "cannot read " + file.string());
    // Malformed JSON throws the library's exception, a missing or mistyped key
    // std::invalid_argument. Their only common base is std::exception, hence two handlers with the
    // same result.
    try {
        return decode(json::parse(bytes));
    } catch (const json::exception& e) {
        throw StyleTTS2Error::invalidConfiguration(name + ": " + e.what());
    } catch (const std::invalid_argument& e) {
        throw StyleTTS2Error::invalidConfiguration(name + ": " + e.what());
    }
}

// `nLayer`, `maxDur`, the tokenizer's type, file name and pad token, and the whole sampler section
// are not compared, so they pass with any content.
void StyleTTS2BundleConfig::validate() const {
    if (modelType != "styletts2")
        throw StyleTTS2Error::invalidConfiguration("model_type=\"" + modelType + "\", expected \"styletts2\"");
    namespace K = StyleTTS2Constants;
    requireEqual("audio.sample_rate", audio.sampleRate, K::sampleRate);
    requireEqual("audio.hop_length", audio.hopLength, K::hopLength);
    requireEqual("audio.n_mels", audio.nMels, K::nMels);
    requireEqual("audio.n_fft", audio.nFFT, K::nFFT);
    requireEqual("audio.win_length", audio.winLength, K::winLength);
    requireEqual("tokenizer.n_tokens", tokenizer.nTokens, K::nTokens);
    requireEqual("tokenizer.pad_id", tokenizer.padId, K::padId);
    requireEqual("model.style_dim", model.styleDim, K::styleDim);
    requireEqual("model.hidden_dim", model.hiddenDim, K::hiddenDim);
    requireEqual("model.ref_s_dim", model.refStyleDim, K::refStyleDim);
}

} // namespace sonexa
