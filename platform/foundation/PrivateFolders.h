#pragma once

#include <filesystem>
#include <system_error>

namespace platform {

// Creates `folder` and every missing folder above it with mode 0700, whatever the umask (the XDG
// base-directory rule for missing folders): a folder another user could write into could be swapped
// for one of theirs before the settings with the Azure key, or the meetings, are written into it.
// Folders that exist already keep their mode. Sets `error` and stops at the first folder that cannot
// be made; a folder made by somebody else meanwhile counts as there.
void createPrivateFolders(const std::filesystem::path& folder, std::error_code& error);

} // namespace platform
