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

// Speakers for the lines of a track that have none, named as the live transcript names the lines of
// its chunks: the speaker embedding of about a chunk's length of audio around a voiced line goes to
// the track's clusterer, and a quiet line, or one whose voice gives no embedding, takes the track's
// label ("You" on the microphone, "Speaker" on the system track). The clusterer knows the speakers
// named on the track already (from the voice around each one's longest line), so a line in such a
// voice joins that speaker and a new voice takes a letter no one there has. Lines heard from the
// files (a meeting recovered at a start, transcribed again, or completed where its live lines end)
// thus keep a speaker, as live lines do, where the analysis of the whole recording names no one or
// cannot run.
// Thread rule: functions; they block on the embeddings and the files, so never on the UI thread.
struct FileLineSpeakers {
    using Embed = std::function<std::optional<std::vector<float>>(const std::vector<float>& samples)>;

    // The lines of `source` without a speaker named from `samples`, the track at 16 kHz mono; the
    // others stay as they are. A stop request leaves the lines not named yet with the track's label.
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
