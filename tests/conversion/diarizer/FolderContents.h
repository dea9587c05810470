#pragma once

#include "testing/TempDir.h"

#include <filesystem>
#include <map>
#include <string>

namespace diarizertest {

// Everything below `folder`, hidden entries too: relative path -> the file's bytes ("/" for a folder).
inline std::map<std::string, std::string> folderContents(const std::filesystem::path& folder) {
    std::map<std::string, std::string> contents;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
        contents[std::filesystem::relative(entry.path(), folder).string()] =
            entry.is_directory() ? std::string("/") : testsupport::readFile(entry.path());
    return contents;
}

} // namespace diarizertest
