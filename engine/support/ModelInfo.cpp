/*
 * Builds a model's label, search glob and folder path from its name and optional version and
 * variant, and works back from a full path to the folder above the name folder.
 */
#include "engine/support/ModelInfo.h"

#include <vector>

#include "engine/support/MLMultiArrayUtilities.h"

namespace vantor {

std::string ModelInfo::description() const {
    std::string text = name;
    if (version) text += "/" + *version;
    if (variant) text += "/" + *variant;
    return text;
}

std::string ModelInfo::debugDescription() const {
    return "ModelInfo(name: " + name + ", version: " + version.value_or("nil") + ", variant: " +
           variant.value_or("nil") + ", computeUnit: " + computeUnitsName(computeUnits) + ")";
}

std::string ModelInfo::searchPattern() const {
    return name + "/" + version.value_or("*") + "/" + variant.value_or("*") + "/*";
}

std::filesystem::path ModelInfo::folderURL(const std::filesystem::path& base) const {
    std::filesystem::path url = base / name;
    if (version) url /= *version;
    if (variant) url /= *variant;
    return url;
}

std::optional<std::filesystem::path> ModelInfo::baseFolder(const std::filesystem::path& url) const {
    // Components as a path lists them: the root "/" first, then one per folder.
    std::vector<std::filesystem::path> components;
    for (const auto& piece : url)
        if (!piece.empty()) components.push_back(piece);
    // Two components are the least that can work: the name and something above it, which may be
    // just the root.
    if (components.size() < 2) return std::nullopt;
    // With the name "tiny", "/data/tiny/v1/q4" drops "q4" and "v1", stops at "tiny" and gives
    // "/data". The walk starts at the end, so the deepest match wins.
    while (components.back() != name) {
        components.pop_back();
        if (components.size() < 2) return std::nullopt;
    }
    components.pop_back();
    std::filesystem::path folder;
    for (const auto& piece : components) folder /= piece;
    return folder;
}

} // namespace vantor
