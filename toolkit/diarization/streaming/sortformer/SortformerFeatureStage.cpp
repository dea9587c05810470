/*
 * Turns raw samples into log-mel frames and cuts them into overlapping chunks, either as a stream
 * or from a whole recording. In the stream, samples are appended, extractFeatures moves them into
 * the frame buffer once enough have gathered, and nextChunkFeatures cuts chunks and discards
 * frames no longer needed as left context. startFeat_ links these steps: it indexes the next
 * chunk's first own frame within the current buffer, so it moves back whenever frames are dropped.
 * At the end of a stream, finalizationPadding tells how many zeros to append before the last
 * extraction. The loader does the same cutting over frames computed once.
 */
#include "toolkit/diarization/streaming/sortformer/SortformerFeatureStage.h"

#include <algorithm>
#include <string>

#include "toolkit/diarization/streaming/sortformer/SortformerError.h"

namespace sonexa {

namespace {

// Used both to build the front end and in the frame arithmetic below, so the two cannot drift
// apart.
constexpr std::int64_t fftSize = 512;

std::int64_t add(std::int64_t a, std::int64_t b, const std::string& text) {
    std::int64_t out = 0;
    if (__builtin_add_overflow(a, b, &out)) throw SortformerError::invalidState(text);
    return out;
}

std::int64_t multiply(std::int64_t a, std::int64_t b, const std::string& text) {
    std::int64_t out = 0;
    if (__builtin_mul_overflow(a, b, &out)) throw SortformerError::invalidState(text);
    return out;
}

} // namespace

// The stage and the loader both build their front end here, which keeps streamed and
// whole-recording features on the same settings.
std::unique_ptr<AudioMelSpectrogram> SortformerFeatureStage::makeMelSpectrogram() {
    return std::make_unique<AudioMelSpectrogram>(16000, 128, int(fftSize), 160, 400, 0,
                                                 AudioMelSpectrogram::LogFloorMode::additive, false, 0.97f,
                                                 5.9604645e-8f);
}

SortformerFeatureStage::SortformerFeatureStage(const SortformerConfig& config)
    : config_(config), melSpectrogram_(makeMelSpectrogram()) {}

void SortformerFeatureStage::appendAudio(std::span<const float> samples) {
    audioBuffer_.insert(audioBuffer_.end(), samples.begin(), samples.end());
}

void SortformerFeatureStage::appendZeros(std::int64_t count) {
    if (count > 0) audioBuffer_.insert(audioBuffer_.end(), std::size_t(count), 0.0f);
}

// The result is a frame index in the current buffer. With subsampling 8, chunkLen 6, right context
// 7 and startFeat_ 8 it is 8 + 48 + 56 = 112.
std::int64_t SortformerFeatureStage::nextChunkTarget() const {
    return startFeat_ + config_.subsamplingFactor * config_.chunkLen +
           config_.subsamplingFactor * config_.chunkRightContext;
}

void SortformerFeatureStage::extractFeatures(std::int64_t targetFrames) {
    const auto buffered = std::int64_t(audioBuffer_.size());
    if (buffered == 0 || buffered < config_.melWindow) return;
    const std::int64_t missing = targetFrames - featureFrames();
    if (missing < 1) return;
    // The first frame costs a whole window and later ones a hop each. With window 400 and hop 160,
    // 104 missing frames need 400 + 103 * 160 = 16880 samples on an empty buffer, but 104 * 160 =
    // 16640 on a filled one, where leftover samples already overlap.
    const std::int64_t required = featureBuffer_.empty() ? config_.melWindow + (missing - 1) * config_.melStride
                                                         : missing * config_.melStride;
    if (buffered < required) return;

    // All buffered audio is converted, so the result may go beyond targetFrames. The last consumed
    // sample is passed along to continue the signal across batches.
    const auto mel = melSpectrogram_->computeFlatFrames(audioBuffer_, lastAudioSample_,
                                                        AudioMelSpectrogram::PaddingMode::center);
    const std::int64_t frames = mel.frames;
    if (frames < 1) return;
    featureBuffer_.insert(featureBuffer_.end(), mel.values.begin(),
                          mel.values.begin() + frames * config_.melFeatures);
    // The samples whose windows are complete; fewer than one hop stays for the next extraction.
    const std::int64_t consumed = (frames - 1) * config_.melStride + config_.melWindow - fftSize;
    // For 107 frames at window 400 and hop 160, consumed is 106 * 160 + 400 - 512 = 16848, leaving
    // 32 of 16880 samples. If it exceeds what is buffered, everything goes, since the erase below
    // would run past the end.
    if (buffered < consumed) {
        lastAudioSample_ = 0;
        audioBuffer_.clear();
        return;
    }
    if (consumed > 0) {
        // Must be read before the erase, which removes this sample.
        lastAudioSample_ = audioBuffer_[std::size_t(consumed - 1)];
        audioBuffer_.erase(audioBuffer_.begin(), audioBuffer_.begin() + consumed);
    }
}

// With subsampling 8, chunkLen 6, left context 1 and right context 7, the first chunk has no left
// context and spans frames 0 to 104. Then startFeat_ becomes 48, 40 frames are dropped and it is
// rebased to 8. The next chunk spans 0 to 112 of the shortened buffer.
std::optional<SortformerFeatureStage::Chunk> SortformerFeatureStage::nextChunkFeatures() {
    const std::int64_t sub = config_.subsamplingFactor;
    const std::int64_t m = config_.melFeatures;
    const std::int64_t available = featureFrames();
    const std::int64_t end = std::min(available, startFeat_ + sub * config_.chunkLen);
    if (startFeat_ >= end) return std::nullopt;
    const std::int64_t endWithContext = end + sub * config_.chunkRightContext;
    // An own part cut short by `available` gets past this check only when the right context is
    // zero; otherwise the chunk waits for more frames.
    if (available < endWithContext) return std::nullopt;
    const std::int64_t leftUsed = std::min(startFeat_, sub * config_.chunkLeftContext);
    const std::int64_t begin = startFeat_ - leftUsed;
    Chunk chunk;
    chunk.features.assign(featureBuffer_.begin() + begin * m, featureBuffer_.begin() + endWithContext * m);
    chunk.frameCount = endWithContext - begin;
    startFeat_ = end;
    // Keeps exactly the left context of the next chunk. Early in the stream this is zero or
    // negative and nothing is dropped.
    const std::int64_t drop = end - sub * config_.chunkLeftContext;
    if (drop >= 1) {
        featureBuffer_.erase(featureBuffer_.begin(), featureBuffer_.begin() + drop * m);
        startFeat_ -= drop;
    }
    return chunk;
}

std::int64_t SortformerFeatureStage::framesAvailableFromAudio() const {
    const auto buffered = std::int64_t(audioBuffer_.size());
    if (buffered < config_.melWindow) return 0;
    // Centre padding lets even one window give several frames: 400 samples at hop 160 give (400 +
    // 512 - 400) / 160 + 1 = 4.
    return (buffered + fftSize - config_.melWindow) / config_.melStride + 1;
}

std::int64_t SortformerFeatureStage::finalizationPadding(std::int64_t targetFrames,
                                                         std::int64_t numFramesProcessed) const {
    const std::int64_t sub = config_.subsamplingFactor;
    // A target already reached leaves no own frames to add, but the right context is still
    // required below.
    const std::int64_t remaining = std::max<std::int64_t>(0, targetFrames - numFramesProcessed);
    const std::int64_t remainingFrames = multiply(
        remaining, sub, "Finalization remaining-frame expansion overflowed for " + std::to_string(remaining) + " frames.");
    const std::int64_t rightFrames =
        multiply(sub, config_.chunkRightContext,
                 "Finalization right-context expansion overflowed for " + std::to_string(config_.chunkRightContext) +
                     " frames.");
    std::int64_t featureEnd = add(startFeat_, remainingFrames,
                                  "Finalization target feature frame calculation overflowed at startFeat=" +
                                      std::to_string(startFeat_) + ".");
    featureEnd = add(featureEnd, rightFrames,
                     "Finalization target feature frame calculation overflowed after adding right context.");
    // With subsampling 8, 10 model frames left, right context 7 and startFeat_ 8, the end is 8 +
    // 80 + 56 = 144. With 64 frames buffered, 80 are missing; at hop 160 that is 12800 samples, so
    // 32 already buffered leave 12768 zeros to append.
    const std::int64_t missing = featureEnd - featureFrames();
    if (missing <= 0 || framesAvailableFromAudio() >= missing) return 0;
    std::int64_t samples = 0;
    if (!featureBuffer_.empty()) {
        // Follows the requirement in extractFeatures, with one window as the minimum because
        // extraction refuses less.
        samples = std::max(config_.melWindow,
                           multiply(missing, config_.melStride,
                                    "Finalization sample requirement overflowed for " + std::to_string(missing) +
                                        " buffered frames."));
    } else {
        samples = add(multiply(missing - 1, config_.melStride,
                               "Finalization sample requirement overflowed for " + std::to_string(missing) +
                                   " feature frames."),
                      config_.melWindow, "Finalization sample requirement overflowed after adding melWindow.");
    }
    return std::max<std::int64_t>(0, samples - std::int64_t(audioBuffer_.size()));
}

void SortformerFeatureStage::clear() {
    audioBuffer_.clear();
    featureBuffer_.clear();
    lastAudioSample_ = 0;
    startFeat_ = 0;
}

void SortformerFeatureStage::reserve() {
    // Room for both contexts and two chunks of own frames, to limit reallocation as batches are
    // appended.
    featureBuffer_.reserve(std::size_t((config_.chunkLen + config_.chunkLeftContext + config_.chunkRightContext +
                                        config_.chunkLen) *
                                       config_.subsamplingFactor * config_.melFeatures));
}

SortformerFeatureLoader::SortformerFeatureLoader(const SortformerConfig& config, std::span<const float> audio) {
    auto mel = SortformerFeatureStage::makeMelSpectrogram();
    auto result = mel->computeFlatFrames(audio, 0.0f, AudioMelSpectrogram::PaddingMode::center);
    lc = config.chunkLeftContext * config.subsamplingFactor;
    rc = config.chunkRightContext * config.subsamplingFactor;
    chunkLen = config.subsamplingFactor * config.chunkLen;
    melFeatures = config.melFeatures;
    featLength = result.frames;
    featSeqLength = result.paddedFrames;
    featSeq = std::move(result.values);
    // Counts chunks whose right context also fits: 500 frames with rc 56 and chunkLen 48 give 444
    // / 48 = 9.
    numChunks = std::max<std::int64_t>(0, (featLength - rc) / chunkLen);
}

// Unlike the stage, nothing is dropped here, so startFeat stays an absolute frame index into the
// recording.
std::optional<SortformerFeatureLoader::Chunk> SortformerFeatureLoader::next() {
    endFeat = std::min(featLength, startFeat + chunkLen);
    if (startFeat >= endFeat || featLength < endFeat + rc) return std::nullopt;
    const std::int64_t leftUsed = std::min(lc, startFeat);
    const std::int64_t begin = startFeat - leftUsed;
    Chunk chunk;
    // The second bound is the number of padded frames from `begin` on, so the copy stays within
    // featSeqLength.
    chunk.frameCount = std::max<std::int64_t>(0, std::min(endFeat + rc - begin, featSeqLength - startFeat + leftUsed));
    chunk.features.assign(featSeq.begin() + begin * melFeatures,
                          featSeq.begin() + (begin + chunk.frameCount) * melFeatures);
    chunk.leftContext = leftUsed;
    chunk.rightContext = rc;
    startFeat = endFeat;
    return chunk;
}

} // namespace sonexa
