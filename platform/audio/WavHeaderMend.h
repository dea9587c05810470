#pragma once

#include <filesystem>

namespace platform {

// The size fields of a recorded WAV file mended so that they state every whole frame it holds (see
// WavLayout), and never at the cost of what the file reads: the file is read again after the mend,
// and where that reads fewer frames than before (a reader that now sees a chunk it skipped before),
// the old fields are written back.
// Thread rule: a function; it reads and writes the file on the calling thread.
struct WavHeaderMend {
    enum class Outcome {
        unneeded, // no such WAV file, or its header already states all it holds: it was only read
        mended,   // its sizes state every whole frame now
        undone,   // the mended file read fewer frames, so its old sizes are back
    };
    // Throws AudioError(writeFailed) with the system's reason when the file cannot be opened for
    // writing, written or synced (also while undoing).
    static Outcome mend(const std::filesystem::path& path);
};

const char* toString(WavHeaderMend::Outcome outcome);

} // namespace platform
