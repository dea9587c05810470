#pragma once

#include <filesystem>
#include <string>

// Temporary files of atomic writes (written beside their target, then renamed over it). A writer
// killed between the two steps leaves its temporary behind; the names say whose it was, so a store
// can sweep up what dead writers left without touching the file of a writer that is still at work.
namespace platform::tempfiles {

// The mkstemp template for a temporary beside `target`:
// "<folder>/.<name>.parlora-tmp-<pid>-XXXXXX". Hidden, and never ending in the target's extension,
// so listings that pick documents by extension skip it. A name too long to leave room for the rest
// is shortened in the temporary's name, so any name the file system holds can be written.
std::string temporaryTemplate(const std::filesystem::path& target);

// Removes the temporaries in `folder` (not below it) whose writer is gone: files of the pattern
// above whose process no longer exists, or that this process's id wrote before this process
// started; and files of the earlier patterns ".<name>.tmpXXXXXX" and "<name>.tmp-XXXXXX" older
// than this process. Only regular files are removed. Returns how many were removed.
int removeStaleTemporaries(const std::filesystem::path& folder);

} // namespace platform::tempfiles
