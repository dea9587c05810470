/*
 * Picks the compose file by trying candidates in order and returning the first that is a regular
 * file. The user's own files come before the system's; only when neither exists are two text
 * tables read, one turning the locale into its full name, the next turning that name into a file.
 * Nothing is kept between calls.
 */
#include "app/shell/ComposeFile.h"

#include <fstream>
#include <sstream>
#include <system_error>

namespace parlora {

namespace {

bool isComposeCandidate(const std::filesystem::path& path) {
    std::error_code error;
    // With the error code passed, a path that is missing or cannot be examined counts as no
    // candidate instead of throwing.
    return std::filesystem::is_regular_file(path, error);
}

// The other column of the first line of `table` whose column `key` (0: left, 1: right) is `name`;
// a colon that ends the left column is not part of it.
std::optional<std::string> columnLookUp(const std::filesystem::path& table, const std::string& name, int key) {
    // A table that cannot be opened yields no lines and so ends like a name without a match.
    std::ifstream in(table);
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream columns(line);
        std::string left, right;
        if (!(columns >> left >> right)) continue;
        // Both columns were read, so left is not empty here. With key 1 and name en_US.UTF-8,
        // "en_US.UTF-8/Compose: en_US.UTF-8" gives en_US.UTF-8/Compose.
        if (left.back() == ':') left.pop_back();
        if ((key == 0 ? left : right) == name) return key == 0 ? right : left;
    }
    return std::nullopt;
}

} // namespace

std::optional<std::filesystem::path> ComposeFile::find(const Environment& environment, const std::string& locale) {
    if (!environment("XCOMPOSEFILE").empty()) return std::nullopt;
    const std::string home = environment("HOME");
    const std::string settings = environment("XDG_CONFIG_HOME");
    // A relative settings folder is not one: the library then takes ~/.config, as here.
    const std::filesystem::path own = !settings.empty() && settings[0] == '/' ? std::filesystem::path(settings) / "XCompose"
                                      : !home.empty()                         ? std::filesystem::path(home) / ".config" / "XCompose"
                                                                              : std::filesystem::path();
    if (!own.empty() && isComposeCandidate(own)) return own;
    if (!home.empty() && isComposeCandidate(std::filesystem::path(home) / ".XCompose")) return std::filesystem::path(home) / ".XCompose";

    const std::string localeFolder = environment("XLOCALEDIR");
    const std::filesystem::path folder = localeFolder.empty() ? std::filesystem::path("/usr/share/X11/locale") : std::filesystem::path(localeFolder);
    std::string name = columnLookUp(folder / "locale.alias", locale, 0).value_or(locale);
    // Done after the alias step, so an alias that resolves to C is mapped too.
    if (name == "C") name = "en_US.UTF-8";
    const std::optional<std::string> file = columnLookUp(folder / "compose.dir", name, 1);
    if (!file) return std::nullopt;
    const std::filesystem::path path = std::filesystem::path(*file).is_absolute() ? std::filesystem::path(*file) : folder / *file;
    if (isComposeCandidate(path)) return path;
    return std::nullopt;
}

} // namespace parlora
