#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "toolkit/shared/audio/AudioMelSpectrogram.h"
#include "toolkit/shared/ml/SortformerConfig.h"

namespace sonexa {

// The audio-to-chunk stage of a streaming Sortformer diarizer: 16 kHz samples become log-mel frames
// in a feature buffer, and chunks (own frames with left and right context) are cut from it. Features
// are computed in batches once enough audio is buffered; the buffer keeps only the left context, the
// unconsumed frames and the look-ahead.
// Thread rule: one caller at a time (the diarizer's lock).
class SortformerFeatureStage {
public:
    struct Chunk {
        std::vector<float> features; // frame-major, melFeatures values per frame
        std::int64_t frameCount = 0;
    };

    explicit SortformerFeatureStage(const SortformerConfig& config);

    void appendAudio(std::span<const float> samples);
    void appendZeros(std::int64_t count);
    // Extends the feature buffer towards targetFrames mel frames when enough audio is buffered.
    void extractFeatures(std::int64_t targetFrames);
    // The next chunk whose own frames and whole right context are buffered.
    std::optional<Chunk> nextChunkFeatures();
    // Mel frames the buffered audio would give.
    std::int64_t framesAvailableFromAudio() const;
    // Zero samples to append so that targetFrames model frames (counted from the stream's start) can
    // be confirmed. Throws SortformerError (invalidState) when a step overflows 64 bits.
    std::int64_t finalizationPadding(std::int64_t targetFrames, std::int64_t numFramesProcessed) const;
    // Streaming target: the next chunk's own frames with its right context.
    std::int64_t nextChunkTarget() const;

    // Empties both buffers (their room kept) and returns to the stream's start.
    void clear();
    // Reserves the feature buffer's working size.
    void reserve();

    const std::vector<float>& audioBuffer() const { return audioBuffer_; }
    const std::vector<float>& featureBuffer() const { return featureBuffer_; }
    std::int64_t featureFrames() const { return std::int64_t(featureBuffer_.size()) / config_.melFeatures; }
    float lastAudioSample() const { return lastAudioSample_; }
    std::int64_t startFeat() const { return startFeat_; }

    // The front end's settings: 16 kHz, 128 bins, FFT 512, hop 160, window 400, additive floor 2^-24,
    // symmetric window, pre-emphasis 0.97.
    static std::unique_ptr<AudioMelSpectrogram> makeMelSpectrogram();

private:
    SortformerConfig config_;
    std::unique_ptr<AudioMelSpectrogram> melSpectrogram_;
    std::vector<float> audioBuffer_;
    float lastAudioSample_ = 0;
    std::vector<float> featureBuffer_;
    std::int64_t startFeat_ = 0;
};

// Chunks the mel frames of a whole recording at once. Thread rule: one caller.
struct SortformerFeatureLoader {
    struct Chunk {
        std::vector<float> features;
        std::int64_t frameCount = 0;
        std::int64_t leftContext = 0;  // mel frames of left context used
        std::int64_t rightContext = 0; // mel frames of right context
    };

    std::int64_t numChunks = 0;
    std::int64_t lc = 0;
    std::int64_t rc = 0;
    std::int64_t chunkLen = 0;
    std::int64_t melFeatures = 0;
    std::vector<float> featSeq;
    std::int64_t featLength = 0;
    std::int64_t featSeqLength = 0;
    std::int64_t startFeat = 0;
    std::int64_t endFeat = 0;

    SortformerFeatureLoader(const SortformerConfig& config, std::span<const float> audio);
    // The next chunk with its contexts; nothing once a chunk with its right context no longer fits.
    std::optional<Chunk> next();
};

} // namespace sonexa
