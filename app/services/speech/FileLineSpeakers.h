#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <stop_token>
#include <vector>

#include "app/model/Transcript.h"

namespace parlora {

class DiarizationService;

// Speakers for the lines heard from a recorded track's file, named as the live transcript names the
// lines of its chunks: the speaker embedding of about a chunk's length of audio around a voiced line
// goes to the track's own clusterer (the microphone's first speaker "You", the system track's from
// "Speaker A" on), and a quiet line, or one whose voice gives no embedding, takes the track's label
// ("You", "Speaker"). A meeting whose lines come from its files (recovered at a start, transcribed
// again, completed from the files where its live lines end) thus has the speakers of one whose lines
// came live, also where the analysis of the whole recording names no one there or cannot run.
// Only lines without a speaker are named; their order and everything else stay.
// Thread rule: functions; they block on the embeddings and the files, so never on the UI thread.
struct FileLineSpeakers {
    using Embed = std::function<std::optional<std::vector<float>>(const std::vector<float>& samples)>;

    // The lines of `source` without a speaker named from `samples`, the track at 16 kHz mono.
    // A stop request leaves the lines not named yet with the track's label.
    static std::vector<TranscriptSegment> name(std::vector<TranscriptSegment> segments, AudioSource source,
                                               std::span<const float> samples, const Embed& embed,
                                               std::stop_token stop = {});
    // The same for every track of the transcript, read from its file (none or one that cannot be
    // read: the track's label) and embedded by `diarization`.
    static Transcript name(Transcript transcript, const std::optional<std::filesystem::path>& micURL,
                           const std::optional<std::filesystem::path>& systemURL, DiarizationService& diarization,
                           std::stop_token stop = {});
};

} // namespace parlora
