#pragma once

#include "engine/core/JSONForm.h"

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

namespace auralex {

// How multi-channel audio is folded to mono.
struct AudioInputConfig {
    // Use one channel, by zero-based index.
    struct SpecificChannel {
        int64_t channel = 0;
        bool operator==(const SpecificChannel&) const = default;
    };
    // Sum the listed channels; an absent or empty list means all channels.
    struct SumChannels {
        std::optional<std::vector<int64_t>> channels;
        bool operator==(const SumChannels&) const = default;
    };
    using ChannelMode = std::variant<SpecificChannel, SumChannels>;

    ChannelMode channelMode = SumChannels{};

    bool operator==(const AudioInputConfig&) const = default;
};

namespace jsoncoding {
// {"specificChannel": {"_0": 1}} or {"sumChannels": {"_0": [0, 1]}} ({"sumChannels": {}} without a list).
nlohmann::ordered_json channelModeJSON(const AudioInputConfig::ChannelMode& mode);
AudioInputConfig::ChannelMode channelModeFromJSON(const nlohmann::ordered_json& json);
} // namespace jsoncoding

} // namespace auralex

template <>
struct std::hash<auralex::AudioInputConfig::ChannelMode> {
    size_t operator()(const auralex::AudioInputConfig::ChannelMode& mode) const;
};
