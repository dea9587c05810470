#pragma once

#include <filesystem>
#include <functional>
#include <string_view>
#include <system_error>

#include <sys/types.h>

// The one way a whole file is put in place, for the program's saves (writeFileAtomically) and for the
// disk helper, which puts in place what the program's quit hands it: written to a temporary beside
// it, synced, renamed over it, and its folder synced, so the target holds either the old or the new
// content, never a part of one, and after a power cut the new one once the folder's sync is done.
// Who syncs differs: the program asks its disk helper, which must not ask itself.
namespace platform {

struct ReplaceSteps {
    // Missing folders above the file are made first, private to the user.
    bool makeFolder = false;
    // Syncs the temporary before its rename: 0, or the system's error number. Unset: not synced.
    std::function<int(int fd)> syncFile;
    // Syncs the file's folder once it is in place. Unset: not synced.
    std::function<std::error_code(const std::filesystem::path& folder)> syncFolder;
    // Runs the rename it is given, or declines to (a later write of the file is in place already:
    // the temporary goes); whether it ran it. Unset: the rename runs.
    std::function<bool(const std::function<void()>& rename)> commit;
    // Hears that the file is in place, before its folder's sync.
    std::function<void()> placed;
};

// Puts `data` in place at `path` with `mode` as above. The temporary is named by platform::tempfiles
// and held until the rename, so that no sweep takes it before, and a store that opens later removes
// it where this writer died first. Throws std::system_error, with the temporary removed, unless the
// program's end cut its sync off (syncCutOffByTheEnd): the helper may still hold it.
void replaceFile(const std::filesystem::path& path, std::string_view data, mode_t mode, const ReplaceSteps& steps);

} // namespace platform
