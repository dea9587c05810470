/*
 * Supplies common model settings and works out where models are stored, reading the environment
 * afresh on each call.
 */
#include "toolkit/shared/ml/MLModelConfigurationUtils.h"

#include <cstdlib>
#include <stdexcept>

#include <pwd.h>
#include <unistd.h>

namespace sonexa::MLModelConfigurationUtils {

platform::MLModelConfiguration defaultConfiguration(platform::MLComputeUnits computeUnits) {
    platform::MLModelConfiguration configuration;
    configuration.computeUnits = computeUnits;
    configuration.allowLowPrecisionAccumulationOnGPU = true;
    return configuration;
}

std::filesystem::path applicationSupportDirectory() {
    // An unset, empty or relative value falls through to the home folder.
    if (const char* data = std::getenv("XDG_DATA_HOME"); data && data[0] == '/') return data;
    const char* home = std::getenv("HOME");
    // HOME can be missing, so the user database is asked next. getpwuid returns null for an
    // unknown user; home then stays unset and the throw below is reached.
    if (!home || !*home) {
        if (const passwd* entry = getpwuid(getuid())) home = entry->pw_dir;
    }
    if (!home || !*home) throw std::runtime_error("No home folder is known for the models folder");
    return std::filesystem::path(home) / ".local" / "share";
}

std::filesystem::path defaultModelsDirectory(const std::optional<Repo>& repo) {
    std::filesystem::path folder = applicationSupportDirectory() / "Sonexa" / "Models";
    if (repo) folder /= repo->folderName();
    return folder;
}

} // namespace sonexa::MLModelConfigurationUtils
