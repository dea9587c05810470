/*
 * Resolves per-user folders from the environment, with a fallback for each. Every lookup goes
 * through environmentPath, where an empty path means "not set", so callers test empty() and move
 * on to the next source. The downloads lookup has the longest chain, ending in a folder under the
 * home directory.
 */
#include "app/model/AppPaths.h"

#include <cstdlib>
#include <fstream>
#include <string>

#include <pwd.h>
#include <unistd.h>

namespace parlora {

namespace {

std::filesystem::path environmentPath(const char* name)
{
    const char* value = std::getenv(name);
    if (!value || !*value)
        return {};
    // A relative value counts as unset, so the result never depends on the working directory.
    std::filesystem::path path(value);
    return path.is_absolute() ? path : std::filesystem::path{};
}

// One line of user-dirs.dirs: XDG_DOWNLOAD_DIR="$HOME/Downloads"
std::filesystem::path downloadsFromUserDirs(const std::filesystem::path& home)
{
    std::filesystem::path config = environmentPath("XDG_CONFIG_HOME");
    if (config.empty())
        config = home / ".config";
    std::ifstream file(config / "user-dirs.dirs");
    std::string line;
    const std::string key = "XDG_DOWNLOAD_DIR=";
    // If the file could not be opened, the first getline fails and the result is empty.
    while (std::getline(file, line)) {
        if (line.rfind(key, 0) != 0)
            continue;
        std::string value = line.substr(key.size());
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
            value = value.substr(1, value.size() - 2);
        // "$HOME/Downloads" leaves "/Downloads" after five characters; relative_path() drops the
        // slash, since appending an absolute path would replace home.
        if (value.rfind("$HOME", 0) == 0)
            return home / std::filesystem::path(value.substr(5)).relative_path();
        // Any other form is skipped and the search goes on to later lines.
        if (!value.empty() && value.front() == '/')
            return value;
    }
    return {};
}

} // namespace

std::filesystem::path AppPaths::homeDirectory()
{
    std::filesystem::path home = environmentPath("HOME");
    if (!home.empty())
        return home;
    if (const passwd* entry = ::getpwuid(::getuid()); entry && entry->pw_dir)
        return entry->pw_dir;
    return "/";
}

std::filesystem::path AppPaths::applicationSupportDirectory()
{
    std::filesystem::path data = environmentPath("XDG_DATA_HOME");
    return data.empty() ? homeDirectory() / ".local" / "share" : data;
}

std::filesystem::path AppPaths::cacheDirectory()
{
    std::filesystem::path cache = environmentPath("XDG_CACHE_HOME");
    return cache.empty() ? homeDirectory() / ".cache" : cache;
}

std::filesystem::path AppPaths::downloadsDirectory()
{
    if (std::filesystem::path direct = environmentPath("XDG_DOWNLOAD_DIR"); !direct.empty())
        return direct;
    const std::filesystem::path home = homeDirectory();
    if (std::filesystem::path configured = downloadsFromUserDirs(home); !configured.empty())
        return configured;
    return home / "Downloads";
}

} // namespace parlora
