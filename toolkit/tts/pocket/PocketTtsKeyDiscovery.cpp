/*
 * Works out which model outputs carry which values by comparing array shapes exactly, then
 * settling the order among equal shapes by numbers inside the output names.
 * PocketTtsLayerKeys::discover collects cache and position outputs, sorts them into layer order
 * and checks their number against the expected layer count. PocketTtsMimiKeys::discover finds the
 * audio output first, then pairs state inputs with outputs, by equal name where possible and
 * otherwise by shape. Both take just a description and return a fresh value, and both throw their
 * own DiscoveryError rather than return an incomplete result. The overloads that take a model
 * merely fetch its description.
 */
#include <algorithm>
#include <charconv>
#include <limits>

#include "platform/ml/MLModel.h"
#include "toolkit/tts/pocket/PocketTtsLayerKeys.h"
#include "toolkit/tts/pocket/PocketTtsMimiKeys.h"

namespace sonexa {

namespace {

// The largest possible key, so names without a usable number sort behind the numbered ones instead
// of being dropped.
constexpr std::int64_t noKey = std::numeric_limits<std::int64_t>::max();
const std::vector<std::int64_t> cacheShape{2, 1, 512, 16, 64};
const std::vector<std::int64_t> positionShape{1};
const std::vector<std::int64_t> transformerShape{1, 1, 1024};
const std::vector<std::int64_t> eosShape{1, 1, 1};
const std::vector<std::int64_t> audioShape{1, 1, 1920};

// Accepts text only when the whole of it is one decimal integer: "12" gives 12, while "12x", an
// empty text or a value beyond 64 bits gives nullopt. A single leading plus is removed first
// because std::from_chars does not accept one.
std::optional<std::int64_t> parseInteger(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

template <typename Key>
void sortByKey(std::vector<std::string>& names, Key key) {
    std::sort(names.begin(), names.end(), [&](const std::string& a, const std::string& b) {
        const auto ka = key(a), kb = key(b);
        // Equal keys fall back to the name, which makes the order independent of how the names
        // were collected; std::sort alone does not keep equal elements in place.
        return ka != kb ? ka < kb : a < b;
    });
}

// The pointer refers into the feature, so it is valid only while the description lives. Null means
// the feature has no multi-array constraint, and callers skip it.
const std::vector<std::int64_t>* shapeOf(const platform::MLFeatureDescription& feature) {
    return feature.multiArrayConstraint ? &feature.multiArrayConstraint->shape : nullptr;
}

} // namespace

std::string shapeText(const std::vector<std::int64_t>& shape) {
    std::string text = "[";
    // The separator goes before each element but the first, so {1, 1, 1920} becomes "[1, 1, 1920]"
    // and an empty shape becomes "[]".
    for (std::size_t i = 0; i < shape.size(); ++i) text += (i ? ", " : "") + std::to_string(shape[i]);
    return text + "]";
}

// For "new_cache_5_x" the rest is "5_x", the number is 5 and the key is (5 - 1) / 2 = 2. The
// integer division gives 1 and 2 the same key 0, and sortByKey then orders such a pair by name. A
// name without an underscore after the number gets noKey.
std::int64_t PocketTtsLayerKeys::cacheKey(const std::string& name) {
    static constexpr std::string_view prefix = "new_cache_";
    if (!name.starts_with(prefix)) return noKey;
    const std::string_view rest = std::string_view(name).substr(prefix.size());
    const auto underscore = rest.find('_');
    if (underscore == std::string_view::npos) return noKey;
    const auto number = parseInteger(rest.substr(0, underscore));
    return number ? (*number - 1) / 2 : noKey;
}

// Walks back over the final digits and parses them as a number, so "out_9" sorts before "out_10",
// which plain string order would reverse.
std::int64_t PocketTtsLayerKeys::trailingNumber(const std::string& name) {
    std::size_t start = name.size();
    while (start > 0 && name[start - 1] >= '0' && name[start - 1] <= '9') --start;
    if (start == name.size()) return noKey;
    const auto number = parseInteger(std::string_view(name).substr(start));
    return number ? *number : noKey;
}

PocketTtsLayerKeys::DiscoveryError PocketTtsLayerKeys::DiscoveryError::shapeMismatch(const std::string& modelName,
                                                                                    std::int64_t expectedLayers,
                                                                                    std::int64_t actualCaches) {
    return {Kind::shapeMismatch, "PocketTTS layer-key discovery on " + modelName + ": expected " +
                                     std::to_string(expectedLayers) + " cache outputs, found " + std::to_string(actualCaches)};
}

PocketTtsLayerKeys::DiscoveryError PocketTtsLayerKeys::DiscoveryError::positionMismatch(const std::string& modelName,
                                                                                       std::int64_t cacheCount,
                                                                                       std::int64_t positionCount) {
    return {Kind::positionMismatch, "PocketTTS layer-key discovery on " + modelName + ": " + std::to_string(cacheCount) +
                                        " cache outputs but " + std::to_string(positionCount) + " position outputs"};
}

PocketTtsLayerKeys::DiscoveryError PocketTtsLayerKeys::DiscoveryError::missingFlowLMOutputs(const std::string& modelName,
                                                                                           bool hasTransformer, bool hasEos) {
    return {Kind::missingFlowLMOutputs, "PocketTTS " + modelName + " missing flowlm outputs (transformer=" +
                                            (hasTransformer ? "true" : "false") + ", eos=" + (hasEos ? "true" : "false") + ")"};
}

// Sorts outputs into four roles by shape and ignores those of other shapes. The caches and
// positions are lists, whereas the transformer and end-of-speech slots hold one name each, so a
// later output of the same shape replaces an earlier one.
PocketTtsLayerKeys PocketTtsLayerKeys::discover(const platform::MLModelDescription& description, bool isFlowLM,
                                                std::int64_t expectedLayers, const std::string& modelName) {
    PocketTtsLayerKeys keys;
    for (const auto& [name, feature] : description.outputDescriptionsByName) {
        const auto* shape = shapeOf(feature);
        if (!shape) continue;
        if (*shape == cacheShape)
            keys.cacheKeys.push_back(name);
        else if (*shape == positionShape)
            keys.positionKeys.push_back(name);
        else if (*shape == transformerShape)
            keys.transformerOut = name;
        else if (*shape == eosShape)
            keys.eosLogit = name;
    }
    // The two lists use different keys: caches are ordered by the number after their prefix,
    // positions by the number at the end of the name. Layer order comes from these sorts, not from
    // the order in which the description lists its outputs.
    sortByKey(keys.cacheKeys, cacheKey);
    sortByKey(keys.positionKeys, trailingNumber);
    const auto caches = static_cast<std::int64_t>(keys.cacheKeys.size());
    const auto positions = static_cast<std::int64_t>(keys.positionKeys.size());
    // Caches are checked first, so with 6 expected layers, 5 caches and 5 positions the error is
    // shapeMismatch. Once this line passes, the cache count in a positionMismatch message equals
    // the expected count.
    if (caches != expectedLayers) throw DiscoveryError::shapeMismatch(modelName, expectedLayers, caches);
    if (positions != expectedLayers) throw DiscoveryError::positionMismatch(modelName, caches, positions);
    if (isFlowLM) {
        if (!keys.transformerOut || !keys.eosLogit)
            throw DiscoveryError::missingFlowLMOutputs(modelName, keys.transformerOut.has_value(), keys.eosLogit.has_value());
    } else {
        // Outputs of these shapes in a model that is not FlowLM are cleared, so callers never see
        // them as FlowLM results.
        keys.transformerOut.reset();
        keys.eosLogit.reset();
    }
    return keys;
}

PocketTtsLayerKeys PocketTtsLayerKeys::discover(const platform::MLModel& model, bool isFlowLM, std::int64_t expectedLayers,
                                                const std::string& modelName) {
    return discover(model.modelDescription(), isFlowLM, expectedLayers, modelName);
}

PocketTtsMimiKeys::DiscoveryError PocketTtsMimiKeys::DiscoveryError::unmatchedStateInput(const std::string& name,
                                                                                        const std::vector<std::int64_t>& shape) {
    return {Kind::unmatchedStateInput,
            "PocketTTS Mimi decoder: no output of shape " + shapeText(shape) + " for state input '" + name + "'"};
}

PocketTtsMimiKeys::DiscoveryError PocketTtsMimiKeys::DiscoveryError::missingAudioOutput() {
    return {Kind::missingAudioOutput, "PocketTTS Mimi decoder is missing a [1, 1, 1920] audio output"};
}

// The order matters: discover hands out same-shaped outputs in this sequence, so moving a name can
// change which output feeds which state. A state input that is not listed here gets no pair.
const std::vector<std::string>& PocketTtsMimiKeys::stateNames() {
    static const std::vector<std::string> names = {
        "upsample_partial", "attn0_cache",      "attn0_offset",     "attn1_cache",      "attn1_offset",
        "conv0_prev",       "conv0_first",      "convtr0_partial",  "res0_conv0_prev",  "res0_conv0_first",
        "res0_conv1_prev",  "res0_conv1_first", "convtr1_partial",  "res1_conv0_prev",  "res1_conv0_first",
        "res1_conv1_prev",  "res1_conv1_first", "convtr2_partial",  "res2_conv0_prev",  "res2_conv0_first",
        "res2_conv1_prev",  "res2_conv1_first", "conv_final_prev",  "conv_final_first"};
    return names;
}

// Needs the audio output before anything else, because that output must be kept out of the state
// candidates. The pairs in stateMapping follow the order of stateNames, and listed names that the
// model does not take as inputs are skipped.
PocketTtsMimiKeys PocketTtsMimiKeys::discover(const platform::MLModelDescription& description) {
    PocketTtsMimiKeys keys;
    bool foundAudio = false;
    for (const auto& [name, feature] : description.outputDescriptionsByName) {
        const auto* shape = shapeOf(feature);
        if (shape && *shape == audioShape) {
            keys.audioOutput = name;
            foundAudio = true;
            break;
        }
    }
    if (!foundAudio) throw DiscoveryError::missingAudioOutput();
    for (const auto& [name, feature] : description.inputDescriptionsByName) {
        const auto* shape = shapeOf(feature);
        // The latent is the input that changes with each call and is no state, so it must not
        // receive an output to be fed back from.
        if (shape && name != "latent") keys.stateShapes[name] = *shape;
    }
    std::map<std::string, std::string> sameName;
    std::map<std::vector<std::int64_t>, std::vector<std::string>> buckets;
    for (const auto& [name, feature] : description.outputDescriptionsByName) {
        if (name == keys.audioOutput) continue;
        // An output named like a state input is reserved for that input and stays out of the
        // buckets; otherwise a different input of the same shape could take it.
        if (keys.stateShapes.contains(name)) {
            sameName[name] = name;
        } else if (const auto* shape = shapeOf(feature)) {
            buckets[*shape].push_back(name);
        }
    }
    for (auto& [shape, names] : buckets) sortByKey(names, PocketTtsLayerKeys::trailingNumber);
    // Counts, for each shape, how many outputs of its bucket are already taken.
    std::map<std::vector<std::int64_t>, std::size_t> used;
    for (const auto& name : stateNames()) {
        const auto state = keys.stateShapes.find(name);
        if (state == keys.stateShapes.end()) continue;
        if (sameName.contains(name)) {
            keys.stateMapping.push_back({name, name});
            continue;
        }
        auto bucket = buckets.find(state->second);
        // This is a reference into the map, so the increment below is kept for the next input of
        // the same shape. If attn0_offset and attn1_offset share a shape whose bucket is out_9,
        // out_10, the first takes index 0 and the second index 1. A third input of that shape
        // would find next at 2, equal to the bucket size, and throw.
        auto& next = used[state->second];
        if (bucket == buckets.end() || next >= bucket->second.size())
            throw DiscoveryError::unmatchedStateInput(name, state->second);
        keys.stateMapping.push_back({name, bucket->second[next++]});
    }
    return keys;
}

PocketTtsMimiKeys PocketTtsMimiKeys::discover(const platform::MLModel& model) { return discover(model.modelDescription()); }

} // namespace sonexa
