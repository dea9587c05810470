#include "platform/foundation/PrivateFolders.h"

#include <cerrno>
#include <vector>

#include <sys/stat.h>

namespace platform {

void createPrivateFolders(const std::filesystem::path& folder, std::error_code& error) {
    error.clear();
    if (folder.empty()) return;
    // The missing folders, from the deepest up to the first that exists.
    std::vector<std::filesystem::path> missing;
    for (std::filesystem::path current = folder; !current.empty(); current = current.parent_path()) {
        struct stat info {};
        if (::stat(current.c_str(), &info) == 0) {
            if (!S_ISDIR(info.st_mode)) {
                error = std::make_error_code(std::errc::not_a_directory);
                return;
            }
            break;
        }
        missing.push_back(current);
        if (current == current.parent_path()) break;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (::mkdir(it->c_str(), 0700) == 0) {
            // mkdir applied the umask, which only takes bits away: exactly 0700 now.
            ::chmod(it->c_str(), 0700);
        } else if (errno != EEXIST) {
            error = std::error_code(errno, std::generic_category());
            return;
        }
    }
}

} // namespace platform
