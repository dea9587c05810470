#pragma once

#include <filesystem>

// Where the sources, the build and the generated test models lie, found at run time so that no
// absolute path is compiled into a test or benchmark (a clone in another folder then reuses the
// compiler cache). CTest hands both folders over in PARLORA_SOURCE_DIR and PARLORA_BINARY_DIR; a
// program started by hand finds its build folder as the nearest folder above the executable that
// holds CMakeCache.txt, and the source folder in that cache.
// Throws std::runtime_error when neither way finds the folder. Thread rule: any thread.
namespace testsupport {

std::filesystem::path sourceDir();
std::filesystem::path binaryDir();
std::filesystem::path testModelsDir(); // <build>/testmodels, written by tools/modelgen

// The same lookups with the environment and the executable given, for testing them.
namespace paths {
std::filesystem::path findBinaryDir(const char* fromEnvironment, const std::filesystem::path& executable);
std::filesystem::path findSourceDir(const char* fromEnvironment, const std::filesystem::path& binaryDir);
} // namespace paths

} // namespace testsupport
