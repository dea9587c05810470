#pragma once

#include "engine/core/DeviceSupport.h"
#include "engine/core/JSONForm.h"

#include <string>
#include <string_view>
#include <vector>

namespace auralex {

// The model-support table of a model repository: which models each class of device supports.
// A plain value; the built-in table (Constants::fallbackModelSupportConfig) is shared read-only.
struct ModelSupportConfig {
    std::string repoName;
    std::string repoVersion;
    std::vector<DeviceSupport> deviceSupports;
    std::vector<std::string> knownModels; // every supported model, each once, in order of appearance
    DeviceSupport defaultSupport;         // for devices that match no entry

    ModelSupportConfig() = default;
    // Merges the entries with the built-in table when `includeBuiltIn` is set and the built-in
    // table's name contains `repoName`, then derives knownModels, defaultSupport and each
    // entry's disabled list.
    ModelSupportConfig(std::string repoName, std::string repoVersion, std::vector<DeviceSupport> deviceSupports,
                       bool includeBuiltIn = true);

    // The models of the entry with the longest identifier that `deviceIdentifier` starts with
    // (the earlier entry on equal length); the default support's models when none matches.
    ModelSupport modelSupport(std::string_view deviceIdentifier) const;

    bool operator==(const ModelSupportConfig&) const = default;
};

// "name", "version", "device_support"; decoding rebuilds the rest, merged with the built-in table.
AURALEX_JSON_FORM(ModelSupportConfig)

} // namespace auralex
