#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace parlora {

// The compose table (dead keys, the compose key) that the desktop's keyboard library reads for this
// program, found the way that library finds it: the file XCOMPOSEFILE names, else XCompose in the
// settings folder ($XDG_CONFIG_HOME, else ~/.config), else ~/.XCompose, else the system's file for the
// locale (compose.dir under $XLOCALEDIR, else /usr/share/X11/locale, after locale.alias; the C locale
// reads as en_US.UTF-8).
// Qt reads the table on the UI thread at the first key press; a settings folder that does not answer
// then (a share that went away) would hold the window. Named at the start, where the program reads its
// settings anyway, the table is read from where it lies without the settings folder being asked again.
// Thread rule: any thread.
struct ComposeFile {
    using Environment = std::function<std::string(const char* name)>;

    // The file, where one is there; none when XCOMPOSEFILE is set (it decides) or no file is found.
    static std::optional<std::filesystem::path> find(const Environment& environment, const std::string& locale);
};

} // namespace parlora
