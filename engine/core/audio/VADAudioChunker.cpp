/*
 * Splits long audio into chunks and later moves the chunks' transcriptions back onto the time line
 * of the whole audio. chunkAll takes its ranges from seekClips and asks the detector for frame
 * flags and the longest silence to place each cut. The offset kept in each chunk is what
 * shiftChunkResults passes to shiftSegments, so results must be in the same order as the chunks.
 * Seconds and samples convert at a fixed 16000 per second here, whatever rate the detector was
 * built with.
 */
#include "engine/core/audio/VADAudioChunker.h"
#include "platform/foundation/ExceptionText.h"

#include "engine/core/audio/EnergyVAD.h"
#include "engine/core/WhisperError.h"
#include "engine/support/Logging.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace auralex {

namespace {

std::string secondsText(int64_t sample)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", double(float(sample) / 16000.0f));
    return text;
}

} // namespace

std::vector<std::pair<int64_t, int64_t>> seekClips(int64_t totalSampleCount, const DecodingOptions& options)
{
    std::vector<int64_t> points;
    for (float seconds : options.clipTimestamps) points.push_back(std::llround(seconds * 16000.0f));
    if (points.empty()) points.push_back(0);
    // An unpaired last timestamp is a start, and this gives it an end: timestamps 1, 2.5 and 4
    // with 80000 samples in total give (16000, 40000) and (64000, 80000).
    if (points.size() % 2 == 1) points.push_back(totalSampleCount);
    std::vector<std::pair<int64_t, int64_t>> clips;
    for (std::size_t i = 0; i + 1 < points.size(); i += 2) clips.emplace_back(points[i], points[i + 1]);
    return clips;
}

// A null detector is replaced here, so vad_ is never null and chunkAll and vad() can dereference
// it untested.
VADAudioChunker::VADAudioChunker(int64_t windowPadding, std::shared_ptr<const VoiceActivityDetector> vad)
    : windowPadding_(windowPadding), vad_(vad ? std::move(vad) : std::make_shared<EnergyVAD>())
{
}

std::vector<AudioChunk> VADAudioChunker::chunkAll(const std::vector<float>& audioSamples, int64_t maxChunkLength,
                                                  const std::optional<DecodingOptions>& decodingOptions)
{
    const auto total = int64_t(audioSamples.size());
    // Audio that fits in one chunk is returned whole at offset 0, before the clips are looked at,
    // so clip timestamps have no effect on it.
    if (total <= maxChunkLength) return {AudioChunk{0, audioSamples}};

    const auto outside = [] { return WhisperError(WhisperError::Kind::audioProcessingFailed, "startIndex is outside the buffer size"); };
    std::vector<AudioChunk> chunks;
    for (auto [clipStart, clipEnd] : seekClips(total, decodingOptions.value_or(DecodingOptions{}))) {
        // A clip that ends before it starts holds nothing; any other must start within the audio.
        if (clipStart < clipEnd && (clipStart < 0 || clipStart >= total)) throw outside();
        clipEnd = std::min(clipEnd, total);
        int64_t start = clipStart;
        while (start < clipEnd) {
            if (start < 0 || start >= total) throw outside();
            int64_t end = clipEnd;
            // Only a remainder longer than maxChunkLength is cut; a shorter or equal one keeps end
            // at clipEnd and becomes the clip's last chunk.
            if (start + maxChunkLength < clipEnd) {
                const int64_t limit = std::min(start + maxChunkLength, total);
                // Searching only the second half keeps a cut from leaving a chunk much shorter
                // than half of maxChunkLength.
                const int64_t searchStart = start + (limit - start) / 2;
                const std::vector<float> searched(audioSamples.begin() + searchStart, audioSamples.begin() + limit);
                if (const auto silence = vad_->findLongestSilence(vad_->voiceActivity(searched))) {
                    const auto [s, e] = *silence;
                    // The silence is given in frames counted from searchStart, so its middle frame
                    // is scaled to samples and added to it. With searchStart 240000, frames 20 to
                    // 31 and 1600 samples per frame, the middle is 20 + 5 = 25 and the cut falls
                    // at 280000. The middle is below e, so the cut stays before limit.
                    end = searchStart + (s + (e - s) / 2) * vad_->frameLengthSamples();
                } else {
                    end = limit;
                }
            }
            // A cut that does not move past start would repeat the same pass forever, so it ends
            // the clip.
            if (end <= start) break;
            vantor::Logging::debug({"Found chunk from " + secondsText(start) + " to " + secondsText(end)});
            chunks.push_back(AudioChunk{start, std::vector<float>(audioSamples.begin() + start, audioSamples.begin() + end)});
            start = end;
        }
    }
    return chunks;
}

void shiftSegments(std::vector<TranscriptionSegment>& segments, int64_t offsetSamples)
{
    // Seek counts samples while the times are in seconds, so one offset is applied in two units:
    // 280000 samples move seek by 280000 and the times by 17.5.
    const float offsetSeconds = float(offsetSamples) / 16000.0f;
    for (auto& segment : segments) {
        segment.seek += offsetSamples;
        segment.start += offsetSeconds;
        segment.end += offsetSeconds;
        if (segment.words) {
            for (auto& word : *segment.words) {
                word.start += offsetSeconds;
                word.end += offsetSeconds;
            }
        }
    }
}

std::vector<std::shared_ptr<TranscriptionResult>> shiftChunkResults(const std::vector<ChunkTranscription>& chunkResults,
                                                                    const std::vector<AudioChunk>& chunks)
{
    std::vector<std::shared_ptr<TranscriptionResult>> shifted;
    // Result i belongs to chunk i, so a failed chunk must keep its slot as an exception_ptr;
    // dropping it earlier would give later results the wrong offset. Entries without a partner in
    // the other list are ignored.
    for (std::size_t i = 0; i < chunkResults.size() && i < chunks.size(); ++i) {
        if (const auto* error = std::get_if<std::exception_ptr>(&chunkResults[i])) {
            vantor::Logging::debug({"Error transcribing chunk " + std::to_string(i) + ": " + platform::exceptionText(*error)});
            continue;
        }
        const int64_t offsetSamples = chunks[i].seekOffsetIndex;
        for (const auto& result : std::get<0>(chunkResults[i])) {
            // The segments are shifted in a local value and reach the result through setSegments.
            // The shift adds to the times already there, so a second run over the same results
            // would move them twice.
            auto segments = result->segments();
            shiftSegments(segments, offsetSamples);
            result->setSeekTime(float(offsetSamples) / 16000.0f);
            result->setSegments(std::move(segments));
            shifted.push_back(result);
        }
    }
    return shifted;
}

} // namespace auralex
