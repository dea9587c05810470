#pragma once

#include "engine/core/JSONForm.h"

#include <string>
#include <vector>

namespace auralex {

// The models one class of device should use, can run and must not run.
struct ModelSupport {
    std::string defaultModel; // "default" in the model-support file
    std::vector<std::string> supported;
    // Known models outside `supported`; a set in meaning, its order is not defined.
    std::vector<std::string> disabled;

    bool operator==(const ModelSupport&) const = default;
};

// "default" and "supported"; "disabled" is never written or read.
AURALEX_JSON_FORM(ModelSupport)

} // namespace auralex
