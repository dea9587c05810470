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

// Fills the placeholders of a scripted model's source text.
inline void replaceAll(std::string& text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

} // namespace modelgen
