/*
 * Builds the whole subtitle text in memory, then writes it in one atomic step.
 */
#include "engine/decoding/WriteSRT.h"

#include "engine/decoding/SubtitleEntries.h"

namespace auralex {

WriteResult WriteSRT::write(const TranscriptionResult& result, const std::string& fileName) {
    std::string text;
    // SubRip numbers start at 1 and run on across segments.
    int64_t index = 1;
    subtitles::forEachEntry(result.segments(), [&](float start, float end, const std::string& entry) {
        text += formatSrtEntry(index++, start, end, entry);
    });
    return writeAtomically(std::filesystem::path(outputDir()) / (fileName + ".srt"), text);
}

} // namespace auralex
