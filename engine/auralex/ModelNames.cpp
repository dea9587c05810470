/*
 * Looks up which models suit a device and turns repository paths into a sorted list of model
 * names. Filtering and sorting both search the names for the variant texts, so a change to the
 * variant list affects both.
 */
#include "engine/auralex/ModelNames.h"

#include "engine/core/Constants.h"
#include "engine/core/ModelVariant.h"

#include <algorithm>
#include <set>

namespace auralex {

namespace {

// The position of the first variant text the name holds; one past the last variant for none.
std::size_t variantRank(const std::string& name) {
    for (std::size_t i = 0; i < allModelVariants.size(); ++i) {
        if (name.find(toString(allModelVariants[i])) != std::string::npos) return i;
    }
    return allModelVariants.size();
}

} // namespace

ModelSupport modelSupportForDevice(std::string_view deviceIdentifier, const std::optional<ModelSupportConfig>& config) {
    return (config ? *config : Constants::fallbackModelSupportConfig()).modelSupport(deviceIdentifier);
}

std::pair<std::string, std::vector<std::string>> modelSupportDefaultAndDisabled(
    std::string_view deviceIdentifier, const std::optional<ModelSupportConfig>& config) {
    ModelSupport support = modelSupportForDevice(deviceIdentifier, config);
    return {std::move(support.defaultModel), std::move(support.disabled)};
}

std::vector<std::string> formatModelFiles(const std::vector<std::string>& paths) {
    std::vector<std::string> patterns;
    for (ModelVariant variant : allModelVariants) {
        const std::string text = toString(variant);
        // The slash ties a variant to the end of the folder name: "tiny/" does not match
        // "x-tiny.en/". Large models may carry suffixes, so their text matches anywhere in the
        // name.
        patterns.push_back(text.find("large") != std::string::npos ? text : text + "/");
    }
    std::vector<std::string> names;
    std::set<std::string> seen;
    for (const std::string& path : paths) {
        // A path without a slash is taken whole as the folder name. The added slash lets the
        // patterns match.
        const std::string folder = path.substr(0, path.find('/')) + "/";
        const bool holdsVariant = std::any_of(patterns.begin(), patterns.end(), [&](const std::string& pattern) {
            return folder.find(pattern) != std::string::npos;
        });
        // The set drops repeats from folders with several files, and the helper slash is removed
        // again.
        if (holdsVariant && seen.insert(folder).second) names.push_back(folder.substr(0, folder.size() - 1));
    }
    std::sort(names.begin(), names.end(), compareByVariantOrder);
    return names;
}

bool compareByVariantOrder(const std::string& first, const std::string& second) {
    const std::size_t firstRank = variantRank(first);
    const std::size_t secondRank = variantRank(second);
    return firstRank != secondRank ? firstRank < secondRank : first < second;
}

} // namespace auralex
