/*
 * Converts a channel mode to and from JSON and computes its hash. The single key of the JSON
 * object picks the variant's alternative on reading, and the payload under it carries the value.
 */
#include "engine/core/AudioInputConfig.h"

#include "engine/core/JSONCoding.h"

#include "engine/core/HashCombine.h"

namespace auralex {

using Json = nlohmann::ordered_json;

Json jsoncoding::channelModeJSON(const AudioInputConfig::ChannelMode& mode) {
    Json json = Json::object();
    if (const auto* specific = std::get_if<AudioInputConfig::SpecificChannel>(&mode)) {
        json["specificChannel"] = Json{{"_0", specific->channel}};
    } else {
        const auto& sum = std::get<AudioInputConfig::SumChannels>(mode);
        Json payload = Json::object();
        // An absent list leaves the payload empty, while a present but empty list is written as
        // "_0": [], so the two stay distinct.
        if (sum.channels) payload["_0"] = *sum.channels;
        json["sumChannels"] = std::move(payload);
    }
    return json;
}

AudioInputConfig::ChannelMode jsoncoding::channelModeFromJSON(const Json& json) {
    const std::string key = jsoncoding::singleCaseKey(json, {"specificChannel", "sumChannels"}, "ChannelMode");
    const Json& payload = json[key];
    if (key == "specificChannel") {
        return AudioInputConfig::SpecificChannel{jsoncoding::required<int64_t>(payload, "_0")};
    }
    return AudioInputConfig::SumChannels{jsoncoding::optional<std::vector<int64_t>>(payload, "_0")};
}

} // namespace auralex

size_t std::hash<auralex::AudioInputConfig::ChannelMode>::operator()(const auralex::AudioInputConfig::ChannelMode& mode) const {
    size_t seed = 0;
    auralex::hashCombine(seed, mode.index());
    if (const auto* specific = std::get_if<auralex::AudioInputConfig::SpecificChannel>(&mode)) {
        auralex::hashCombine(seed, specific->channel);
    } else if (const auto& channels = std::get<auralex::AudioInputConfig::SumChannels>(mode).channels) {
        // The 1 or 0 records whether a list is present and the size precedes the items, so an
        // absent list and an empty one, which compare unequal, feed different values into the
        // hash.
        auralex::hashCombine(seed, 1);
        auralex::hashCombine(seed, channels->size());
        for (int64_t channel : *channels) auralex::hashCombine(seed, channel);
    } else {
        auralex::hashCombine(seed, 0);
    }
    return seed;
}
