/*
 * Folds each prediction into the streaming state: a FIFO of recent embeddings and the speaker
 * cache behind it. streamingUpdate returns the chunk's own frames as confirmed and its right
 * context as tentative, and appends the own embeddings to the FIFO. When the FIFO exceeds its
 * limit, its oldest frames move to the cache, and silent ones among them feed a running mean
 * embedding. When the cache overflows in turn, compressSpkcache picks the best frames per speaker.
 * Embeddings, probabilities and length counters must stay in step, since offsets are computed from
 * the lengths.
 */
#include "toolkit/diarization/streaming/sortformer/SortformerStateUpdater.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <string>

#include "toolkit/diarization/streaming/sortformer/SortformerError.h"

namespace sonexa {

namespace {

constexpr float ln2 = 0.6931472f;
constexpr float negativeInfinity = -std::numeric_limits<float>::infinity();

// Bounds count floats, not frames, so callers multiply by the frame width. `to` and `from` must be
// different vectors, because inserting a vector's own range into itself is undefined.
void appendRange(std::vector<float>& to, const std::vector<float>& from, std::int64_t begin, std::int64_t end) {
    to.insert(to.end(), from.begin() + begin, from.begin() + end);
}

// Adds `bonus` to the `count` best finite-or-positive scores of one speaker; ties favour the earlier frame.
void boostBest(std::vector<float>& scores, std::int64_t frames, std::int64_t speakers, std::int64_t speaker,
               std::int64_t count, float bonus) {
    if (frames <= 0 || speakers <= 0 || count <= 0) return;
    std::vector<std::int64_t> candidates;
    // Excluded frames are left out, so they never use up a place among the `count` best.
    for (std::int64_t f = 0; f < frames; ++f)
        if (scores[std::size_t(f * speakers + speaker)] != negativeInfinity) candidates.push_back(f);
    std::stable_sort(candidates.begin(), candidates.end(), [&](std::int64_t a, std::int64_t b) {
        return scores[std::size_t(a * speakers + speaker)] > scores[std::size_t(b * speakers + speaker)];
    });
    const std::int64_t take = std::min<std::int64_t>({count, frames, std::int64_t(candidates.size())});
    for (std::int64_t i = 0; i < take; ++i) scores[std::size_t(candidates[std::size_t(i)] * speakers + speaker)] += bonus;
}

} // namespace

SortformerStateUpdater::SortformerStateUpdater(SortformerConfig config) : config_(config) {}

// Expects predictions as n values per frame for the cache (s frames), the FIFO (f), then the chunk
// with its contexts. lc and rc are counted in embedding frames, not mel frames.
StreamingUpdateResult SortformerStateUpdater::streamingUpdate(SortformerStreamingState& state,
                                                              const std::vector<float>& chunkEmbeddings,
                                                              const std::vector<float>& predictions,
                                                              std::int64_t lc, std::int64_t rc) const {
    const std::int64_t n = config_.numSpeakers;
    const std::int64_t d = config_.preEncoderDims;
    const std::int64_t s = state.spkcacheLength;
    const std::int64_t f = state.fifoLength;
    const auto count = std::int64_t(predictions.size());

    if (f > 0) {
        if (count < n * (s + f))
            throw SortformerError::insufficientPredsLength("Not enough predictions for FIFO in streaming update: " +
                                                           std::to_string(n * (s + f)) + " > " + std::to_string(count));
        // The model has just predicted the FIFO frames again with newer context, so the fresh
        // values replace the stored ones. With n 4, s 188 and f 40 they are floats 752 to 912.
        state.fifoPreds = std::vector<float>(predictions.begin() + n * s, predictions.begin() + n * (s + f));
    }

    const std::int64_t totalFrames = std::int64_t(chunkEmbeddings.size()) / d;
    // The chunk's own frames: 14 embedding frames with lc 1 and rc 7 leave 6. Zero is accepted and
    // adds nothing to the FIFO.
    const std::int64_t c = totalFrames - lc - rc;
    if (c < 0)
        throw SortformerError::insufficientChunkLength("Chunk of " + std::to_string(totalFrames) +
                                                       " embedding frames is shorter than its contexts (" +
                                                       std::to_string(lc) + " + " + std::to_string(rc) + ")");
    if (std::int64_t(chunkEmbeddings.size()) < d * (lc + c))
        throw SortformerError::insufficientChunkLength("Not enough chunk embeddings for streaming update: " +
                                                       std::to_string(d * (lc + c)) + " > " +
                                                       std::to_string(chunkEmbeddings.size()));

    const std::int64_t begin = s + f + lc;
    const std::int64_t end = begin + c;
    // Checks the larger need first; the inner test then picks the message, depending on whether
    // the own frames or just the right context fall short.
    if (count < n * (end + rc)) {
        if (count >= n * end)
            throw SortformerError::insufficientPredsLength(
                "Not enough predictions for tentative predictions in streaming update: " + std::to_string(n * (end + rc)) +
                " > " + std::to_string(count));
        throw SortformerError::insufficientPredsLength("Not enough predictions for chunk in streaming update: " +
                                                       std::to_string(n * end) + " > " + std::to_string(count));
    }
    StreamingUpdateResult result;
    result.numSpeakers = n;
    result.confirmed.assign(predictions.begin() + n * begin, predictions.begin() + n * end);
    result.tentative.assign(predictions.begin() + n * end, predictions.begin() + n * (end + rc));

    // Neither context enters the FIFO. Neighbouring chunks overlap by their contexts, so storing
    // those too would repeat frames.
    appendRange(state.fifo, chunkEmbeddings, d * lc, d * (lc + c));
    state.fifoLength = f + c;
    if (state.fifoPreds)
        state.fifoPreds->insert(state.fifoPreds->end(), result.confirmed.begin(), result.confirmed.end());
    else
        state.fifoPreds = result.confirmed;

    if (state.fifoLength > config_.fifoLen) {
        // Pops at least one update period, so the cache is not touched on every chunk. With
        // fifoLen 40 and a period of 31, 46 frames pop 31 and 100 frames pop 60. The outer minimum
        // guards against a period longer than the FIFO.
        const std::int64_t pop =
            std::min(state.fifoLength, std::max(config_.spkcacheUpdatePeriod, state.fifoLength - config_.fifoLen));
        auto& fifoPreds = *state.fifoPreds;
        const std::vector<float> poppedPreds(fifoPreds.begin(), fifoPreds.begin() + pop * n);

        // Must run before the erase below, as it reads the popped embeddings from the front of the
        // FIFO.
        for (std::int64_t frame = 0; frame < pop; ++frame) {
            float sum = 0;
            for (std::int64_t k = 0; k < n; ++k) sum += poppedPreds[std::size_t(frame * n + k)];
            // A frame is silent when the summed probabilities of all speakers stay below the
            // threshold. The negated test also skips a NaN sum, which would otherwise spoil the
            // mean for good.
            if (!(sum < config_.silenceThreshold)) continue;
            const float seen = float(state.silenceFrameCount);
            const std::int64_t width = std::min<std::int64_t>(d, std::int64_t(state.meanSilenceEmbedding.size()));
            for (std::int64_t k = 0; k < width; ++k) {
                float& mean = state.meanSilenceEmbedding[std::size_t(k)];
                // Running mean without stored history: a mean of 0.2 over 3 frames and a new 0.6
                // give (0.6 + 0.6) / 4 = 0.3.
                mean = (mean * seen + state.fifo[std::size_t(frame * d + k)]) / (seen + 1.0f);
            }
            state.silenceFrameCount += 1;
        }

        state.spkcache.insert(state.spkcache.end(), state.fifo.begin(), state.fifo.begin() + pop * d);
        state.fifo.erase(state.fifo.begin(), state.fifo.begin() + pop * d);
        fifoPreds.erase(fifoPreds.begin(), fifoPreds.begin() + pop * n);
        state.fifoLength -= pop;
        state.spkcacheLength += pop;
        if (state.spkcachePreds)
            state.spkcachePreds->insert(state.spkcachePreds->end(), poppedPreds.begin(), poppedPreds.end());

        if (state.spkcacheLength > config_.spkcacheLen) {
            if (!state.spkcachePreds) {
                // The cache's probabilities are kept from its first overflow on: this prediction's
                // values for the cache frames, then the frames that just arrived.
                std::vector<float> preds(predictions.begin(), predictions.begin() + n * s);
                // Gives s + pop frames, equal to the updated spkcacheLength by which
                // compressSpkcache indexes.
                preds.insert(preds.end(), poppedPreds.begin(), poppedPreds.end());
                state.spkcachePreds = std::move(preds);
            }
            compressSpkcache(state);
        }
    }
    return result;
}

std::vector<float> SortformerStateUpdater::compressionScores(const std::vector<float>& p, std::int64_t frames) const {
    const std::int64_t n = config_.numSpeakers;
    const float t = config_.predScoreThreshold;
    // The clamp keeps the logarithm's argument at or above the threshold, so a probability of 1
    // does not give minus infinity when the threshold is positive.
    auto complement = [t](float value) { return std::log(1.0f - std::clamp(value, 0.0f, 1.0f - t)); };
    std::vector<float> scores(std::size_t(frames * n));
    for (std::int64_t f = 0; f < frames; ++f) {
        float nobody = 0;
        for (std::int64_t s = 0; s < n; ++s) nobody += complement(p[std::size_t(f * n + s)]);
        for (std::int64_t s = 0; s < n; ++s) {
            const float value = p[std::size_t(f * n + s)];
            scores[std::size_t(f * n + s)] = std::log(std::max(value, t)) - complement(value) + ln2 + nobody;
        }
    }
    return scores;
}

// Needs spkcachePreds to be set and to hold spkcacheLength frames. It leaves exactly spkcacheLen
// frames, ordered by speaker and then by time.
void SortformerStateUpdater::compressSpkcache(SortformerStreamingState& state) const {
    const std::int64_t n = config_.numSpeakers;
    const std::int64_t d = config_.preEncoderDims;
    const std::int64_t k = state.spkcacheLength;
    const std::int64_t l = config_.spkcacheLen;
    const std::int64_t q = config_.spkcacheSilFramesPerSpk;
    const std::vector<float>& p = *state.spkcachePreds;

    // Each speaker's share of the cache without its silence places, by integer division: 188 / 4 -
    // 3 = 44. Rates of 0.75, 1.5 and 0.5 would then give 33, 66 and 22 frames.
    const float budget = float(l / n - q);
    const auto strong = std::int64_t(config_.strongBoostRate * budget);
    const auto weak = std::int64_t(config_.weakBoostRate * budget);
    const auto minPos = std::int64_t(config_.minPosScoresRate * budget);

    std::vector<float> scores = compressionScores(p, k);
    // Counted in a pass of its own, since the next loop needs the final totals to decide what to
    // exclude.
    std::vector<std::int64_t> positives(std::size_t(n), 0);
    for (std::int64_t f = 0; f < k; ++f)
        for (std::int64_t s = 0; s < n; ++s)
            if (p[std::size_t(f * n + s)] > 0.5f && scores[std::size_t(f * n + s)] > 0) ++positives[std::size_t(s)];
    for (std::int64_t f = 0; f < k; ++f)
        for (std::int64_t s = 0; s < n; ++s) {
            float& score = scores[std::size_t(f * n + s)];
            const float prob = p[std::size_t(f * n + s)];
            // A frame where the speaker is unlikely is always excluded. A non-positive score,
            // typical of overlapping speech, is excluded only if the speaker has enough positive
            // frames without it.
            if (prob <= 0.5f || (score <= 0 && positives[std::size_t(s)] >= minPos)) score = negativeInfinity;
        }
    // Frames past the first l get an extra bonus; excluded ones stay at minus infinity after the
    // addition.
    for (std::int64_t f = l; f < k; ++f)
        for (std::int64_t s = 0; s < n; ++s) scores[std::size_t(f * n + s)] += config_.scoresBoostLatest;
    // Gives each speaker's best frames a lead, so one dominant speaker does not crowd out the
    // rest. The two boosts add up: a frame in both groups gains 3 ln 2, about 2.08.
    for (std::int64_t s = 0; s < n; ++s) boostBest(scores, k, n, s, strong, 2.0f * ln2);
    for (std::int64_t s = 0; s < n; ++s) boostBest(scores, k, n, s, weak, ln2);

    // Pairs flattened as speaker x (frames + placeholders) + frame; placeholders score +infinity.
    const std::int64_t width = k + q;
    // With k 219 and q 3 the width is 222, so speaker 1 at frame 5 is index 227, while 219 to 221
    // are speaker 0's placeholders.
    std::vector<std::int64_t> order(std::size_t(n * width));
    std::iota(order.begin(), order.end(), 0);
    auto scoreOf = [&](std::int64_t index) {
        const std::int64_t s = index / width, f = index % width;
        return f >= k ? std::numeric_limits<float>::infinity() : scores[std::size_t(f * n + s)];
    };
    // Placeholders come first, which reserves q silence places per speaker as far as l allows.
    // Equal scores keep index order: lower speaker, then earlier frame.
    std::stable_sort(order.begin(), order.end(), [&](std::int64_t a, std::int64_t b) { return scoreOf(a) > scoreOf(b); });

    // A disabled place sorts behind every real index, as the placeholder index does.
    constexpr std::int64_t disabled = std::numeric_limits<std::int64_t>::max();
    std::vector<std::int64_t> picked;
    picked.reserve(std::size_t(l));
    for (std::int64_t i = 0; i < l; ++i) {
        if (i < std::int64_t(order.size()) && scoreOf(order[std::size_t(i)]) != negativeInfinity)
            picked.push_back(order[std::size_t(i)]);
        else
            picked.push_back(disabled);
    }
    // Returns from score order to index order, which groups the picks by speaker, in time order,
    // with the placeholders closing each group. A frame picked for two speakers appears twice.
    std::sort(picked.begin(), picked.end());

    std::vector<float> cache;
    cache.reserve(std::size_t((l + config_.spkcacheUpdatePeriod) * d));
    std::vector<float> preds;
    preds.reserve(std::size_t((l + config_.spkcacheUpdatePeriod) * n));
    for (const std::int64_t index : picked) {
        // A disabled place is mapped to k, the first placeholder frame, so both kinds take the
        // silence branch.
        const std::int64_t frame = index == disabled ? k : index % width;
        if (frame >= k) {
            // Silence places get the running mean embedding, filled up with zeros to d values, and
            // zero probability for every speaker.
            std::vector<float> silence = state.meanSilenceEmbedding;
            silence.resize(std::size_t(d), 0.0f);
            cache.insert(cache.end(), silence.begin(), silence.end());
            preds.insert(preds.end(), std::size_t(n), 0.0f);
        } else {
            appendRange(cache, state.spkcache, frame * d, (frame + 1) * d);
            appendRange(preds, p, frame * n, (frame + 1) * n);
        }
    }
    // Replaced only after the loop, because it still reads the old cache, and `p` refers to the
    // old probabilities.
    state.spkcache = std::move(cache);
    state.spkcachePreds = std::move(preds);
    state.spkcacheLength = l;
}

} // namespace sonexa
