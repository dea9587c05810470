#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "platform/ml/MLModelConfiguration.h"

namespace vantor {

// One model of a repository: <name>[/<version>][/<variant>].
struct ModelInfo {
    std::optional<std::string> version;
    std::optional<std::string> variant;
    std::string name;
    platform::MLComputeUnits computeUnits = platform::MLComputeUnits::all; // carried for the loader

    // The present values among name, version and variant, joined by "/".
    std::string description() const;
    // "ModelInfo(name: <name>, version: <version|nil>, variant: <variant|nil>, computeUnit: <units>)".
    std::string debugDescription() const;
    // name + "/" + (version or "*") + "/" + (variant or "*") + "/*".
    std::string searchPattern() const;
    // base / name [/ version] [/ variant].
    std::filesystem::path folderURL(const std::filesystem::path& base) const;
    // The folder holding the name folder, found walking up the path; absent when no component
    // below the root equals the name.
    std::optional<std::filesystem::path> baseFolder(const std::filesystem::path& url) const;
};

} // namespace vantor
