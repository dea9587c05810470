#pragma once

#include <filesystem>
#include <system_error>

namespace platform {

// Puts the folder's entries (files made, renamed or removed in it) on the disk: until then a power cut
// may take a new file or bring an old one back. Returns why it could not: the folder's opening
// (gone, not readable) or its sync (EIO); nothing where the file system has no disk to sync to.
[[nodiscard]] std::error_code syncFolder(const std::filesystem::path& folder);

} // namespace platform
