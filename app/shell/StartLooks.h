#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

namespace parlora {

// The start's looks at the folders it reads on the UI thread before a window of its can say anything:
// Qt's own start reads the person's data and settings homes (its logging rules, the icon theme, the
// fonts), the program's start its own folders in them. They are asked at once, before the application
// exists, so that the time a healthy disk takes to answer overlaps the toolkit's start, and each on a
// thread of its own: a share that stopped answering holds its look in the kernel, where nothing can
// call it back.
// Thread rule: create, query and destroy on one thread; the looks run on threads of their own, which
// a look that never answers leaves to the process's end.
class StartLooks {
public:
    // What is asked of a folder: its attributes, which a lookup in the folder above it gives, or its
    // entries, which wait besides for a sync of the folder itself under way (its delete's, made by the
    // last run's disk helper) as the start's own listing would.
    enum class Look { attributes, entries };
    struct Folder {
        std::filesystem::path path;
        Look look = Look::attributes;
        // With Look::attributes: a name in the folder whose attributes are asked instead of the
        // folder's own. A share's mount point may answer from the attribute cache while every name in
        // it waits for the server that went away; what the start reads are names in it.
        std::filesystem::path name = {};
    };

    // Starts a look at each of `folders`: any answer counts, a folder a first start does not find too.
    explicit StartLooks(std::vector<Folder> folders);
    StartLooks(const StartLooks&) = delete;
    StartLooks& operator=(const StartLooks&) = delete;

    const std::vector<Folder>& folders() const { return folders_; }
    // When the looks began.
    std::chrono::steady_clock::time_point began() const { return began_; }
    bool answered(std::size_t folder) const;
    // Waits until each of `wanted` (indexes into folders()) has answered, or `until` has come; true
    // when they all answered.
    bool waitFor(const std::vector<std::size_t>& wanted, std::chrono::steady_clock::time_point until) const;
    // From now on `onAnswer(index)` runs on the look's thread as each folder answers, for one that
    // answered already at once, on this thread; it must not block. An earlier one is dropped.
    void whenAnswered(std::function<void(std::size_t)> onAnswer);

private:
    struct Shared;

    std::vector<Folder> folders_;
    std::chrono::steady_clock::time_point began_;
    std::shared_ptr<Shared> shared_;
};

} // namespace parlora
