#pragma once

// Writes a text file beside the generated models (vocabularies, configs), creating its folder; a
// failed write stops the generator instead of leaving a short file behind.

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

namespace modelgen {

inline void writeText(const std::filesystem::path& file, const std::string& text) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream stream(file, std::ios::binary);
    stream << text;
    if (!stream) throw std::runtime_error("cannot write " + file.string());
}

} // namespace modelgen
