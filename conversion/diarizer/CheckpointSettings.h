#pragma once

#include "conversion/diarizer/ConfigYaml.h"

#include <filesystem>
#include <string>

namespace diarizerconvert {

// The settings a checkpoint's network is built from. The training code saves them beside the
// weights ("hyper_parameters", nested: "lstm.num_layers"), and loading the checkpoint there builds
// the network from exactly those; the repository's config.yaml ("model.lstm.num_layers") only
// fills in a key the checkpoint leaves out. A key that both give with different values is refused
// naming it: one of the two describes another network.
// Thread rule: immutable.
class CheckpointSettings {
public:
    CheckpointSettings() = default;
    CheckpointSettings(ConfigYaml hyperParameters, ConfigYaml config)
        : hyperParameters_(std::move(hyperParameters)), config_(std::move(config)) {}

    // The value under `key` ("lstm.num_layers"), `fallback` when neither source has it. Throws
    // CheckpointError naming the key when the two sources disagree or the value is of another kind.
    long long integer(const std::string& key, long long fallback) const;
    double number(const std::string& key, double fallback) const;
    bool flag(const std::string& key, bool fallback) const;
    std::string text(const std::string& key, const std::string& fallback) const;

    // Where the value of `key` comes from, for messages: the hyper-parameter or the config.yaml key.
    std::string origin(const std::string& key) const;

    const ConfigYaml& config() const { return config_; }

private:
    template <typename Value, typename Read>
    Value settle(const std::string& key, Value fallback, Read read) const;

    ConfigYaml hyperParameters_;
    ConfigYaml config_;
};

// The "hyper_parameters" a training checkpoint (pytorch_model.bin) holds, as dotted scalars:
// numbers in decimal, flags as "true"/"false", None as an empty text. Empty for a plain state dict
// or a checkpoint without them. Throws CheckpointError when they are there but not a dictionary.
ConfigYaml readHyperParameters(const std::filesystem::path& weightsFile);

} // namespace diarizerconvert
