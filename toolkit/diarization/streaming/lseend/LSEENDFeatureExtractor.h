#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "toolkit/diarization/streaming/lseend/LSEENDMatrix.h"
#include "toolkit/diarization/streaming/lseend/LSEENDModelMetadata.h"
#include "toolkit/shared/audio/AudioMelSpectrogram.h"

namespace sonexa {

// How audio becomes model input rows: log-mel frames (periodic Hann window, base-10 logarithm with a
// floor of 1e-10), each normalised by the running mean of all frames up to it, spliced with
// contextRecp neighbours on each side and subsampled. Thread rule: a plain value.
struct LSEENDFeatureConfig {
    std::int64_t sampleRate = 0;
    std::int64_t winLength = 0;
    std::int64_t hopLength = 0;
    std::int64_t nFFT = 0;
    std::int64_t nMels = 0;
    std::int64_t contextRecp = 0;
    std::int64_t subsampling = 0;
    std::int64_t inputDim = 0;

    explicit LSEENDFeatureConfig(const LSEENDModelMetadata& metadata);
    std::int64_t samplesPerModelFrame() const { return hopLength * subsampling; }
    // The mel front end with these settings.
    std::shared_ptr<AudioMelSpectrogram> makeMelSpectrogram() const;
    bool operator==(const LSEENDFeatureConfig&) const = default;
};

// All rows of a recording at once. Thread rule: the front end's buffers are overwritten by every
// extraction, so one extraction at a time per front end.
class LSEENDOfflineFeatureExtractor {
public:
    explicit LSEENDOfflineFeatureExtractor(const LSEENDModelMetadata& metadata,
                                           std::shared_ptr<AudioMelSpectrogram> spectrogram = nullptr);
    // Rows of inputDim values; the samples after the last whole model frame are ignored.
    LSEENDMatrix extract(std::span<const float> samples) const;
    const LSEENDFeatureConfig& config() const { return config_; }

private:
    LSEENDFeatureConfig config_;
    std::shared_ptr<AudioMelSpectrogram> spectrogram_;
};

// Rows of a stream fed in pieces of any size: every push returns the rows whose context became
// complete; the flush returns the rest. Memory stays bounded: fewer than nFFT samples and at most
// 2 x contextRecp frames are kept. Thread rule: one owner; shares the front end's rule above.
class LSEENDStreamingFeatureExtractor {
public:
    explicit LSEENDStreamingFeatureExtractor(const LSEENDModelMetadata& metadata,
                                             std::shared_ptr<AudioMelSpectrogram> spectrogram = nullptr);

    // Throws LSEENDError (unsupportedAudio) when the buffer bookkeeping breaks (never in normal use).
    LSEENDMatrix pushAudio(std::span<const float> samples);
    LSEENDMatrix flush();

    const LSEENDFeatureConfig& config() const { return config_; }
    std::int64_t totalSamples() const { return totalSamples_; }
    std::int64_t nextModelFrame() const { return nextModelFrame_; }
    std::size_t bufferedSamples() const { return audioBuffer_.size(); }
    std::int64_t bufferedFrames() const { return baseFeatureRows_; }

private:
    void computeFrames(std::int64_t until, bool flushMode, std::int64_t limit);
    void appendRow(std::vector<float>& out, std::int64_t centre, std::int64_t lastUsable) const;
    void trimFeatures();

    LSEENDFeatureConfig config_;
    std::shared_ptr<AudioMelSpectrogram> spectrogram_;
    std::vector<float> audioBuffer_;
    std::int64_t audioStartSample_ = 0;
    std::int64_t totalSamples_ = 0;
    std::int64_t nextSTFTFrame_ = 0;
    std::int64_t nextModelFrame_ = 0;
    std::int64_t baseFeatureStart_ = 0;
    std::vector<float> baseFeatureBuffer_;
    std::int64_t baseFeatureRows_ = 0;
    std::vector<double> cumulativeFeatureSum_;
};

} // namespace sonexa
