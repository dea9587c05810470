#pragma once

#include "engine/core/TranscriptionResult.h"
#include "engine/core/audio/AudioChunking.h"
#include "engine/core/audio/VoiceActivityDetector.h"

#include <exception>
#include <memory>
#include <variant>
#include <vector>

namespace auralex {

// Cuts audio longer than one window at the middle of the longest silence in the second half of each
// candidate window, clip by clip.
// Thread rule: immutable; chunkAll may run on several threads at once.
class VADAudioChunker : public AudioChunking {
public:
    // Without a detector, an EnergyVAD with the engine's defaults.
    explicit VADAudioChunker(int64_t windowPadding = 16000, std::shared_ptr<const VoiceActivityDetector> vad = nullptr);

    int64_t windowPadding() const { return windowPadding_; }
    const VoiceActivityDetector& vad() const { return *vad_; }

    // Every sample of every clip ends up in exactly one chunk, the clip's tail included (however
    // short). Clip ends past the audio are clamped to it. Throws
    // WhisperError audioProcessingFailed("startIndex is outside the buffer size") for a clip start
    // outside the samples.
    std::vector<AudioChunk> chunkAll(const std::vector<float>& audioSamples, int64_t maxChunkLength,
                                     const std::optional<DecodingOptions>& decodingOptions) override;

private:
    int64_t windowPadding_;
    std::shared_ptr<const VoiceActivityDetector> vad_;
};

// One chunk's transcription: its results, or the error that ended it.
using ChunkTranscription = std::variant<std::vector<std::shared_ptr<TranscriptionResult>>, std::exception_ptr>;

// Moves each chunk's results onto the whole audio's time line (segments' seek by the chunk's sample
// offset, times by its offset in seconds, seekTime set to it) and returns them in chunk order;
// failed chunks are logged at debug level and left out. The result objects are changed in place.
std::vector<std::shared_ptr<TranscriptionResult>> shiftChunkResults(const std::vector<ChunkTranscription>& chunkResults,
                                                                    const std::vector<AudioChunk>& chunks);

// Moves segments by a sample offset: seek by the samples, times (and word times) by the samples / 16000.
void shiftSegments(std::vector<TranscriptionSegment>& segments, int64_t offsetSamples);

// The clips of the options as sample ranges: each clip timestamp x 16000, rounded; none means
// [0, total); an odd count ends at total.
std::vector<std::pair<int64_t, int64_t>> seekClips(int64_t totalSampleCount, const DecodingOptions& options);

} // namespace auralex
