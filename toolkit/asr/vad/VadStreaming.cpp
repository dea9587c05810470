// The streaming detector: speech-start and speech-end events one chunk at a time, with the
// segmentation's thresholds, minimum silence and padding, without look-ahead or splitting.

#include <cmath>

#include "toolkit/asr/vad/VadManager.h"

namespace sonexa {

namespace {

// round(t x 10^r) / 10^r with halves away from zero; a resolution too fine to scale keeps t.
double rounded(double seconds, int resolution) {
    const double scale = std::pow(10.0, resolution);
    const double result = std::round(seconds * scale) / scale;
    return std::isfinite(result) ? result : seconds;
}

} // namespace

VadStreamResult VadManager::processStreamingChunk(std::span<const float> chunk, const VadStreamState& state,
                                                  const VadSegmentationConfig& config, bool returnSeconds,
                                                  int timeResolution) {
    VadResult result = processChunk(chunk, state.modelState);
    return advanceStreamState(state, std::move(result.outputState), static_cast<std::int64_t>(chunk.size()),
                              result.probability, config, returnSeconds, timeResolution);
}

VadStreamResult VadManager::advanceStreamState(const VadStreamState& state, VadState newModelState,
                                               std::int64_t chunkSamples, float probability,
                                               const VadSegmentationConfig& config, bool returnSeconds,
                                               int timeResolution) const {
    const VadThresholds thresholds = config.thresholds(config_.defaultThreshold);
    const std::int64_t padding = vadDurationSamples(config.speechPadding);
    const std::int64_t minSilence = vadDurationSamples(config.minSilenceDuration);
    const std::int64_t length = std::max<std::int64_t>(chunkSamples, 0);
    const std::int64_t end = state.processedSamples + length;

    VadStreamResult result;
    result.state = state;
    result.probability = probability;
    VadStreamState& next = result.state;
    if (probability >= thresholds.speech) {
        if (!next.triggered) {
            next.triggered = true;
            // The chunk's first sample, moved back by the padding.
            result.event = VadStreamEvent{VadStreamEvent::Kind::speechStart,
                                          std::max<std::int64_t>(end - padding - length, 0), std::nullopt};
        }
        next.tempEndSample.reset();
        next.tempEndChunkSamples = 0;
    } else if (probability < thresholds.silence && next.triggered) {
        if (!next.tempEndSample) {
            next.tempEndSample = end;
            next.tempEndChunkSamples = length;
        }
        if (end - *next.tempEndSample >= minSilence) {
            // The start of the chunk that set the tentative end, moved on by the padding. That
            // chunk's own length is used: with the length of the chunk at hand, one long chunk
            // could put the end before the start of the speech.
            const std::int64_t silentChunk = next.tempEndChunkSamples > 0 ? next.tempEndChunkSamples : length;
            result.event = VadStreamEvent{VadStreamEvent::Kind::speechEnd,
                                          std::max<std::int64_t>(*next.tempEndSample + padding - silentChunk, 0),
                                          std::nullopt};
            next.triggered = false;
            next.tempEndSample.reset();
            next.tempEndChunkSamples = 0;
        }
    }
    next.modelState = std::move(newModelState);
    next.processedSamples = end;
    if (result.event && returnSeconds)
        result.event->time = rounded(double(result.event->sampleIndex) / sampleRate, timeResolution);
    return result;
}

} // namespace sonexa
