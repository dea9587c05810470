#pragma once

#include "engine/core/JSONForm.h"
#include "engine/core/ModelSupport.h"

#include <optional>
#include <string>
#include <vector>

namespace auralex {

// One class of devices, by hardware model identifier prefixes, and the models it supports.
struct DeviceSupport {
    std::optional<std::string> chips; // such as "M2, M3, M4"
    std::vector<std::string> identifiers;
    ModelSupport models;

    bool operator==(const DeviceSupport&) const = default;
};

// "chips" (left out when absent), "identifiers", "models".
AURALEX_JSON_FORM(DeviceSupport)

} // namespace auralex
