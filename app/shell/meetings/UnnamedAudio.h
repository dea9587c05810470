#pragma once

#include <filesystem>
#include <set>
#include <vector>

#include "app/model/Meeting.h"
#include "app/shell/meetings/RecordedTracks.h"

namespace parlora {

// Audio folders that no meeting names: a recording whose meeting file never reached the disk (a
// power cut in its first second), or what a delete of an earlier version left when the power went
// in its middle. Such audio is a real recording the person cannot see and nothing would ever remove,
// so each folder becomes a meeting of its own again.
// Thread rule: a value; `find` reads and changes the disk, never on the UI thread.
struct UnnamedAudio {
    // The title of a meeting made for such a folder.
    static constexpr const char* title = "Wiederhergestellte Aufnahme";

    // A meeting for each folder of `audioRoot` that is named after a meeting id, is not among
    // `namedFolders` (the folders the listed meetings own or name tracks in), is named by no meeting
    // file in `meetingsFolder` (by its file name or what it holds, of any name; one that cannot be
    // read keeps its audio for when it can), and holds a track that was not last changed between
    // `before` and the look (that belongs to a recording of this run; a change stamped ahead of the
    // clock does not). The meeting keeps the folder's id, names the tracks found there and says it is
    // recording, as a recording cut off does; it is dated from its tracks: their last change less the
    // length they hold, or `before` less that length where their change lies ahead of the clock. An
    // empty folder is removed. Folders that hold no track but other files stay as they are.
    static std::vector<Meeting> find(const std::filesystem::path& audioRoot, const std::filesystem::path& meetingsFolder,
                                     const std::set<std::filesystem::path>& namedFolders, Date before,
                                     const TrackProbe& probe = {});
};

} // namespace parlora
