#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <sys/types.h>

namespace parlora {

// The whole content of a regular file, or nothing when it cannot be read (missing, a folder,
// no permission). `error` receives the reason when given.
std::optional<std::string> readWholeFile(const std::filesystem::path& path, std::string* error = nullptr);

// Writes `data` to a temporary file beside `path`, flushes it to disk and renames it over
// `path`, so the target holds either the old or the new content, never a part of one.
// Throws std::system_error on failure; the temporary file is removed then.
void writeFileAtomically(const std::filesystem::path& path, std::string_view data, mode_t mode = 0644);

} // namespace parlora
