#pragma once

#include <filesystem>

namespace parlora {

// The per-user folders the recorder keeps its data in and exports to.
class AppPaths {
public:
    // $XDG_DATA_HOME, else ~/.local/share: the folder holding "Parlora".
    static std::filesystem::path applicationSupportDirectory();
    // The XDG downloads folder: $XDG_DOWNLOAD_DIR, else the XDG_DOWNLOAD_DIR line of
    // $XDG_CONFIG_HOME/user-dirs.dirs, else ~/Downloads.
    static std::filesystem::path downloadsDirectory();
    // $XDG_CACHE_HOME, else ~/.cache: the folder holding Parlora's cache ("Parlora").
    static std::filesystem::path cacheDirectory();
    // $HOME, else the password database's home folder.
    static std::filesystem::path homeDirectory();
};

} // namespace parlora
