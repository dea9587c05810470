#pragma once

#include <filesystem>

namespace convertwhisper {

// Puts a finished folder in place of another without a moment in which neither exists, and clears
// what a process killed half-way left beside the target. Beside "<dir>/<name>" it uses
//   .<name>.lock                the lock file, held (and then removed) by one placement at a time
//   .<name>.partial-XXXXXX      folders being written, or the old folder after the swap
//   .<name>.partial-XXXXXX.previous  the old folder while the two plain renames run, where the
//                               file system cannot swap two folders in one step
// Thread rule: one object per placement; the lock keeps processes and threads apart.
class FolderPlacement {
public:
    // Takes the lock (OutputError when another placement into the target holds it), then puts back
    // a hidden old folder whose replacement never arrived and removes every other leftover.
    explicit FolderPlacement(const std::filesystem::path& target);
    ~FolderPlacement();
    FolderPlacement(const FolderPlacement&) = delete;
    FolderPlacement& operator=(const FolderPlacement&) = delete;

    // What the constructor clears, for a reader that finds the target missing or means to leave no
    // leftovers: puts back a hidden old folder and removes the rest. False (and nothing touched)
    // while a placement into the target is at work; OutputError when the lock cannot be made.
    static bool sweep(const std::filesystem::path& target);
    // Moves a placed folder that turned out unusable out of the target's way, in one step, to a
    // leftover name (".<name>.partial-unloadable") that the next placement or sweep removes, so the
    // next install starts afresh. False (and nothing touched) while a placement into the target is at
    // work or when nothing is there; OutputError when the lock cannot be made or the move fails.
    static bool setAside(const std::filesystem::path& target);
    // The lock file of placements into the target; it exists while one is at work (or was killed).
    static std::filesystem::path lockFile(const std::filesystem::path& target);
    // Whether a placement into the target, of this program or another, is at work now; a killed
    // one's lock file left behind does not count (lockFileHeld).
    static bool atWork(const std::filesystem::path& target);

    const std::filesystem::path& target() const { return target_; }
    // A fresh hidden folder beside the target to write into; removed by the destructor unless placed.
    const std::filesystem::path& partial() const { return partial_; }
    // Swaps the partial folder in and removes the old one. OutputError when it cannot.
    void place();

private:
    std::filesystem::path target_;
    std::filesystem::path partial_;
    int lock_ = -1;
    bool placed_ = false;
};

} // namespace convertwhisper
