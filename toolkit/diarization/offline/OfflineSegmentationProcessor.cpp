/*
 * Cuts audio into windows, runs them through a segmentation model in batches and turns the class
 * scores of each frame into log probabilities and per-speaker weights. segmentStream drives it:
 * after a warmup it fills a pooled input buffer, predicts, normalises the scores, looks the
 * winning class up in powerset and appends one chunk per window to the output. A handler can
 * follow the chunks as they appear and may stop listening without stopping the run. Cancellation
 * is polled between these stages, so a prediction that has begun is not interrupted by it. The
 * counters gathered along the way serve the log lines at the end.
 */
#include "toolkit/diarization/offline/OfflineSegmentationProcessor.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <unistd.h>

#include "platform/dispatch/Cancellation.h"
#include "toolkit/diarization/offline/OfflineDiarizationError.h"
#include "toolkit/shared/ml/ZeroCopyFeatureProvider.h"
#include "platform/foundation/Elapsed.h"

namespace sonexa {

namespace {

using Clock = std::chrono::steady_clock;

using platform::secondsSince;

// pattern must hold exactly one conversion for a double. Text beyond 63 characters is cut off by
// snprintf rather than overrunning the buffer.
std::string formatted(const char* pattern, double value) {
    char text[64];
    std::snprintf(text, sizeof text, pattern, value);
    return text;
}

std::string describeShape(const std::vector<std::int64_t>& shape) {
    std::string text = "[";
    for (std::size_t i = 0; i < shape.size(); ++i) text += (i ? ", " : "") + std::to_string(shape[i]);
    return text + "]";
}

// Lower bounds of a cumulative histogram: a probability of 0.96 counts under the first five edges,
// not in a single bin.
constexpr std::array<float, 9> kHistogramEdges{0.5f, 0.7f, 0.8f, 0.9f, 0.95f, 0.98f, 0.99f, 0.995f, 0.999f};

} // namespace

// Maps a class index to the local speakers active in it: 0 is silence, 2 is speaker 1 alone, 4 is
// speakers 0 and 1 together. The winning class is used directly as index, so the order has to
// match the model's classes. The table is static, which keeps the returned reference valid.
const std::vector<std::vector<int>>& OfflineSegmentationProcessor::powerset() {
    static const std::vector<std::vector<int>> table{{}, {0}, {1}, {2}, {0, 1}, {0, 2}, {1, 2}, {0, 1, 2}};
    return table;
}

OfflineSegmentationProcessor::OfflineSegmentationProcessor() : memoryOptimizer_(std::make_shared<ANEMemoryOptimizer>()) {}

// write may accept only part of the text, so the loop continues from the bytes already written. A
// failure is logged as a warning and the rest of the line is given up; the caller is not told.
void OfflineSegmentationProcessor::writeProfilingLog(const std::string& line) {
    const std::string text = "[Profiling] " + line + "\n";
    std::size_t written = 0;
    while (written < text.size()) {
        const ssize_t n = ::write(STDERR_FILENO, text.data() + written, text.size() - written);
        if (n <= 0) {
            static const AppLogger logger("OfflineSegmentation");
            logger.warning(std::string("Failed to write profiling log: ") + std::strerror(errno));
            return;
        }
        written += static_cast<std::size_t>(n);
    }
}

// Runs one silent window through the model and discards the result. Errors propagate to the
// caller, which decides whether they matter. The pool key contains the window length, so different
// lengths ask for different buffers.
void OfflineSegmentationProcessor::warmup(std::int64_t windowSamples, const platform::MLModel& model) const {
    const auto input = memoryOptimizer_->getPooledBuffer("offline_segmentation_warmup_" + std::to_string(windowSamples),
                                                         {1, 1, windowSamples}, platform::MLMultiArrayDataType::float32);
    // Silence is written explicitly, so the input does not depend on what the pooled buffer held
    // before.
    std::memset(input->data<float>(), 0, static_cast<std::size_t>(windowSamples) * sizeof(float));
    ZeroCopyDiarizerFeatureProvider provider({{"audio", platform::MLFeatureValue(input)}});
    ANEMemoryOptimizer::prefetchToNeuralEngine(*input);
    model.prediction(provider);
}

// Throws when there is no audio, when the model output is missing or has an unexpected shape, and
// on cancellation. The step must be positive, because window starts advance by it until they pass
// the end of the audio.
SegmentationOutput OfflineSegmentationProcessor::segmentStream(const AudioSampleSource& source,
                                                               const platform::MLModel& model,
                                                               const OfflineDiarizerConfig& config,
                                                               const ChunkHandler& handler,
                                                               const std::stop_token& stop) const {
    const std::int64_t total = source.sampleCount();
    if (total <= 0) throw OfflineDiarizationError::noSpeechDetected();
    const std::int64_t windowSamples = config.segmentation.samplesPerWindow();
    const std::int64_t step = config.segmentation.samplesPerStep();
    const double sampleRate = static_cast<double>(config.segmentation.sampleRate);
    const float onset = config.segmentation.speechOnsetThreshold;
    logger_.debug("Offline segmentation: chunkSize=" + std::to_string(windowSamples) + ", stepSize=" +
                  std::to_string(step) + ", totalSamples=" + std::to_string(total));

    const auto& classes = powerset();
    const std::size_t powersetSize = classes.size();
    // Holds the samples of the latest window and outlives the batches, so the first window of a
    // batch can reuse the overlap with the last window of the previous one.
    std::vector<float> window(static_cast<std::size_t>(windowSamples), 0.0f);
    std::vector<std::int64_t> winnerCounts(powersetSize, 0);
    std::vector<double> probabilitySums(powersetSize, 0.0);
    std::array<std::int64_t, kHistogramEdges.size()> histogram{};
    // Two measures of speech are kept apart: speechFrames follows the winning class,
    // maskSpeechFrames the speech probability against the onset threshold.
    std::int64_t speechFrames = 0, maskSpeechFrames = 0, windows = 0, chunks = 0;
    double winningSum = 0, emptySum = 0;
    // Start values are deliberately reversed so that the first speech frame replaces both.
    float lowestWinning = 1.0f, highestWinning = 0.0f;
    double preparation = 0, prediction = 0;
    std::int64_t previousStart = 0;
    // True until the first window has been read, as there is nothing to shift before that.
    bool fullRead = true;
    bool delivering = static_cast<bool>(handler);
    std::int64_t framesPerWindow = 0;
    double frameDuration = 0;
    SegmentationOutput output;

    // Warmup is optional: a failure is only logged, and a lasting problem surfaces again at the
    // first real prediction.
    try {
        warmup(windowSamples, model);
    } catch (const std::exception& error) {
        logger_.debug(std::string("Segmentation warmup skipped due to error: ") + error.what());
    }

    std::vector<float> scores, probabilities, logRow;
    std::int64_t nextStart = 0;
    bool firstBatch = true;
    for (;;) {
        platform::throwIfCancelled(stop);
        std::vector<std::int64_t> starts;
        // Takes up to 32 starts and remembers the position for the next batch. Any start before
        // the end of the audio counts, so the last windows may be partly padding: 25 samples with
        // window 10 and step 5 give starts 0, 5, 10, 15 and 20, the last with 5 real samples.
        for (; nextStart < total && starts.size() < 32; nextStart += step) starts.push_back(nextStart);
        if (starts.empty()) {
            if (firstBatch) throw OfflineDiarizationError::processingFailed("Segmentation produced no analysis windows");
            break;
        }
        firstBatch = false;

        const auto prepared = Clock::now();
        const auto batch = static_cast<std::int64_t>(starts.size());
        // The batch size is part of the key and the shape because the final batch is often smaller
        // than the others.
        const auto input = memoryOptimizer_->getPooledBuffer(
            "offline_segmentation_audio_" + std::to_string(batch) + "_" + std::to_string(windowSamples),
            {batch, 1, windowSamples}, platform::MLMultiArrayDataType::float32);
        float* rows = input->data<float>();
        const auto rowStride = static_cast<std::size_t>(input->strides()[0]);
        const auto w = static_cast<std::size_t>(windowSamples);
        const auto s = static_cast<std::size_t>(step);
        for (std::size_t b = 0; b < starts.size(); ++b) {
            const std::int64_t start = starts[b];
            // Consecutive overlapping windows share samples, so only the new tail is read. With
            // window 10 and step 2, eight samples move to the front and two are fetched from start
            // + 8.
            if (step < windowSamples && !fullRead && start == previousStart + step) {
                // Source and destination overlap whenever the step is less than half the window,
                // which memmove allows and memcpy does not.
                std::memmove(window.data(), window.data() + s, (w - s) * sizeof(float));
                const std::int64_t from = start + windowSamples - step;
                // Becomes 0 once the tail lies past the end of the audio; the fill below then pads
                // the whole tail with silence.
                const std::int64_t count = std::max<std::int64_t>(0, std::min(step, total - from));
                source.copySamples(window.data() + (w - s), from, count);
                std::fill(window.begin() + static_cast<std::ptrdiff_t>(w - s + static_cast<std::size_t>(count)), window.end(), 0.0f);
            } else {
                // Full read for the first window and for steps that leave no overlap. A window
                // running over the end is padded with zeros.
                const std::int64_t count = std::max<std::int64_t>(0, std::min(windowSamples, total - start));
                source.copySamples(window.data(), start, count);
                std::fill(window.begin() + count, window.end(), 0.0f);
            }
            // Rows are placed by the buffer's own stride, which need not equal the window length.
            std::memcpy(rows + b * rowStride, window.data(), w * sizeof(float));
            previousStart = start;
            fullRead = false;
        }
        preparation += secondsSince(prepared);
        windows += batch;

        ZeroCopyDiarizerFeatureProvider provider({{"audio", platform::MLFeatureValue(input)}});
        ANEMemoryOptimizer::prefetchToNeuralEngine(*input);
        const auto interval = signposter_.beginInterval("Segmentation Model Prediction");
        platform::throwIfCancelled(stop);
        const auto predicted = Clock::now();
        const auto result = model.prediction(provider);
        prediction += secondsSince(predicted);
        signposter_.endInterval(interval);

        std::shared_ptr<platform::MLMultiArray> array;
        // Known output names take precedence; otherwise the first output holding a multiarray is
        // used, in the order the model lists its features.
        for (const char* name : {"segments", "log_prob"}) {
            const auto value = result->featureValue(name);
            if (value && value->multiArrayValue()) {
                array = value->multiArrayValue();
                break;
            }
        }
        const auto names = result->featureNames();
        if (!array)
            for (const auto& name : names) {
                const auto value = result->featureValue(name);
                if (value && value->multiArrayValue()) {
                    array = value->multiArrayValue();
                    break;
                }
            }
        if (!array) {
            std::string available = "[";
            bool first = true;
            for (const auto& name : names) {
                available += (first ? "\"" : ", \"") + name + "\"";
                first = false;
            }
            throw OfflineDiarizationError::processingFailed(
                "Segmentation model missing expected multiarray output. Available: " + available + "]");
        }
        const auto& shape = array->shape();
        std::int64_t reported;
        // Two dimensions mean frames by classes for a single window; three put the batch in front.
        if (shape.size() == 2) {
            reported = 1;
            framesPerWindow = shape[0];
        } else if (shape.size() == 3) {
            reported = shape[0];
            framesPerWindow = shape[1];
        } else {
            throw OfflineDiarizationError::processingFailed("Unexpected segmentation output shape " + describeShape(shape));
        }
        const auto classCount = static_cast<std::size_t>(shape.back());
        // Surplus classes are logged but do not end the run; the frame loop maps them onto the
        // table's last entry.
        if (classCount > powersetSize)
            logger_.error("Segmentation model returned " + std::to_string(classCount) + " classes but only " +
                          std::to_string(powersetSize) + " powerset entries available");
        // Spreads the window evenly over its frames: 10 s and 500 frames give 0.02 s per frame.
        frameDuration = config.segmentation.windowDurationSeconds / static_cast<double>(framesPerWindow);
        scores.resize(static_cast<std::size_t>(array->count()));
        // The row arithmetic below expects tightly packed floats ordered by window, frame and
        // class, with the class changing fastest.
        array->copyElementsTo(scores.data(), platform::MLMultiArrayDataType::float32);
        probabilities.resize(classCount);
        logRow.resize(classCount);

        const auto frames = static_cast<std::size_t>(framesPerWindow);
        // Bounded by both the windows sent and the rows returned, so neither starts nor scores is
        // read past its end.
        for (std::int64_t b = 0; b < std::min(batch, reported); ++b) {
            const double offset = static_cast<double>(starts[static_cast<std::size_t>(b)]) / sampleRate;
            output.chunkOffsets.push_back(offset);
            std::vector<std::vector<float>> chunkLogProbs(frames), chunkWeights(frames);
            for (std::size_t f = 0; f < frames; ++f) {
                const float* row = scores.data() + (static_cast<std::size_t>(b) * frames + f) * classCount;
                std::size_t winner = 0;
                // The strict comparison lets the lowest class index win a tie, so silence beats a
                // speaker class with an equal score.
                float best = std::numeric_limits<float>::lowest();
                float largest = -std::numeric_limits<float>::infinity();
                for (std::size_t c = 0; c < classCount; ++c) {
                    if (row[c] > best) {
                        best = row[c];
                        winner = c;
                    }
                    largest = std::max(largest, row[c]);
                }
                float sum = 0;
                // Log-softmax with the largest score subtracted first, which keeps exp from
                // overflowing. Two scores of 1000 give a sum of 2, a normaliser of about 1000.69
                // and a probability of 0.5 each. Scores that are already log probabilities come
                // out practically unchanged.
                for (std::size_t c = 0; c < classCount; ++c) sum += std::exp(row[c] - largest);
                const float normaliser = largest + std::log(sum);
                for (std::size_t c = 0; c < classCount; ++c) {
                    logRow[c] = row[c] - normaliser;
                    probabilities[c] = std::exp(logRow[c]);
                }
                for (std::size_t c = 0; c < std::min(classCount, powersetSize); ++c) probabilitySums[c] += probabilities[c];
                if (winner < powersetSize) ++winnerCounts[winner];
                // A winner beyond the table is read as its last entry, all three speakers: class 9
                // becomes 7. Such frames are not included in winnerCounts.
                const std::size_t entry = std::min(winner, powersetSize - 1);
                const auto& speakers = classes[entry];
                const float winning = entry < classCount ? probabilities[entry] : 0.0f;
                const float empty = classCount > 0 ? probabilities[0] : 0.0f;
                // Weights are hard decisions, 1 for speakers in the winning class and 0 otherwise,
                // so the sum of a row is the number of speakers active in that frame.
                // OfflineReconstruction averages these sums.
                std::vector<float> weights(3, 0.0f);
                if (!speakers.empty()) {
                    ++speechFrames;
                    for (std::size_t e = 0; e < kHistogramEdges.size(); ++e)
                        if (winning >= kHistogramEdges[e]) ++histogram[e];
                    emptySum += empty;
                    winningSum += winning;
                    lowestWinning = std::min(lowestWinning, winning);
                    highestWinning = std::max(highestWinning, winning);
                    for (const int speaker : speakers)
                        if (speaker <= 2) weights[static_cast<std::size_t>(speaker)] = 1.0f;
                }
                // Can disagree with the winning class: silence at 0.4 beats three classes at 0.2,
                // so the weights stay 0, yet speech is 0.6 and passes an onset of 0.5. This value
                // feeds only the log.
                const float speech = std::clamp(1.0f - empty, 0.0f, 1.0f);
                if (speech >= onset) ++maskSpeechFrames;
                chunkLogProbs[f] = logRow;
                chunkWeights[f] = std::move(weights);
            }
            // Returning true ends delivery, not segmentation; later chunks are still computed and
            // stored. The call has to come before both vectors are moved into the output below.
            if (handler && delivering) {
                SegmentationChunk chunk{chunks, offset, frameDuration, chunkLogProbs, chunkWeights};
                if (handler(chunk)) delivering = false;
            }
            // Logged for the first chunk alone, as a quick check of how the local speakers are
            // distributed.
            if (chunks == 0) {
                std::int64_t counts[3] = {0, 0, 0};
                for (const auto& weights : chunkWeights)
                    for (std::size_t k = 0; k < 3; ++k)
                        if (weights[k] >= onset) ++counts[k];
                logger_.debug("Chunk 0 speaker frame counts: [" + std::to_string(counts[0]) + ", " +
                              std::to_string(counts[1]) + ", " + std::to_string(counts[2]) + "]");
            }
            output.logProbs.push_back(std::move(chunkLogProbs));
            output.speakerWeights.push_back(std::move(chunkWeights));
            ++chunks;
        }
        platform::throwIfCancelled(stop);
    }

    std::int64_t totalFrames = 0;
    for (const auto count : winnerCounts) totalFrames += count;
    if (totalFrames > 0) {
        // Class 0 is silence, so the remaining winners are the frames with at least one speaker.
        const auto voiced = static_cast<double>(totalFrames - winnerCounts[0]);
        logger_.debug("Segmentation histogram: speechFrames=" + std::to_string(totalFrames - winnerCounts[0]) +
                      " totalFrames=" + std::to_string(totalFrames) + " speechRatio=" +
                      formatted("%.3f", voiced / static_cast<double>(totalFrames)) + " avgNonSpeechProb=" +
                      formatted("%.3f", probabilitySums[0] / static_cast<double>(totalFrames)));
    }
    // Applies the frame count of the latest batch to all chunks, so it expects the model to return
    // the same number of frames for each window.
    const std::int64_t maskFrames = framesPerWindow * chunks;
    // Frames are counted per window, so audio covered by several overlapping windows enters the
    // seconds several times.
    if (maskFrames > 0)
        logger_.debug("Segmentation mask speech frames = " + std::to_string(maskSpeechFrames) + " / " +
                      std::to_string(maskFrames) + " (ratio=" +
                      formatted("%.3f", static_cast<double>(maskSpeechFrames) / static_cast<double>(maskFrames)) +
                      ", speechSeconds≈" + formatted("%.1f", frameDuration * static_cast<double>(maskSpeechFrames)) + "s)");
    // Guards the divisions by n, and keeps the untouched start values of the minimum and maximum
    // out of the log.
    if (speechFrames > 0) {
        const auto n = static_cast<double>(speechFrames);
        logger_.debug("Winning speaker probability stats: count=" + std::to_string(speechFrames) +
                      ", avg=" + formatted("%.3f", winningSum / n) + ", min=" + formatted("%.3f", lowestWinning) +
                      ", max=" + formatted("%.3f", highestWinning));
        std::string distribution = "Winning probability distribution ";
        for (std::size_t e = 0; e < kHistogramEdges.size(); ++e)
            distribution += (e ? ", " : "") + std::string("≥") + formatted("%.3f", kHistogramEdges[e]) + ":" +
                            std::to_string(histogram[e]);
        logger_.debug(distribution);
        logger_.debug("Empty-class probability on speech frames: avg=" + formatted("%.3f", emptySum / n));
    }
    // Averages are per window sent to the model, padding included. The same line goes to the
    // logger and, through writeProfilingLog, to standard error.
    if (windows > 0) {
        const double prepareMs = profilingMilliseconds(preparation);
        const double predictMs = profilingMilliseconds(prediction);
        const auto n = static_cast<double>(windows);
        const std::string line = "Segmentation timings: windows=" + std::to_string(windows) + " prepareTotal=" +
                                 formatted("%.2f", prepareMs) + "ms (perWindow=" + formatted("%.4f", prepareMs / n) +
                                 "ms) predictionTotal=" + formatted("%.2f", predictMs) + "ms (perWindow=" +
                                 formatted("%.4f", predictMs / n) + "ms)";
        logger_.debug(line);
        writeProfilingLog(line);
    }
    // reconstruct sizes its grid from these fields. The 3 has to match the width of the weight
    // rows and the speaker indexes in powerset. Log probabilities, weights and offsets hold one
    // entry per chunk, in time order.
    output.numChunks = chunks;
    output.numFrames = framesPerWindow;
    output.numSpeakers = 3;
    output.frameDuration = frameDuration;
    return output;
}

} // namespace sonexa
