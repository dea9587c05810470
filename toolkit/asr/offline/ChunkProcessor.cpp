/*
 * Transcribes long audio by cutting it into overlapping chunks, decoding them in parallel and
 * stitching the token lists together. process() reads the samples in order on the calling thread
 * and starts one thread per chunk, each with exclusive use of one AsrManager from the pool.
 * transcribeChunk() decodes a chunk with a fresh decoder state, so chunks may finish in any order;
 * their results are stored by chunk number. Once all threads are joined, the lists are folded from
 * left to right with mergeChunkResults(). Threads hand results back through a queue guarded by a
 * mutex, and the rest of the bookkeeping belongs to the calling thread.
 */
#include "toolkit/asr/offline/ChunkProcessor.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "toolkit/asr/offline/AsrManager.h"
#include "toolkit/asr/offline/TdtDecoderV3.h"
#include "toolkit/asr/streaming/SequenceMatch.h"
#include "toolkit/shared/ml/ASRConstants.h"
#include "toolkit/shared/ml/ASRError.h"
#include "toolkit/shared/text/CheckedConversion.h"

namespace sonexa {

namespace {

// Samples per encoder frame, 0.08 s at 16000 samples per second. Chunk, overlap and stride are
// whole multiples of it, so a chunk's start converts to a frame number without a remainder.
constexpr std::int64_t frameSamples = 1280;
// Length of one model pass, 15 s at 16000 samples per second. Context and chunk together must fit
// in it, and shorter input is padded up to it.
constexpr std::int64_t passSamples = 240000;

std::int64_t overlapFrom(double overlapSeconds, std::int64_t chunkSamples) {
    const double samples = overlapSeconds * 16000.0;
    // Written as a negated comparison so that NaN is rejected along with negative values.
    if (!(samples >= 0)) throw std::domain_error("overlapSeconds must not be negative: " + std::to_string(overlapSeconds));
    const auto requested = checkedTruncate<std::int64_t>(samples, "overlapSeconds x 16000");
    // Capped at half a chunk, then rounded down to whole frames: 1.0 s is 16000 samples, or 12.5
    // frames, and becomes 12 x 1280 = 15360.
    return std::min(chunkSamples / 2, requested) / frameSamples * frameSamples;
}

// A token from the region where two chunks may overlap. The index is its place in the full list,
// so that matches found among the candidates can be mapped back; start and end are in seconds.
struct IndexedToken {
    std::int64_t index;
    TokenTuple token;
    double start;
    double end;
};

} // namespace

// With a context of 1280, the chunk is 240000 - 1280 - 160 = 238560 rounded down to 186 frames, or
// 238080 samples. An overlap of 2.0 s takes off 32000, leaving a stride of 206080. The lower bound
// of one frame on the stride guarantees that process() advances. Members are initialised in
// declaration order, so chunkSamples_ must be declared before overlapSamples_, and both before
// strideSamples_.
ChunkProcessor::ChunkProcessor(std::shared_ptr<const AudioSampleSource> sampleSource, std::int64_t totalSamples,
                               AppLogger logger, double overlapSeconds, std::int64_t melContextSamples)
    : sampleSource_(std::move(sampleSource)), totalSamples_(totalSamples), logger_(std::move(logger)),
      overlapSeconds_(overlapSeconds), melContextSamples_(melContextSamples),
      chunkSamples_(std::max<std::int64_t>(passSamples - melContextSamples - 160, frameSamples) / frameSamples *
                    frameSamples),
      overlapSamples_(overlapFrom(overlapSeconds, chunkSamples_)),
      strideSamples_(std::max(chunkSamples_ - overlapSamples_, frameSamples)) {}

// Worker 0 is the caller's recognizer and is not owned; the others are built from its
// configuration, models and array cache. The raw pointers stay valid when the pool is returned,
// because the owned managers live on the heap. Without loaded models the pool stays at one worker,
// so its size can be below the requested count.
ChunkProcessor::WorkerPool ChunkProcessor::makeWorkerPool(std::int64_t workerCount, AsrManager& recognizer) const {
    WorkerPool pool;
    pool.workers.push_back(&recognizer);
    if (workerCount > 1) {
        if (const auto models = recognizer.asrModels()) {
            for (std::int64_t i = 1; i < workerCount; ++i) {
                pool.owned.push_back(std::make_unique<AsrManager>(recognizer.config(), *models, recognizer.arrayCache()));
                pool.workers.push_back(pool.owned.back().get());
            }
            logger_.debug("ChunkProcessor using worker pool of size " + std::to_string(workerCount));
        }
    }
    return pool;
}

ASRResult ChunkProcessor::process(AsrManager& recognizer, std::chrono::steady_clock::time_point startTime,
                                  const ProgressHandler& progressHandler, const std::optional<Language>& language,
                                  std::stop_token stop) const {
    const std::int64_t workerCount = std::max<std::int64_t>(1, recognizer.config().parallelChunkConcurrency());
    WorkerPool pool = makeWorkerPool(workerCount, recognizer);
    const auto poolSize = static_cast<std::int64_t>(pool.workers.size());
    const std::int64_t decoderLayers = recognizer.decoderLayerCount();

    // Chunk tasks stop at the caller's request and when a sibling failed.
    std::stop_source children;
    // A separate stop source lets one failed chunk cancel its siblings without touching the
    // caller's token. If the caller had already asked to stop, the callback runs at once.
    std::stop_callback forward(stop, [&children] { children.request_stop(); });

    struct Finished {
        std::int64_t workerIndex;
        std::int64_t chunkNumber;
        std::vector<TokenTuple> tokens;
        std::exception_ptr error;
    };
    // Guards the finished queue only. Slots, free workers, counters and the first error are
    // touched by the calling thread alone and need no lock.
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<Finished> finished;
    std::vector<std::thread> threads(static_cast<std::size_t>(poolSize));
    std::deque<std::int64_t> freeWorkers;
    for (std::int64_t i = 0; i < poolSize; ++i) freeWorkers.push_back(i);
    std::vector<std::optional<std::vector<TokenTuple>>> results;
    std::int64_t inFlight = 0;
    std::exception_ptr firstError;

    // Waits for one finished chunk and frees its worker. Call it only while inFlight is above
    // zero, otherwise nothing will ever be queued and the wait does not end.
    auto collectOne = [&] {
        Finished done;
        {
            std::unique_lock lock(mutex);
            changed.wait(lock, [&] { return !finished.empty(); });
            done = std::move(finished.front());
            finished.pop_front();
        }
        // Queuing the result is the thread's last step, so this returns quickly. It must happen
        // before the worker is offered again, because assigning to a std::thread that is still
        // joinable terminates the program.
        threads[static_cast<std::size_t>(done.workerIndex)].join();
        if (done.error) {
            // Only the first failure is kept, so errors from siblings that were stopped because of
            // it do not hide the cause.
            if (!firstError) firstError = done.error;
            children.request_stop();
        } else {
            results[static_cast<std::size_t>(done.chunkNumber)] = std::move(done.tokens);
        }
        freeWorkers.push_back(done.workerIndex);
        --inFlight;
    };
    // Must run before process() is left by any path: running threads hold references to its
    // locals, and destroying a joinable thread terminates the program.
    auto drain = [&] {
        while (inFlight > 0) collectOne();
    };

    try {
        std::int64_t position = 0;
        std::int64_t chunkNumber = 0;
        while (position < totalSamples_ && !firstError) {
            if (stop.stop_requested()) throw DecodingCancelled();
            const std::int64_t chunkEnd = std::min(position + chunkSamples_, totalSamples_);
            if (chunkEnd <= position) break;
            // Later chunks also read the samples just before their start as context; the first has
            // none to read.
            const std::int64_t context = chunkNumber == 0 ? 0 : melContextSamples_;
            std::vector<float> samples(static_cast<std::size_t>(chunkEnd - position + context), 0.0f);
            sampleSource_->copySamples(samples.data(), position - context, static_cast<std::int64_t>(samples.size()));
            // Later chunks start after this one's start, so what lies before it is never read again.
            sampleSource_->discardBefore(position - context);

            if (freeWorkers.empty()) collectOne();
            // Collecting may have just recorded a failure, in which case no further chunk is
            // started.
            if (firstError) break;
            const std::int64_t workerIndex = freeWorkers.front();
            freeWorkers.pop_front();
            // Adds the slot for this chunk number, empty until collectOne() fills it, so the
            // number is a valid index by the time the result arrives.
            results.emplace_back();
            // True once the chunk reaches the end of the audio. With a chunk of 238080, a stride
            // of 206080 and 420000 samples, chunk 1 covers everything from 206080 on; the break
            // below prevents a third chunk from starting at 412160 and decoding the tail twice.
            const bool isLast = position + chunkSamples_ >= totalSamples_;
            AsrManager* worker = pool.workers[static_cast<std::size_t>(workerIndex)];
            // The loop's own variables are captured by value because they change while the thread
            // runs, and the samples are moved in. What is captured by reference outlives the
            // thread thanks to drain().
            threads[static_cast<std::size_t>(workerIndex)] =
                std::thread([&, worker, workerIndex, chunkNumber, isLast, position, context,
                             samples = std::move(samples)]() mutable {
                    Finished done{workerIndex, chunkNumber, {}, nullptr};
                    try {
                        done.tokens = transcribeChunk(decoderLayers, std::move(samples), context, position, isLast,
                                                      *worker, passSamples, language, chunkNumber, workerIndex,
                                                      children.get_token())
                                          .tokens;
                    } catch (...) {
                        // An exception leaving a thread function would terminate the program, so
                        // it travels to the calling thread inside the result.
                        done.error = std::current_exception();
                    }
                    std::lock_guard lock(mutex);
                    finished.push_back(std::move(done));
                    changed.notify_one();
                });
            ++inFlight;
            ++chunkNumber;

            if (isLast) break;
            // Reports audio handed out, not audio finished, and runs on the calling thread. The
            // last chunk leaves the loop before this point, so the reported value stays below 1.0.
            if (progressHandler)
                progressHandler(std::clamp(static_cast<double>(chunkEnd) / static_cast<double>(totalSamples_), 0.0, 1.0));
            position += strideSamples_;
            // With every worker busy, waits for one before the next chunk's samples are read,
            // which keeps the audio held in memory to about one chunk per worker.
            if (freeWorkers.empty() && inFlight > 0) collectOne();
        }
        drain();
    } catch (...) {
        // Reached for cancellation and for a throwing sample source or progress handler. Stopping
        // comes before draining so that the remaining chunks can end early.
        children.request_stop();
        drain();
        throw;
    }
    // Comes before the stop test, so a chunk's own error is what the caller sees when both apply.
    if (firstError) std::rethrow_exception(firstError);
    if (stop.stop_requested()) throw DecodingCancelled();

    std::vector<TokenTuple> merged;
    bool first = true;
    for (auto& chunk : results) {
        if (!chunk) continue;
        // The order matters: the text merged so far is always the left side and the next chunk in
        // time the right.
        merged = first ? std::move(*chunk) : mergeChunkResults(merged, *chunk);
        first = false;
    }
    // A merge can place a token from one chunk after a slightly later one from the other. The sort
    // restores time order and, being stable, keeps the merged order among equal timestamps.
    if (merged.size() > 1) sortByTimestamp(merged);

    std::vector<std::int64_t> ids, timestamps, durations;
    std::vector<float> confidences;
    for (const TokenTuple& t : merged) {
        ids.push_back(t.token);
        timestamps.push_back(t.timestamp);
        confidences.push_back(t.confidence);
        durations.push_back(t.duration);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - startTime).count();
    return recognizer.processTranscriptionResult(ids, timestamps, confidences, durations, totalSamples_, seconds);
}

ChunkProcessor::TaskResult ChunkProcessor::transcribeChunk(std::int64_t decoderLayers, std::vector<float> samples,
                                                           std::int64_t contextSamples, std::int64_t chunkStart,
                                                           bool isLastChunk, AsrManager& worker,
                                                           std::int64_t passLength,
                                                           const std::optional<Language>& language,
                                                           std::int64_t chunkNumber, std::int64_t workerIndex,
                                                           std::stop_token stop) const {
    // Nothing is carried over from the previous chunk, which is what lets any worker take any
    // chunk in any order.
    TdtDecoderState state = TdtDecoderState::make(decoderLayers);
    state.reset();
    std::vector<std::int64_t> ids, timestamps, durations;
    std::vector<float> confidences;
    const auto count = static_cast<std::int64_t>(samples.size());
    if (count > 0) {
        // Only the buffer grows; count keeps the real length, so the frame count does not include
        // the padding.
        if (count < passLength) samples.resize(static_cast<std::size_t>(passLength), 0.0f);
        // The context frame is part of the pass: it is decoded past (the decoder starts after it)
        // but counted, so the chunk's own last frame is decoded too, and frame 0 of the pass sits at
        // chunkStart - context on the global time line.
        const auto frames = checkedTruncate<std::int64_t>(std::ceil(static_cast<double>(count) / frameSamples),
                                                          "chunk frame count");
        // For a chunk at 206080 with 1280 context samples, the decoder starts at frame 1 and the
        // offset is (206080 - 1280) / 1280 = 160. Frame 1 of the pass is therefore frame 161
        // overall, which is exactly 206080 / 1280.
        const AsrManager::PassResult pass =
            worker.executeMLInference(samples, count, frames, state, contextSamples / frameSamples, isLastChunk,
                                      (chunkStart - contextSamples) / frameSamples, language, std::move(stop));
        // Otherwise the lists stay empty, and the chunk counts as a success without tokens.
        if (!pass.hypothesis.ySequence.empty() && pass.encoderSequenceLength != 0) {
            ids = pass.hypothesis.ySequence;
            timestamps = pass.hypothesis.timestamps;
            confidences = pass.hypothesis.tokenConfidences;
            durations = pass.hypothesis.tokenDurations;
        }
    }
    if (ids.size() != timestamps.size() || ids.size() != confidences.size())
        throw ASRError::processingFailed("Token, timestamp, and confidence arrays are misaligned");
    // Durations are optional: when their number does not fit, all become 0 instead of failing the
    // chunk or letting zipTokens() cut tokens off.
    if (durations.size() != ids.size()) durations.assign(ids.size(), 0);
    return TaskResult{chunkNumber, zipTokens(ids, timestamps, confidences, durations), workerIndex};
}

// Stops at the shortest list, so surplus entries are dropped silently. transcribeChunk() makes the
// lengths equal beforehand.
std::vector<TokenTuple> ChunkProcessor::zipTokens(const std::vector<std::int64_t>& tokens,
                                                  const std::vector<std::int64_t>& timestamps,
                                                  const std::vector<float>& confidences,
                                                  const std::vector<std::int64_t>& durations) {
    std::vector<TokenTuple> out;
    const std::size_t n = std::min({tokens.size(), timestamps.size(), confidences.size(), durations.size()});
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) out.push_back({tokens[i], timestamps[i], confidences[i], durations[i]});
    return out;
}

void ChunkProcessor::sortByTimestamp(std::vector<TokenTuple>& tokens) {
    std::stable_sort(tokens.begin(), tokens.end(),
                     [](const TokenTuple& a, const TokenTuple& b) { return a.timestamp < b.timestamp; });
}

// Cuts both lists at one time, so the overlap is not taken twice. With leftEnd 10.0 and rightStart
// 8.0 the cut is at 9.0: the left side supplies what starts earlier, the right side what starts at
// 9.0 or later.
std::vector<TokenTuple> ChunkProcessor::mergeByMidpoint(const std::vector<TokenTuple>& left,
                                                        const std::vector<TokenTuple>& right, double leftEnd,
                                                        double rightStart) {
    const double frame = ASRConstants::secondsPerEncoderFrame;
    const double midpoint = (leftEnd + rightStart) / 2;
    std::vector<TokenTuple> out;
    for (const TokenTuple& t : left)
        if (frame * static_cast<double>(t.timestamp) < midpoint) out.push_back(t);
    for (const TokenTuple& t : right)
        if (frame * static_cast<double>(t.timestamp) >= midpoint) out.push_back(t);
    return out;
}

// Joins two lists at tokens known to be the same; the pairs must rise in both indices. Left A B C
// D and right C x D E with pairs (2,0) and (3,2) give A B C x D E. Right tokens before the first
// pair and left tokens after the last are dropped.
std::vector<TokenTuple> ChunkProcessor::mergeUsingMatches(
    const std::vector<TokenTuple>& left, const std::vector<TokenTuple>& right,
    const std::vector<std::pair<std::int64_t, std::int64_t>>& matches) {
    if (matches.empty()) return left;
    // Adjacent pairs have nothing between them, so an empty or reversed range yields an empty
    // list.
    auto slice = [](const std::vector<TokenTuple>& list, std::int64_t from, std::int64_t to) {
        from = std::clamp<std::int64_t>(from, 0, static_cast<std::int64_t>(list.size()));
        to = std::clamp<std::int64_t>(to, 0, static_cast<std::int64_t>(list.size()));
        return from < to ? std::vector<TokenTuple>(list.begin() + from, list.begin() + to) : std::vector<TokenTuple>{};
    };
    std::vector<TokenTuple> out = slice(left, 0, matches.front().first);
    for (std::size_t m = 0; m < matches.size(); ++m) {
        const auto [l, r] = matches[m];
        out.push_back(left[static_cast<std::size_t>(l)]);
        if (m + 1 < matches.size()) {
            const auto leftGap = slice(left, l + 1, matches[m + 1].first);
            const auto rightGap = slice(right, r + 1, matches[m + 1].second);
            // Between two pairs the side with more tokens wins, on the view that the other missed
            // some; a tie keeps the left.
            const auto& gap = rightGap.size() > leftGap.size() ? rightGap : leftGap;
            out.insert(out.end(), gap.begin(), gap.end());
        }
    }
    const auto tail = slice(right, matches.back().second + 1, static_cast<std::int64_t>(right.size()));
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
}

std::vector<TokenTuple> ChunkProcessor::mergeChunkResults(const std::vector<TokenTuple>& left,
                                                          const std::vector<TokenTuple>& right) const {
    if (left.empty()) return right;
    if (right.empty()) return left;
    const double frame = ASRConstants::secondsPerEncoderFrame;
    // The end of the last token's frame, hence the + 1. If the right side starts at or after it,
    // the lists do not overlap and are simply joined.
    const double leftEnd = frame * static_cast<double>(left.back().timestamp + 1);
    const double rightStart = frame * static_cast<double>(right.front().timestamp);
    if (rightStart >= leftEnd) {
        std::vector<TokenTuple> out = left;
        out.insert(out.end(), right.begin(), right.end());
        return out;
    }

    // Limits the search to tokens near the seam, since the left list holds everything merged so
    // far. With rightStart 13, leftEnd 15 and an overlap of 2 s, left tokens ending after 11 and
    // right tokens starting before 17 qualify.
    std::vector<IndexedToken> leftCandidates, rightCandidates;
    for (std::size_t i = 0; i < left.size(); ++i) {
        const double start = frame * static_cast<double>(left[i].timestamp);
        if (start + frame > rightStart - overlapSeconds_)
            leftCandidates.push_back({static_cast<std::int64_t>(i), left[i], start, start + frame});
    }
    for (std::size_t i = 0; i < right.size(); ++i) {
        const double start = frame * static_cast<double>(right[i].timestamp);
        if (start < leftEnd + overlapSeconds_)
            rightCandidates.push_back({static_cast<std::int64_t>(i), right[i], start, start + frame});
    }
    // A single token on either side is too little to align by, so the lists are cut by time
    // instead.
    if (leftCandidates.size() < 2 || rightCandidates.size() < 2)
        return mergeByMidpoint(left, right, leftEnd, rightStart);

    // Half the requested overlap, so 2.0 s allows times to differ by less than 1.0 s. This uses
    // the seconds as given, not the capped and rounded overlapSamples_.
    const double tolerance = overlapSeconds_ * 0.5;
    auto matches = [tolerance](const IndexedToken& a, const IndexedToken& b) {
        return a.token.token == b.token.token && std::abs(a.start - b.start) < tolerance;
    };
    // Searches for the longest unbroken run of matching tokens over all pairs of starting points.
    // The strict comparison keeps the earliest run among equals.
    std::size_t bestLeft = 0, bestRight = 0, bestLength = 0;
    for (std::size_t k = 0; k < leftCandidates.size(); ++k)
        for (std::size_t l = 0; l < rightCandidates.size(); ++l) {
            if (!matches(leftCandidates[k], rightCandidates[l])) continue;
            std::size_t length = 0;
            while (k + length < leftCandidates.size() && l + length < rightCandidates.size() &&
                   matches(leftCandidates[k + length], rightCandidates[l + length]))
                ++length;
            if (length > bestLength) {
                bestLeft = k;
                bestRight = l;
                bestLength = length;
            }
        }
    std::vector<std::pair<std::int64_t, std::int64_t>> pairs;
    // The run is accepted only if it covers half the left candidates, rounded down: 5 candidates
    // need a run of 2.
    if (bestLength > 0 && bestLength >= leftCandidates.size() / 2) {
        for (std::size_t i = 0; i < bestLength; ++i)
            pairs.emplace_back(leftCandidates[bestLeft + i].index, rightCandidates[bestRight + i].index);
        return mergeUsingMatches(left, right, pairs);
    }
    // Without a long enough run, matches with gaps between them are accepted. The returned pairs
    // index the candidate lists and are translated to positions in the full lists.
    for (const auto& [l, r] : SequenceMatch::longestCommonSubsequence(leftCandidates, rightCandidates, matches))
        pairs.emplace_back(leftCandidates[static_cast<std::size_t>(l)].index,
                           rightCandidates[static_cast<std::size_t>(r)].index);
    if (!pairs.empty()) return mergeUsingMatches(left, right, pairs);
    // No common token was found near the seam, so time is the only remaining guide.
    return mergeByMidpoint(left, right, leftEnd, rightStart);
}

} // namespace sonexa
