/*
 * Turns audio samples into spliced, subsampled rows for the model, either for a whole recording or
 * piece by piece for a stream. In the stream path pushAudio and flush append to or read the audio
 * buffer, computeFrames turns it into normalised mel frames, appendRow splices these into rows and
 * trimFeatures drops frames that no later row needs. Audio and mel buffers each carry the global
 * index of their first element, which has to move with every erase. Both paths share normalise,
 * and flush uses the same frame count as the offline path.
 */
#include "toolkit/diarization/streaming/lseend/LSEENDFeatureExtractor.h"

#include <algorithm>
#include <string>

#include "toolkit/diarization/streaming/lseend/LSEENDError.h"

namespace sonexa {

namespace {

constexpr float log10OfE = 0.4342945f;

// Turns natural-log mel frames into base-10 values minus the running band means; `sums` carries
// the means across calls, `firstIndex` is the global index of the first frame.
void normalise(float* frames, std::int64_t count, std::int64_t mels, std::vector<double>& sums, std::int64_t firstIndex) {
    for (std::int64_t f = 0; f < count; ++f) {
        // The count includes the current frame, so the first frame always becomes zeros. Scaled
        // values 2 and 4 in one band give 2 - 2 = 0 and then 4 - 3 = 1.
        const double seen = double(firstIndex + f + 1);
        for (std::int64_t j = 0; j < mels; ++j) {
            float& x = frames[f * mels + j];
            const float v = log10OfE * x;
            sums[std::size_t(j)] += double(v);
            x = v - float(sums[std::size_t(j)] / seen);
        }
    }
}

// Rounds up for a positive b, so 9 frames at a subsampling of 5 give 2 rows; zero or negative
// counts give 0.
std::int64_t ceilDivide(std::int64_t a, std::int64_t b) { return a <= 0 ? 0 : (a + b - 1) / b; }

} // namespace

LSEENDFeatureConfig::LSEENDFeatureConfig(const LSEENDModelMetadata& m)
    : sampleRate(m.resolvedSampleRate()), winLength(m.resolvedWinLength()), hopLength(m.resolvedHopLength()),
      nFFT(m.resolvedNFFT()), nMels(m.resolvedNMels()), contextRecp(m.resolvedContextRecp()),
      subsampling(m.resolvedSubsampling()), inputDim(m.inputDim) {}

// The floor of 1e-10 keeps the logarithm of silence finite: about -23.03 as a natural log, which
// normalise scales to -10.
std::shared_ptr<AudioMelSpectrogram> LSEENDFeatureConfig::makeMelSpectrogram() const {
    return std::make_shared<AudioMelSpectrogram>(int(sampleRate), int(nMels), int(nFFT), int(hopLength), int(winLength), 1,
                                                 AudioMelSpectrogram::LogFloorMode::clamped, true, 0.0f, 1e-10f);
}

// config_ is declared before spectrogram_, so it is ready when the fallback front end is built
// from it.
LSEENDOfflineFeatureExtractor::LSEENDOfflineFeatureExtractor(const LSEENDModelMetadata& metadata,
                                                             std::shared_ptr<AudioMelSpectrogram> spectrogram)
    : config_(metadata), spectrogram_(spectrogram ? std::move(spectrogram) : config_.makeMelSpectrogram()) {}

LSEENDMatrix LSEENDOfflineFeatureExtractor::extract(std::span<const float> samples) const {
    const auto& c = config_;
    const std::int64_t block = c.samplesPerModelFrame();
    // Rounds down to whole model frames: with a hop of 80 and a subsampling of 10, 2050 samples
    // are cut to 1600.
    const std::int64_t used = std::int64_t(samples.size()) / block * block;
    // The frame count is one less than the number of hops, so fewer than two hops would leave no
    // frame.
    if (used < 1 || used / c.hopLength < 2) return LSEENDMatrix::empty(c.inputDim);
    const std::int64_t frames = used / c.hopLength - 1;
    auto mel = spectrogram_->computeFlatFrames(samples.first(std::size_t(used)), 0.0f,
                                               AudioMelSpectrogram::PaddingMode::center, frames);
    std::vector<double> sums(std::size_t(c.nMels), 0.0);
    normalise(mel.values.data(), frames, c.nMels, sums, 0);

    const std::int64_t rows = ceilDivide(frames, c.subsampling);
    std::vector<float> out(std::size_t(rows * c.inputDim), 0.0f);
    // Limits the spliced frames to what a row can hold, so the copy below cannot run into the next
    // row. A contextRecp of 7 with 23 mels and an inputDim of 345 gives 15 blocks.
    const std::int64_t blocks = std::min(2 * c.contextRecp + 1, c.inputDim / std::max<std::int64_t>(1, c.nMels));
    for (std::int64_t r = 0; r < rows; ++r)
        for (std::int64_t k = 0; k < blocks; ++k) {
            // Row r is centred on frame r * subsampling. With a subsampling of 10 and a
            // contextRecp of 7, row 1 takes frames 3 to 17.
            const std::int64_t frame = r * c.subsampling - c.contextRecp + k;
            // Neighbours outside the recording keep the zeros the row was filled with.
            if (frame < 0 || frame >= frames) continue;
            std::copy_n(mel.values.begin() + frame * c.nMels, c.nMels, out.begin() + r * c.inputDim + k * c.nMels);
        }
    return LSEENDMatrix(rows, c.inputDim, std::move(out));
}

LSEENDStreamingFeatureExtractor::LSEENDStreamingFeatureExtractor(const LSEENDModelMetadata& metadata,
                                                                 std::shared_ptr<AudioMelSpectrogram> spectrogram)
    : config_(metadata), spectrogram_(spectrogram ? std::move(spectrogram) : config_.makeMelSpectrogram()),
      cumulativeFeatureSum_(std::size_t(std::max<std::int64_t>(0, config_.nMels)), 0.0) {}

LSEENDMatrix LSEENDStreamingFeatureExtractor::pushAudio(std::span<const float> samples) {
    const auto& c = config_;
    if (samples.empty()) return LSEENDMatrix::empty(c.inputDim);
    audioBuffer_.insert(audioBuffer_.end(), samples.begin(), samples.end());
    totalSamples_ += std::int64_t(samples.size());
    const std::int64_t half = c.nFFT / 2;
    // Counts the centred windows that the audio so far fills to their right edge. With nFFT 400, a
    // hop of 160 and 1000 samples this is 800 / 160 + 1 = 6, and the last window ends at 5 * 160 +
    // 200 = 1000.
    const std::int64_t available = totalSamples_ > half ? (totalSamples_ - half) / c.hopLength + 1 : 0;
    computeFrames(available, false, totalSamples_);
    std::vector<float> out;
    // A row waits for its last right neighbour: with a contextRecp of 7 and a subsampling of 10,
    // row 0 needs frame 7 and row 1 needs frame 17.
    while (nextModelFrame_ * c.subsampling + c.contextRecp <= nextSTFTFrame_ - 1) {
        appendRow(out, nextModelFrame_ * c.subsampling, nextSTFTFrame_ - 1);
        ++nextModelFrame_;
        trimFeatures();
    }
    const std::int64_t rows = std::int64_t(out.size()) / c.inputDim;
    return LSEENDMatrix(rows, c.inputDim, std::move(out));
}

// Emits the rows that were still waiting for right context. The counters are not reset, so a
// second flush without new audio returns no rows.
LSEENDMatrix LSEENDStreamingFeatureExtractor::flush() {
    const auto& c = config_;
    const std::int64_t block = c.samplesPerModelFrame();
    const std::int64_t limit = totalSamples_ / block * block;
    const std::int64_t frames = limit >= 1 ? std::max<std::int64_t>(0, limit / c.hopLength - 1) : 0;
    computeFrames(frames, true, limit);
    const std::int64_t rowsWanted = ceilDivide(frames, c.subsampling);
    std::vector<float> out;
    while (nextModelFrame_ < rowsWanted) {
        // Capping at frames - 1 leaves missing right context as zeros and keeps out frames that an
        // earlier push computed beyond the last whole block.
        appendRow(out, nextModelFrame_ * c.subsampling, frames - 1);
        ++nextModelFrame_;
        trimFeatures();
    }
    const std::int64_t rows = std::int64_t(out.size()) / c.inputDim;
    return LSEENDMatrix(rows, c.inputDim, std::move(out));
}

// Computes mel frames from nextSTFTFrame_ up to but not including `until`; `limit` is the sample
// index where usable audio ends.
void LSEENDStreamingFeatureExtractor::computeFrames(std::int64_t until, bool flushMode, std::int64_t limit) {
    const auto& c = config_;
    const std::int64_t s = nextSTFTFrame_;
    if (s >= until) return;
    const std::int64_t half = c.nFFT / 2;
    const std::int64_t first = s * c.hopLength - half;
    // The segment spans from the first window's left edge to the last one's right edge. For frames
    // 6 and 7 with nFFT 400 and a hop of 160 that is samples 760 to 1320.
    const std::int64_t end = (until - 1) * c.hopLength + (c.nFFT - half);
    const std::int64_t from = std::max<std::int64_t>(0, first);
    if (from < audioStartSample_)
        throw LSEENDError(LSEENDError::Kind::unsupportedAudio, "Audio buffer underflow. Need sample " +
                                                                   std::to_string(from) + " but buffer starts at " +
                                                                   std::to_string(audioStartSample_) + ".");
    // Windows at the start of the stream reach before sample 0, and zeros stand in for that part.
    std::vector<float> segment(std::size_t(std::max<std::int64_t>(0, -first)), 0.0f);
    const std::int64_t to = std::min(end, limit);
    if (to > from)
        segment.insert(segment.end(), audioBuffer_.begin() + (from - audioStartSample_),
                       audioBuffer_.begin() + (to - audioStartSample_));
    // At the end of the stream zeros fill the windows past `limit`. Starting from the later of
    // limit and from keeps the segment length right even when it holds no real audio.
    if (flushMode && end > limit) segment.insert(segment.end(), std::size_t(end - std::max(limit, from)), 0.0f);

    const std::int64_t count = until - s;
    auto mel = spectrogram_->computeFlatFrames(segment, 0.0f, AudioMelSpectrogram::PaddingMode::prePadded, count);
    // Passing s as the global index makes the mean run over the whole stream instead of restarting
    // with each push.
    normalise(mel.values.data(), count, c.nMels, cumulativeFeatureSum_, s);
    baseFeatureBuffer_.insert(baseFeatureBuffer_.end(), mel.values.begin(), mel.values.begin() + count * c.nMels);
    baseFeatureRows_ += count;
    nextSTFTFrame_ = until;

    // The next window begins here, so earlier samples can go. The drop is capped at the buffer
    // size because that window may begin beyond the audio received.
    const std::int64_t keep = std::max<std::int64_t>(0, nextSTFTFrame_ * c.hopLength - half);
    if (keep > audioStartSample_) {
        const std::int64_t drop = std::min<std::int64_t>(keep - audioStartSample_, std::int64_t(audioBuffer_.size()));
        audioBuffer_.erase(audioBuffer_.begin(), audioBuffer_.begin() + drop);
        audioStartSample_ += drop;
    }
}

void LSEENDStreamingFeatureExtractor::appendRow(std::vector<float>& out, std::int64_t centre,
                                                std::int64_t lastUsable) const {
    const auto& c = config_;
    const std::size_t at = out.size();
    out.resize(at + std::size_t(c.inputDim), 0.0f);
    for (std::int64_t k = 0; k <= 2 * c.contextRecp; ++k) {
        const std::int64_t frame = centre - c.contextRecp + k;
        // Positions outside the stream stay zero, while a frame inside it that the buffer lacks is
        // an error below.
        if (frame < 0 || frame > lastUsable) continue;
        const std::int64_t offset = frame - baseFeatureStart_;
        if (offset < 0 || offset >= baseFeatureRows_)
            throw LSEENDError(LSEENDError::Kind::unsupportedAudio,
                              "Feature buffer underflow. Need frame " + std::to_string(frame) + ", buffer covers [" +
                                  std::to_string(baseFeatureStart_) + ", " +
                                  std::to_string(baseFeatureStart_ + baseFeatureRows_ - 1) + "].");
        std::copy_n(baseFeatureBuffer_.begin() + offset * c.nMels, c.nMels, out.begin() + std::ptrdiff_t(at) + k * c.nMels);
    }
}

void LSEENDStreamingFeatureExtractor::trimFeatures() {
    const auto& c = config_;
    // The next row's left context begins here: for row 2 with a subsampling of 10 and a
    // contextRecp of 7, frames before 13 are dropped.
    const std::int64_t keep = std::max<std::int64_t>(0, nextModelFrame_ * c.subsampling - c.contextRecp);
    if (keep <= baseFeatureStart_) return;
    const std::int64_t drop = std::min(keep - baseFeatureStart_, baseFeatureRows_);
    baseFeatureBuffer_.erase(baseFeatureBuffer_.begin(), baseFeatureBuffer_.begin() + drop * c.nMels);
    baseFeatureRows_ -= drop;
    baseFeatureStart_ += drop;
}

} // namespace sonexa
