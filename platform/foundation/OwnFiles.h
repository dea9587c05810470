#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <sys/types.h>

#include "platform/foundation/FileReplace.h"

// The program's own files, as something that puts a file in place from outside the program's own
// code (the disk helper with the quit's spool, a start with what the last run left) tells them from
// any other: a file in one of the folders the program keeps its files in (its data folder, its
// settings folder: the roots, which the program names, never the file), reached from that folder
// without following any link, and either missing or a regular file of the person's. A link planted in
// one of those folders, or a target aimed outside them, never lets such a write land on another file.
// Thread rule: any thread.
namespace platform {

using OwnFolders = std::vector<std::filesystem::path>;

// A file refused as not one of the program's own (see above): nothing was written.
class NotOwnFile : public std::system_error {
public:
    NotOwnFile(int error, const std::string& what) : std::system_error(error, std::generic_category(), what) {}
};

// Where `target` lies below one of `roots`: that root and the path below it. Nothing where `target` is
// not absolute, holds "." or ".." or an empty part, or is not strictly below a root. Looks at the names
// only.
struct Beneath {
    std::filesystem::path root;
    std::filesystem::path relative;
};
std::optional<Beneath> beneath(const OwnFolders& roots, const std::filesystem::path& target);

// Opens (O_PATH) the folder `relative` below `root`, each folder opened relative to the one before
// with O_NOFOLLOW; with `make`, missing ones are made 0700 (and `root` where missing). The descriptor,
// or -1 with errno (ELOOP for a link on the way, ENOTDIR for another file where a folder belongs).
int openFolderBeneath(const std::filesystem::path& root, const std::filesystem::path& relative, bool make);

// Why `target` is not one of the program's own files in `roots` (see above), or empty. Makes no folder.
std::string whyNotOwnFile(const OwnFolders& roots, const std::filesystem::path& target);

// Puts `data` in place at `target` as replaceFile does (steps.makeFolder makes missing folders below
// the root, 0700), through the folder opened as openFolderBeneath does. Throws NotOwnFile where
// `target` is not one of the program's own files, else std::system_error as replaceFile.
void replaceOwnFile(const OwnFolders& roots, const std::filesystem::path& target, std::string_view data, mode_t mode,
                    const ReplaceSteps& steps);

} // namespace platform
