#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "toolkit/diarization/streaming/lseend/LSEENDFeatureExtractor.h"
#include "toolkit/diarization/streaming/lseend/LSEENDInferenceHelper.h"
#include "toolkit/diarization/streaming/lseend/LSEENDMatrix.h"
#include "toolkit/diarization/streaming/lseend/LSEENDResults.h"

namespace sonexa {

// Turns a stream of samples into LS-EEND logits and probabilities frame by frame over a shared
// engine. Each push returns the frames it committed and a preview of the frames the model has seen
// but holds back for its look-ahead delay (decoded on a copy of the state); the flush pads and
// drains the stream. Reported matrices drop the first and last model output (real speakers only).
// Errors: LSEENDError (unsupportedAudio) and the engine's and extractor's errors unchanged.
// Thread rule: one caller at a time (its owner serialises); model steps take the engine's lock.
class LSEENDStreamingSession {
public:
    // Throws LSEENDError (unsupportedAudio) when the rate is not the engine's.
    LSEENDStreamingSession(std::shared_ptr<LSEENDInferenceHelper> engine, std::int64_t inputSampleRate,
                           std::shared_ptr<AudioMelSpectrogram> melSpectrogram = nullptr);

    std::optional<LSEENDStreamingUpdate> pushAudio(std::span<const float> samples);
    std::optional<LSEENDStreamingUpdate> finalize();
    LSEENDInferenceResult result() const;
    // Zero samples that make the stream expectedFrames model frames long.
    std::int64_t finalizationPadding(std::int64_t expectedFrames) const;

    // Columns 1 ... C-2 of every row; fewer than 3 columns crop to 0 x 0.
    static LSEENDMatrix cropToRealOutputs(const LSEENDMatrix& matrix);

    bool isFinalized() const { return finalized_; }
    std::int64_t totalInputSamples() const { return totalInputSamples_; }
    std::int64_t totalFeatureFrames() const { return totalFeatureFrames_; }
    std::int64_t emittedFrames() const { return emittedFrames_; }

private:
    LSEENDMatrix ingestFeatures(const LSEENDMatrix& features);
    LSEENDMatrix decodePending(LSEENDModelState state, std::int64_t count) const;
    std::optional<LSEENDStreamingUpdate> makeUpdate(const LSEENDMatrix& logits, bool withPreview);
    LSEENDMatrix rowsOf(std::vector<float> values) const;

    std::shared_ptr<LSEENDInferenceHelper> engine_;
    std::int64_t inputSampleRate_;
    std::unique_ptr<LSEENDStreamingFeatureExtractor> featureExtractor_;
    LSEENDModelState state_;
    std::vector<float> zeroFrame_;
    std::vector<LSEENDMatrix> fullLogitChunks_;
    bool finalized_ = false;
    std::int64_t totalInputSamples_ = 0;
    std::int64_t totalFeatureFrames_ = 0;
    std::int64_t emittedFrames_ = 0;
};

} // namespace sonexa
