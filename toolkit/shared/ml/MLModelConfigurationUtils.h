#pragma once

#include <filesystem>
#include <optional>

#include "platform/ml/MLModelConfiguration.h"
#include "toolkit/shared/download/Repo.h"

namespace sonexa::MLModelConfigurationUtils {

// The given compute units with low-precision accumulation on the GPU allowed.
platform::MLModelConfiguration defaultConfiguration(platform::MLComputeUnits computeUnits);

// The user's data folder: $XDG_DATA_HOME when it is an absolute path, else ~/.local/share.
// Throws std::runtime_error when no home folder is known.
std::filesystem::path applicationSupportDirectory();

// <data folder>/Sonexa/Models[/<Repo.folderName>]; nothing is created.
std::filesystem::path defaultModelsDirectory(const std::optional<Repo>& repo = std::nullopt);

} // namespace sonexa::MLModelConfigurationUtils
