/*
 * Locates the build and source folders at run time and keeps each result for the process. A
 * non-empty environment variable wins; otherwise the build folder is searched upward from the
 * running executable, and the source folder is read from the cache file there. sourceDir()
 * evaluates binaryDir() first, so the build folder must be findable even when the source variable
 * is set.
 */
#include "testing/TestPaths.h"

#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <cstdlib>

namespace testsupport {

namespace fs = std::filesystem;

namespace paths {

fs::path findBinaryDir(const char* fromEnvironment, const fs::path& executable) {
    if (fromEnvironment && *fromEnvironment) return fs::path(fromEnvironment);
    for (fs::path folder = executable.parent_path(); !folder.empty(); folder = folder.parent_path()) {
        if (fs::exists(folder / "CMakeCache.txt")) return folder;
        // The parent of "/" is "/" itself, so without this stop the loop would never end.
        if (folder == folder.root_path()) break;
    }
    throw std::runtime_error("no build folder (one holding CMakeCache.txt) above " + executable.string() +
                             ", and PARLORA_BINARY_DIR is not set");
}

fs::path findSourceDir(const char* fromEnvironment, const fs::path& binaryDir) {
    if (fromEnvironment && *fromEnvironment) return fs::path(fromEnvironment);
    std::ifstream cache(binaryDir / "CMakeCache.txt");
    // The project's own entry first; CMAKE_HOME_DIRECTORY names the same folder in every cache.
    std::string homeDirectory;
    for (std::string line; std::getline(cache, line);) {
        for (std::string_view key : {"Parlora_SOURCE_DIR:", "CMAKE_HOME_DIRECTORY:"}) {
            if (!line.starts_with(key)) continue;
            // Entries read KEY:TYPE=VALUE, so "CMAKE_HOME_DIRECTORY:INTERNAL=/src/app" gives
            // "/src/app".
            const auto equals = line.find('=');
            if (equals == std::string::npos) continue;
            std::string value = line.substr(equals + 1);
            if (key.starts_with("Parlora")) return fs::path(value);
            // Only remembered, because the project's own entry may still follow further down.
            homeDirectory = std::move(value);
        }
    }
    if (!homeDirectory.empty()) return fs::path(homeDirectory);
    throw std::runtime_error("the build folder's " + (binaryDir / "CMakeCache.txt").string() +
                             " names no source folder, and PARLORA_SOURCE_DIR is not set");
}

} // namespace paths

fs::path binaryDir() {
    // The lookup runs on the first call; later changes to the variable have no effect, but a
    // lookup that threw is tried again.
    static const fs::path folder = paths::findBinaryDir(std::getenv("PARLORA_BINARY_DIR"), fs::read_symlink("/proc/self/exe"));
    return folder;
}

fs::path sourceDir() {
    static const fs::path folder = paths::findSourceDir(std::getenv("PARLORA_SOURCE_DIR"), binaryDir());
    return folder;
}

fs::path testModelsDir() { return binaryDir() / "testmodels"; }

} // namespace testsupport
