#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/model/Transcript.h"

namespace auralex {
class TranscriptionResult;
}

namespace parlora {

// How the engine's raw text becomes transcript segments: trimming, collapsing of sentences the
// engine repeated, noise markers, repeated segments. Thread rule: pure functions.
struct TranscriptCleaning {
    // Compared with the lowercased, trimmed segment text of a file transcription.
    static const std::set<std::string, std::less<>>& fileNoiseMarkers();
    // The same for live chunks: no "[music]", but the empty text.
    static const std::set<std::string, std::less<>>& liveNoiseMarkers();

    // Removes white space and line breaks at both ends.
    static std::string trimmed(std::string_view text);
    static std::string lowercased(std::string_view text);

    // Keeps at most two equal sentences in a row (compared lowercased, whatever their final mark).
    // A sentence ends at ".", "!" or "?" (or a run of them) followed by white space or the end,
    // so "3.5" and "z.B." stay whole. A text without such a run of three comes back unchanged;
    // otherwise only the dropped sentences are taken out.
    static std::string collapseRepeatedSentences(std::string_view text);

    // Drops a segment whose text (lowercased) and source equal the last segment kept.
    static std::vector<TranscriptSegment> dropRepeatedSegments(std::vector<TranscriptSegment> segments);

    // The segments of one file's engine results, cleaned: trimmed, collapsed, empty texts and noise
    // markers skipped, labelled "You" for the microphone, repeats dropped.
    static std::vector<TranscriptSegment> fileSegments(const std::vector<auralex::TranscriptionResult>& results,
                                                       AudioSource source);

    // A non-speech marker such as "[Musik]", "*lacht*" or "(Applaus)".
    static bool isSoundMarker(std::string_view text);

    // Inserts after every segment that starts no later: the list stays sorted by start time and
    // equal start times keep their arrival order.
    static void insertByStartTime(std::vector<TranscriptSegment>& segments, TranscriptSegment segment);
};

} // namespace parlora
