// The extraction loop of OfflineEmbeddingExtractor: windows of the chunk stream are batched through
// the filter-bank model, every usable local speaker of a chunk runs through the embedding model
// with its frame weights, and the embeddings are projected to PLDA features in groups.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>

#include "platform/dispatch/Cancellation.h"
#include "toolkit/diarization/offline/OfflineDiarizationError.h"
#include "toolkit/diarization/offline/OfflineEmbeddingExtractor.h"

namespace sonexa {

namespace {

using Clock = std::chrono::steady_clock;

// A weight must exceed this to count as speech, both when active speakers are counted per frame
// and when the first and last active frame of a mask are located.
constexpr float kActivityThreshold = 0.001f;
// Share of a chunk's frames that the summed mask must reach before the embedding model runs: with
// 589 frames the sum has to be at least about 117.8.
constexpr float kMinimumActivityShare = 0.2f;

// The pattern must consume exactly one double. Text longer than 63 characters is cut by snprintf
// instead of overrunning the buffer.
std::string format(const char* pattern, double value) {
    char text[64];
    std::snprintf(text, sizeof text, pattern, value);
    return text;
}

// Soft weights count in proportion: ten frames at 0.5 add up to 5, which is the value later
// compared with frame counts.
float sum(const std::vector<float>& values) {
    float total = 0;
    for (const float v : values) total += v;
    return total;
}

// Cosine of two masks in 32-bit floats; 0 for unequal lengths, an empty vector or no norm.
float maskSimilarity(const std::vector<float>& a, const std::vector<float>& b) {
    if (a.size() != b.size() || a.empty()) return 0;
    // For {1, 1, 0} against {1, 0, 0} the dot product is 1 and the norms are about 1.414 and 1,
    // giving about 0.707.
    float dot = 0, na = 0, nb = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        dot += a[i] * b[i];
        na += a[i] * a[i];
        nb += b[i] * b[i];
    }
    const float norms = std::sqrt(na) * std::sqrt(nb);
    return norms > 0 ? dot / norms : 0;
}

} // namespace

// Holds the mutable state of one extraction, which lets the extractor itself stay const. Data
// waits in two paired queues: batchArrays_ with batchInfos_ before the filter bank, and
// pendingEmbeddings_ with pending_ before the PLDA step. Entry i of one list belongs to entry i of
// its partner, so a pair must be appended to and cleared together.
class OfflineEmbeddingExtractor::Run {
public:
    // The extractor and the source are kept by reference and must outlive the run, while the stop
    // token is copied. window_ is sized from windowSamples_, so windowSamples_ has to stay
    // declared before it. Both batch sizes end up between 1 and 32, because modelBatchLimit_ is
    // already clamped to that range.
    Run(const OfflineEmbeddingExtractor& extractor, const AudioSampleSource& source, const std::stop_token& stop)
        : x_(extractor), source_(source), stop_(stop), totalSamples_(source.sampleCount()),
          windowSamples_(extractor.config_.segmentation.samplesPerWindow()),
          window_(static_cast<std::size_t>(std::max<std::int64_t>(0, windowSamples_)), 0.0f),
          batchLimit_(static_cast<std::size_t>(std::min<std::int64_t>(extractor.modelBatchLimit_, 32))),
          flushSize_(static_cast<std::size_t>(std::max<std::int64_t>(
              1, std::min(extractor.modelBatchLimit_, extractor.config_.embedding.batchSize)))) {}

    // Can be used once per Run, since the collected results are moved out at the end.
    std::vector<TimedEmbedding> consume(SegmentationChunkStream& stream) {
        try {
            // A failed warmup is logged and otherwise ignored; a lasting model fault shows up
            // again in the first real batch, where it is not caught here.
            x_.warmup();
        } catch (const std::exception& error) {
            x_.logger_.debug(std::string("Embedding warmup skipped due to error: ") + error.what());
        }
        while (auto chunk = stream.next(stop_)) {
            platform::throwIfCancelled(stop_);
            addChunk(std::move(*chunk));
        }
        // The last batch is usually not full, so it is run here. The order matters: this call may
        // still queue embeddings, the flush then turns them into results, and the summary reads
        // the number of results before they are moved out.
        processWindowBatch();
        flushPendingEmbeddings();
        summarise();
        return std::move(results_);
    }

private:
    // Facts about a chunk that must wait beside its audio window until the filter-bank output
    // arrives.
    struct BatchInfo {
        std::int64_t chunkIndex;
        double chunkOffsetSeconds;
        double frameDuration;
        std::vector<std::vector<float>> speakerWeights;
    };
    // The mask is the one the stored embedding was computed from, at the chunk's own frame
    // resolution.
    struct Cached {
        std::vector<float> mask;
        std::vector<float> embedding;
    };
    // Everything a result needs besides the embedding and its PLDA row. startFrame and endFrame
    // are both inclusive and count frames of the chunk, not of the model's weight input.
    struct Pending {
        std::int64_t chunkIndex, speakerIndex, startFrame, endFrame;
        std::vector<float> frameWeights;
        double startTime, endTime;
    };

    const OfflineDiarizerConfig& config() const { return x_.config_; }

    // Turns a chunk into one model input plus its BatchInfo. Chunks without frames, or starting at
    // or after the end of the audio, are dropped and yield no embedding.
    void addChunk(SegmentationChunk chunk) {
        const auto frames = chunk.speakerWeights.size();
        if (frames == 0) return;
        const double window = config().segmentation.windowDurationSeconds;
        double frameDuration = chunk.frameDuration;
        // Written as a negated comparison so that NaN is replaced too. A 10 s window over 589
        // frames gives about 0.01698 s per frame.
        if (!(frameDuration > 0)) frameDuration = window / static_cast<double>(frames);
        double offset = chunk.chunkOffsetSeconds;
        // Without a usable offset the windows are taken to lie end to end: chunk 3 of 10 s windows
        // starts at 30 s.
        if (!std::isfinite(offset)) offset = window * static_cast<double>(chunk.chunkIndex);

        // The clamp to 0..totalSamples_ happens in double, before the cast, because converting an
        // out-of-range double to an integer is undefined. At 16000 Hz an offset of 12.5 s becomes
        // sample 200000.
        const double first = std::round(offset * static_cast<double>(config().segmentation.sampleRate));
        const auto start = static_cast<std::int64_t>(std::max(0.0, std::min(static_cast<double>(totalSamples_), first)));
        const std::int64_t end = std::min(totalSamples_, start + windowSamples_);
        if (end <= start) return;

        // The buffer is reused for every window, so the previous chunk's samples are erased first.
        std::fill(window_.begin(), window_.end(), 0.0f);
        source_.copySamples(window_.data(), start, windowSamples_);
        auto input = x_.memoryOptimizer_->createAlignedArray(x_.fbankInputShape_, platform::MLMultiArrayDataType::float32);
        // Bounded by the array, by the samples the model takes and by the audio that really
        // exists. With 170000 samples in total, a window of 160000 starting at 160000 contributes
        // 10000. Elements after that keep what createAlignedArray left in them.
        const auto copied = std::min<std::int64_t>({input->count(), x_.audioSampleCount_, end - start});
        std::memcpy(input->data<float>(), window_.data(), static_cast<std::size_t>(copied) * sizeof(float));
        ++windows_;
        batchArrays_.push_back(std::move(input));
        // The resolved offset and frame duration are stored, not the chunk's raw values, so later
        // time calculations use the replacements made above.
        batchInfos_.push_back({chunk.chunkIndex, offset, frameDuration, std::move(chunk.speakerWeights)});
        if (batchArrays_.size() >= batchLimit_) processWindowBatch();
    }

    // Runs the queued windows through the filter bank, then handles the speakers chunk by chunk in
    // queue order, which keeps the results in stream order. Does nothing on an empty queue, so the
    // final call in consume needs no check.
    void processWindowBatch() {
        if (batchArrays_.empty()) return;
        const auto started = Clock::now();
        const auto outputs = x_.runFbankBatch(batchArrays_);
        fbankTime_ += Clock::now() - started;
        ++fbankBatches_;
        // Outputs are matched to chunks by index alone, so a differing count would attach features
        // to the wrong chunk or read past the end.
        if (outputs.size() != batchInfos_.size())
            throw OfflineDiarizationError::processingFailed("FBANK batch produced mismatched output count (" +
                                                            std::to_string(outputs.size()) + " vs " +
                                                            std::to_string(batchInfos_.size()) + ")");
        for (std::size_t i = 0; i < batchInfos_.size(); ++i) processChunkSpeakers(batchInfos_[i], outputs[i]);
        // Embedding reuse is confined to the chunks of one batch; a speaker index starts afresh in
        // the next batch.
        if (config().embedding.skipStrategy.kind == OfflineDiarizerConfig::EmbeddingSkipStrategy::Kind::maskSimilarity)
            cache_.clear();
        batchArrays_.clear();
        batchInfos_.clear();
    }

    // Builds a mask for each local speaker, drops those with too little speech, and queues an
    // embedding for the rest. The same filter-bank output serves all speakers of the chunk; the
    // weights alone tell the model which speaker to describe.
    void processChunkSpeakers(const BatchInfo& info, const std::shared_ptr<platform::MLMultiArray>& fbank) {
        const std::size_t frames = info.speakerWeights.size();
        // The first row sets the speaker count. Extra values in longer rows are ignored, since the
        // copy below takes this many per row.
        const std::size_t speakers = frames ? info.speakerWeights.front().size() : 0;
        if (frames == 0 || speakers == 0) return;
        // Every row must carry the first row's speakers: a shorter one would be read past its end.
        for (std::size_t f = 0; f < frames; ++f)
            if (info.speakerWeights[f].size() < speakers)
                throw OfflineDiarizationError::processingFailed(
                    "Speaker weights of chunk " + std::to_string(info.chunkIndex) + " have " +
                    std::to_string(info.speakerWeights[f].size()) + " values in frame " + std::to_string(f) +
                    ", expected " + std::to_string(speakers));
        const std::int64_t minFrames = x_.minimumFrameCount(info.frameDuration);
        const bool excludeOverlap = config().embedding.excludeOverlap;
        std::vector<char> overlapped(frames, 0);
        if (excludeOverlap)
            for (std::size_t f = 0; f < frames; ++f) {
                int active = 0;
                for (std::size_t s = 0; s < speakers; ++s)
                    if (info.speakerWeights[f][s] > kActivityThreshold) ++active;
                // Weights of 0.9, 0.4 and 0 in a frame give two active speakers, so the frame is
                // marked as overlapped for all of them.
                overlapped[f] = active >= 2;
            }

        // Both sizes are part of the key, so chunks with another layout ask for a different pooled
        // buffer.
        const auto rowMajor = x_.memoryOptimizer_->getPooledBuffer(
            "offline_embedding_row_major_" + std::to_string(frames) + "_" + std::to_string(speakers),
            {static_cast<std::int64_t>(frames), static_cast<std::int64_t>(speakers)}, platform::MLMultiArrayDataType::float32);
        const auto transposed = x_.memoryOptimizer_->getPooledBuffer(
            "offline_embedding_transposed_" + std::to_string(speakers) + "_" + std::to_string(frames),
            {static_cast<std::int64_t>(speakers), static_cast<std::int64_t>(frames)}, platform::MLMultiArrayDataType::float32);
        float* laid = rowMajor->data<float>();
        float* perSpeaker = transposed->data<float>();
        std::memset(laid, 0, frames * speakers * sizeof(float));
        for (std::size_t f = 0; f < frames; ++f)
            std::memcpy(laid + f * speakers, info.speakerWeights[f].data(), speakers * sizeof(float));
        // Makes each speaker's weights contiguous so that a mask can be copied as one range. With
        // 3 speakers and 589 frames, speaker 1 in frame 2 moves from index 7 to index 591.
        for (std::size_t f = 0; f < frames; ++f)
            for (std::size_t s = 0; s < speakers; ++s) perSpeaker[s * frames + f] = laid[f * speakers + s];

        const bool caching =
            config().embedding.skipStrategy.kind == OfflineDiarizerConfig::EmbeddingSkipStrategy::Kind::maskSimilarity;
        const float threshold = config().embedding.skipStrategy.threshold;
        for (std::size_t s = 0; s < speakers; ++s) {
            ++speakersEvaluated_;
            auto maskStarted = Clock::now();
            // An own copy is taken because the mask is moved into the results, while the pooled
            // buffer is filled again for later chunks.
            std::vector<float> weights(perSpeaker + s * frames, perSpeaker + (s + 1) * frames);
            const float total = sum(weights);
            if (total <= 0) {
                maskTime_ += Clock::now() - maskStarted;
                ++emptyMasks_;
                continue;
            }
            std::vector<float> clean = weights;
            // Without overlap exclusion the two masks stay identical, and the fallback below then
            // changes nothing but its counter.
            if (excludeOverlap)
                for (std::size_t f = 0; f < frames; ++f)
                    if (overlapped[f]) clean[f] = 0;
            const float cleanSum = sum(clean);
            // Tested on the overlap-free sum before any fallback, so a speaker heard almost wholly
            // in overlap is dropped even if the full mask is strong.
            if (cleanSum < kMinimumActivityShare * static_cast<float>(frames)) {
                maskTime_ += Clock::now() - maskStarted;
                ++emptyMasks_;
                continue;
            }
            std::vector<float> chosen;
            float activity;
            // The fallback matters when minFrames lies above the 20% share. With 589 frames and
            // minFrames 150, an overlap-free sum of 130 passes the gate of 117.8 but misses 150,
            // so the full mask with its overlapped frames is used.
            if (cleanSum >= static_cast<float>(minFrames)) {
                chosen = std::move(clean);
                activity = cleanSum;
            } else {
                chosen = std::move(weights);
                activity = total;
                ++fallbackMasks_;
            }
            maskTime_ += Clock::now() - maskStarted;
            if (activity <= 0) {
                ++emptyMasks_;
                continue;
            }

            const auto resampleStarted = Clock::now();
            std::vector<float> resampled;
            // Only the model input is resampled. chosen keeps the chunk's resolution, because
            // cache comparison, frame indices and the returned weights depend on it.
            if (static_cast<std::int64_t>(chosen.size()) == x_.weightFrameCount_)
                resampled = chosen;
            else
                resampled = resampleWeights(chosen, resamplePlan(static_cast<std::int64_t>(chosen.size()), x_.weightFrameCount_));
            resampleTime_ += Clock::now() - resampleStarted;
            // Resampling can leave nothing of a mask, so the sum is tested again before the model
            // is run.
            if (sum(resampled) <= 0) {
                ++emptyMasks_;
                continue;
            }

            std::vector<float> embedding;
            const auto cached = cache_.find(s);
            // Reuse needs the same local speaker index within this batch and a mask similar enough
            // to the cached one. A chunk with another frame count scores 0.
            if (caching && cached != cache_.end() && maskSimilarity(chosen, cached->second.mask) >= threshold) {
                embedding = cached->second.embedding;
                ++cacheReuses_;
            } else {
                const auto embeddingStarted = Clock::now();
                embedding = x_.runEmbeddingModel(fbank, x_.makeWeightsArray(resampled));
                embeddingTime_ += Clock::now() - embeddingStarted;
                // Stored after a real model run, not after a reuse. Later masks are therefore
                // compared with the one that produced the embedding, and small changes cannot add
                // up from chunk to chunk.
                if (caching) cache_[s] = {chosen, embedding};
            }

            // Finds the outermost active frames; pauses between them stay inside the span.
            std::int64_t startFrame = 0, endFrame = 0;
            bool found = false;
            for (std::size_t f = 0; f < chosen.size(); ++f)
                if (chosen[f] > kActivityThreshold) {
                    if (!found) startFrame = static_cast<std::int64_t>(f);
                    endFrame = static_cast<std::int64_t>(f);
                    found = true;
                }
            if (!found) endFrame = startFrame;
            ++embeddingsProduced_;
            activitySum_ += activity;
            pendingEmbeddings_.push_back(std::move(embedding));
            // endFrame is inclusive, hence the + 1 for the end time. Frames 10 to 19 of 0.017 s in
            // a chunk at 20 s run from 20.17 s to 20.34 s.
            pending_.push_back({info.chunkIndex, static_cast<std::int64_t>(s), startFrame, endFrame, std::move(chosen),
                                info.chunkOffsetSeconds + info.frameDuration * static_cast<double>(startFrame),
                                info.chunkOffsetSeconds + info.frameDuration * static_cast<double>(endFrame + 1)});
            // A flush may fall in the middle of a chunk; the order of the results is unaffected
            // because the queue is emptied from the front as a whole.
            if (pendingEmbeddings_.size() >= flushSize_) flushPendingEmbeddings();
        }
    }

    // Projects the queued embeddings in one call and joins each row with its embedding and Pending
    // entry. An empty queue returns early, so the transform is not called without input.
    void flushPendingEmbeddings() {
        if (pendingEmbeddings_.empty()) return;
        const auto started = Clock::now();
        auto rows = x_.pldaTransform_.transform(pendingEmbeddings_, stop_);
        pldaTime_ += Clock::now() - started;
        pldaRows_ += static_cast<std::int64_t>(rows.size());
        ++pldaBatches_;
        // Checked before anything is moved, because the loop below pairs rows and entries by
        // index.
        if (rows.size() != pending_.size())
            throw OfflineDiarizationError::processingFailed("PldaRho batch size mismatch (expected " +
                                                            std::to_string(pending_.size()) + ", got " +
                                                            std::to_string(rows.size()) + ")");
        for (std::size_t i = 0; i < pending_.size(); ++i) {
            Pending& p = pending_[i];
            results_.push_back({p.chunkIndex, p.speakerIndex, p.startFrame, p.endFrame, std::move(p.frameWeights),
                                p.startTime, p.endTime, std::move(pendingEmbeddings_[i]), std::move(rows[i])});
        }
        pending_.clear();
        pendingEmbeddings_.clear();
    }

    // Must run after the last flush, since results_ and the PLDA counters are complete only then.
    void summarise() const {
        const auto& logger = x_.logger_;
        if (embeddingsProduced_ == 0)
            logger.debug("Embedding extractor produced no valid speaker masks");
        else
            logger.debug("Embedding masks generated: " + std::to_string(results_.size()) + " (meanActiveFrames=" +
                         format("%.2f", activitySum_ / static_cast<double>(embeddingsProduced_)) +
                         ", fallbackMasks=" + std::to_string(fallbackMasks_) + ", emptyMasks=" +
                         std::to_string(emptyMasks_) + ")");
        if (windows_ == 0 && speakersEvaluated_ == 0 && pldaRows_ == 0) return;
        auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
        // Returns 0 for a zero count, so a run without valid masks still prints numbers instead of
        // dividing by zero.
        auto average = [](double total, std::int64_t count) { return count > 0 ? total / static_cast<double>(count) : 0.0; };
        std::string line =
            "Embedding timings: fbankTotal=" + format("%.2f", ms(fbankTime_)) + "ms (perWindow=" +
            format("%.3f", average(ms(fbankTime_), windows_)) + "ms), maskPrepTotal=" + format("%.2f", ms(maskTime_)) +
            "ms (perEval=" + format("%.3f", average(ms(maskTime_), speakersEvaluated_)) + "ms), resampleTotal=" +
            format("%.2f", ms(resampleTime_)) + "ms (perValid=" + format("%.3f", average(ms(resampleTime_), embeddingsProduced_)) +
            "ms), embeddingTotal=" + format("%.2f", ms(embeddingTime_)) + "ms (perValid=" +
            format("%.3f", average(ms(embeddingTime_), embeddingsProduced_)) + "ms), pldaTotal=" +
            format("%.2f", ms(pldaTime_)) + "ms (perValid=" + format("%.3f", average(ms(pldaTime_), embeddingsProduced_)) +
            "ms), batches(fbank=" + std::to_string(fbankBatches_) + ", plda=" + std::to_string(pldaBatches_) + ")";
        // Reused embeddings are also counted as produced, so 12/40 means that 28 of the 40 came
        // from the model.
        if (cacheReuses_ > 0)
            line += ", skipped=" + std::to_string(cacheReuses_) + "/" + std::to_string(embeddingsProduced_);
        logger.debug(line);
        OfflineEmbeddingExtractor::writeProfilingLog(line);
    }

    const OfflineEmbeddingExtractor& x_;
    const AudioSampleSource& source_;
    std::stop_token stop_;
    std::int64_t totalSamples_;
    std::int64_t windowSamples_;
    // Scratch buffer of one full window, allocated once per run.
    std::vector<float> window_;
    std::size_t batchLimit_;
    std::size_t flushSize_;
    std::vector<std::shared_ptr<platform::MLMultiArray>> batchArrays_;
    std::vector<BatchInfo> batchInfos_;
    // Keyed by local speaker index; stays empty unless the mask similarity strategy is selected.
    std::map<std::size_t, Cached> cache_;
    std::vector<std::vector<float>> pendingEmbeddings_;
    std::vector<Pending> pending_;
    std::vector<TimedEmbedding> results_;
    std::int64_t windows_ = 0, fbankBatches_ = 0, speakersEvaluated_ = 0, embeddingsProduced_ = 0, fallbackMasks_ = 0,
                 emptyMasks_ = 0, cacheReuses_ = 0, pldaRows_ = 0, pldaBatches_ = 0;
    double activitySum_ = 0;
    Clock::duration fbankTime_{}, maskTime_{}, resampleTime_{}, embeddingTime_{}, pldaTime_{};
};

// Each call builds a new Run, so queues, cache and counters start empty.
std::vector<TimedEmbedding> OfflineEmbeddingExtractor::extractEmbeddings(const AudioSampleSource& source,
                                                                         SegmentationChunkStream& stream,
                                                                         const std::stop_token& stop) const {
    return Run(*this, source, stop).consume(stream);
}

// Yields the whole segmentation into a local stream on the calling thread before the first chunk
// is read, so it relies on the stream to hold them all.
std::vector<TimedEmbedding> OfflineEmbeddingExtractor::extractEmbeddingsFromOutput(const std::vector<float>& audio,
                                                                                   const SegmentationOutput& segmentation,
                                                                                   const std::stop_token& stop) const {
    const ArrayAudioSampleSource source(audio);
    SegmentationChunkStream stream;
    for (std::int64_t i = 0; i < segmentation.numChunks; ++i) {
        const auto index = static_cast<std::size_t>(i);
        // Skipped chunks leave a gap in the numbering: the others keep their original index, which
        // the results and the fallback offset use.
        if (index >= segmentation.speakerWeights.size() || segmentation.speakerWeights[index].empty()) continue;
        SegmentationChunk chunk;
        chunk.chunkIndex = i;
        chunk.chunkOffsetSeconds = index < segmentation.chunkOffsets.size()
                                       ? segmentation.chunkOffsets[index]
                                       : config_.segmentation.windowDurationSeconds * static_cast<double>(i);
        chunk.frameDuration = segmentation.frameDuration;
        if (index < segmentation.logProbs.size()) chunk.logProbs = segmentation.logProbs[index];
        chunk.speakerWeights = segmentation.speakerWeights[index];
        stream.yield(std::move(chunk));
    }
    // Must come before the extraction, whose loop runs until the stream reports its end.
    stream.finish();
    return extractEmbeddings(source, stream, stop);
}

} // namespace sonexa
