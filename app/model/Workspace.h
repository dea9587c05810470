#pragma once

#include <filesystem>
#include <string>

namespace parlora {

// What the exports ask of the desktop: open a URL (a mailto draft) and show a file in the file
// viewer. The desktop implementation goes through Qt; tests pass a recording one.
class Workspace {
public:
    virtual ~Workspace() = default;
    [[nodiscard]] virtual bool openUrl(const std::string& url) = 0;
    [[nodiscard]] virtual bool revealFile(const std::filesystem::path& file) = 0;

    // The desktop's own, through QDesktopServices; revealing opens the file's folder.
    static Workspace& desktop();
};

} // namespace parlora
