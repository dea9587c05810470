#pragma once

#include "engine/core/ModelSupport.h"
#include "engine/core/ModelSupportConfig.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace auralex {

// The models of the device class that `deviceIdentifier` belongs to, in `config` or, without
// one, in the built-in table.
ModelSupport modelSupportForDevice(std::string_view deviceIdentifier,
                                   const std::optional<ModelSupportConfig>& config = std::nullopt);
// The same look-up, reduced to the default model and the disabled list.
std::pair<std::string, std::vector<std::string>> modelSupportDefaultAndDisabled(
    std::string_view deviceIdentifier, const std::optional<ModelSupportConfig>& config = std::nullopt);

// Repository file paths to the names of the model folders they lie in: only folders whose name
// holds a variant ("tiny/", ..., "medium.en/", or "large" anywhere), each once, ordered by
// compareByVariantOrder.
std::vector<std::string> formatModelFiles(const std::vector<std::string>& paths);

// Whether `first` goes before `second`: by the first variant text (in variant order) each name
// holds, a name holding none last; names with the same variant (or none) by plain text order.
bool compareByVariantOrder(const std::string& first, const std::string& second);

} // namespace auralex
