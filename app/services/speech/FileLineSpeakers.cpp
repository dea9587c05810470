/*
 * Names the transcript lines that have no speaker yet, by voice where the audio allows it and
 * otherwise by a fixed label for the track. The Transcript overload goes through the microphone
 * and then the system track, loads the audio and hands the lines to the segment overload. That one
 * first teaches a clusterer the voices already named on the track, then assigns the unnamed lines
 * by start time. Existing labels are left alone, and audio that cannot be read leads to the fixed
 * label instead of an error.
 */
#include "app/services/speech/FileLineSpeakers.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <map>
#include <string>

#include "app/services/speech/DiarizationService.h"
#include "app/services/speech/LiveSpeakerClusterer.h"
#include "app/services/speech/StreamingTranscriber.h"
#include "platform/log/Log.h"

namespace parlora {

namespace {

std::string trackLabel(AudioSource source) { return source == AudioSource::microphone ? "You" : "Speaker"; }

bool unnamed(const TranscriptSegment& segment, AudioSource source) {
    return segment.source == source && !segment.speakerLabel;
}

// Sums in double so that long stretches lose little precision, and gives 0 for an empty span
// instead of dividing by zero. For {0.3, -0.4} it is sqrt((0.09 + 0.16) / 2), about 0.35.
float rootMeanSquare(std::span<const float> samples) {
    if (samples.empty()) return 0;
    double sum = 0;
    for (const float s : samples) sum += double(s) * double(s);
    return float(std::sqrt(sum / double(samples.size())));
}

} // namespace

std::vector<TranscriptSegment> FileLineSpeakers::name(std::vector<TranscriptSegment> segments, AudioSource source,
                                                      std::span<const float> samples, const Embed& embed,
                                                      std::stop_token stop) {
    const std::string label = trackLabel(source);
    const auto rate = double(StreamingTranscriber::sampleRate);
    const auto total = std::int64_t(samples.size());
    // The voice of about a live chunk's length around the line: a short line alone says little of it.
    // None where it is quiet, cannot be embedded, or the work is to stop.
    const auto voiceAround = [&](const TranscriptSegment& line) -> std::optional<std::vector<float>> {
        // Asked anew for each line. A stop does not throw: the lines still to come simply take the
        // track's label, so the transcript comes back complete.
        if (stop.stop_requested() || !embed || total == 0) return std::nullopt;
        const double middle = (line.startTime + line.endTime) / 2;
        // Half the longer of the line and a chunk. If a chunk were 10 s, a line from 20 s to 22 s
        // would be heard from 16 s to 26 s.
        const double half = std::max(line.endTime - line.startTime, double(StreamingTranscriber::chunkSamples) / rate) / 2;
        const std::int64_t from = std::clamp<std::int64_t>(std::int64_t(std::floor((middle - half) * rate)), 0, total);
        // The lower bound is `from`, so the length is never negative; a line past the end of the
        // audio gives an empty span.
        const std::int64_t to = std::clamp<std::int64_t>(std::int64_t(std::ceil((middle + half) * rate)), from, total);
        const std::span<const float> heard = samples.subspan(std::size_t(from), std::size_t(to - from));
        // Written as a negated comparison so that a level that is not a number counts as quiet
        // too.
        if (!(rootMeanSquare(heard) > StreamingTranscriber::embeddingLevel)) return std::nullopt;
        return embed(std::vector<float>(heard.begin(), heard.end()));
    };

    // Pointers into `segments`, which must not grow or shrink while they are in use. Sorting them
    // later leaves the order of the transcript itself unchanged.
    std::vector<TranscriptSegment*> unnamedLines;
    std::map<std::string, const TranscriptSegment*> longestOf; // each speaker named on the track: its longest line
    for (TranscriptSegment& segment : segments) {
        if (segment.source != source) continue;
        if (!segment.speakerLabel) {
            unnamedLines.push_back(&segment);
            continue;
        }
        // Such a line keeps its label but is not taught to the clusterer as a speaker's voice.
        if (*segment.speakerLabel == "Audio") continue;
        // A reference to the map's entry, null for a new name, so the assignment below updates the
        // map. Of equally long lines the first one stays.
        const TranscriptSegment*& longest = longestOf[*segment.speakerLabel];
        if (!longest || segment.endTime - segment.startTime > longest->endTime - longest->startTime) longest = &segment;
    }
    // Leaves before any embedding is computed, which is the costly part.
    if (unnamedLines.empty()) return segments;

    LiveSpeakerClusterer clusterer;
    clusterer.reset(source == AudioSource::microphone ? std::optional<std::string>("You") : std::nullopt);
    // The speakers named on the track already: a line in one's voice joins it instead of taking a
    // letter that names someone else there.
    for (const auto& [name, line] : longestOf)
        if (const std::optional<std::vector<float>> voice = voiceAround(*line)) clusterer.addKnownSpeaker(name, *voice);
    // In the order they were spoken, as the live chunks come: the first new voice takes the first name.
    std::stable_sort(unnamedLines.begin(), unnamedLines.end(),
                     [](const TranscriptSegment* a, const TranscriptSegment* b) { return a->startTime < b->startTime; });
    for (TranscriptSegment* line : unnamedLines) {
        const std::optional<std::vector<float>> voice = voiceAround(*line);
        // A line without a usable voice takes the track's label and does not touch the clusterer,
        // so it cannot affect the names of later lines.
        line->speakerLabel = voice ? clusterer.assignEmbedding(*voice) : label;
    }
    return segments;
}

Transcript FileLineSpeakers::name(Transcript transcript, const std::optional<std::filesystem::path>& micURL,
                                  const std::optional<std::filesystem::path>& systemURL, DiarizationService& diarization,
                                  std::stop_token stop) {
    const Embed embed = [&diarization](const std::vector<float>& samples) { return diarization.extractEmbedding(samples); };
    for (const auto& [source, url] : {std::pair{AudioSource::microphone, micURL}, std::pair{AudioSource::system, systemURL}}) {
        // Counted first so that a track with nothing to name does not have its audio loaded.
        const auto count = std::count_if(transcript.segments.begin(), transcript.segments.end(),
                                         [source](const TranscriptSegment& segment) { return unnamed(segment, source); });
        if (count == 0) continue;
        // Says which lines took their speaker so, beside what the analysis found.
        platform::Log::parlora(std::to_string(count) + " " + std::string(toString(source))
                               + " lines without a speaker: named as live lines are");
        // Stays empty without a file or after a failed read. No voice is then found for any line,
        // and all unnamed ones become "You" or "Speaker".
        std::vector<float> samples;
        if (url) {
            try {
                samples = DiarizationService::loadSamples(*url);
            } catch (const std::exception& error) {
                platform::Log::parlora("Lines of " + url->string() + " take the track's speaker, its audio cannot be read: "
                                           + error.what(),
                                       platform::LogLevel::warning);
            }
        }
        transcript.segments = name(std::move(transcript.segments), source, samples, embed, stop);
    }
    return transcript;
}

} // namespace parlora
