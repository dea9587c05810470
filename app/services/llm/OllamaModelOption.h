#pragma once

#include <string>

namespace parlora {

// One row of the catalogue of recommended models; identified by its tag, compared by all fields.
struct OllamaModelOption {
    std::string tag;
    std::string displayName;
    double sizeGB = 0;
    std::string description;
    bool isRecommended = false;

    const std::string& id() const { return tag; }
    bool operator==(const OllamaModelOption&) const = default;
};

} // namespace parlora
