#pragma once

#include <filesystem>

namespace sonexa {

// Where the speech-synthesis engines keep their downloaded files.
// Thread rule: stateless; callable from any thread.
class TtsResourceDownloader {
public:
    // $HOME/.cache/sonexa, created with its missing parents when absent; a folder that cannot be
    // made throws the file system's error unchanged.
    static std::filesystem::path cacheDirectory();
};

} // namespace sonexa
