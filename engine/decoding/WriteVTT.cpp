/*
 * Collects all cues in memory, then writes them in one atomic step.
 */
#include "engine/decoding/WriteVTT.h"

#include "engine/decoding/SubtitleEntries.h"

namespace auralex {

WriteResult WriteVTT::write(const TranscriptionResult& result, const std::string& fileName) {
    // WebVTT requires this signature first, with a blank line before the first cue.
    std::string text = "WEBVTT\n\n";
    subtitles::forEachEntry(result.segments(), [&](float start, float end, const std::string& entry) {
        text += formatVttCue(start, end, entry);
    });
    return writeAtomically(std::filesystem::path(outputDir()) / (fileName + ".vtt"), text);
}

} // namespace auralex
