#include "toolkit/tts/common/TtsResourceDownloader.h"

#include <cstdlib>

#include <pwd.h>
#include <unistd.h>

namespace sonexa {

namespace {
std::filesystem::path homeDirectory() {
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    // Without HOME, the account database knows the home folder.
    if (const passwd* entry = ::getpwuid(::getuid()); entry && entry->pw_dir) return entry->pw_dir;
    return std::filesystem::temp_directory_path();
}
} // namespace

std::filesystem::path TtsResourceDownloader::cacheDirectory() {
    const std::filesystem::path folder = homeDirectory() / ".cache" / "sonexa";
    if (!std::filesystem::exists(folder)) std::filesystem::create_directories(folder);
    return folder;
}

} // namespace sonexa
