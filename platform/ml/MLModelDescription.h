#pragma once

#include "platform/ml/MLFeatureDescription.h"

#include <map>
#include <string>

namespace platform {

// What a model declares: its inputs, outputs and state buffers by name, and free-form metadata
// (keys such as "author", "description", "version", "license", plus any creator-defined key).
// Thread rule: a plain value; a loaded model's description never changes.
struct MLModelDescription {
    std::map<std::string, MLFeatureDescription> inputDescriptionsByName;
    std::map<std::string, MLFeatureDescription> outputDescriptionsByName;
    std::map<std::string, MLFeatureDescription> stateDescriptionsByName;
    std::map<std::string, std::string> metadata;

    bool operator==(const MLModelDescription&) const = default;
};

} // namespace platform
