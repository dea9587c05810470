/*
 * Checks how one model output moves the streaming state on. The updater splits the chunk's
 * probabilities into confirmed and tentative ones, appends the confirmed frames to the FIFO, moves
 * the oldest FIFO frames to the speaker cache when the FIFO overflows, and compresses the cache
 * when that overflows in turn. Frames leaving the FIFO also feed a running mean of silence, which
 * the compressed cache uses as filler. Predictions are laid out as cache, FIFO, then chunk rows,
 * so their length has to match the state passed in.
 */
#include <algorithm>
#include <numeric>

#include <gtest/gtest.h>

#include "toolkit/diarization/streaming/sortformer/SortformerError.h"
#include "toolkit/diarization/streaming/sortformer/SortformerStateUpdater.h"

using namespace sonexa;

namespace {

constexpr std::int64_t D = 512;
constexpr std::int64_t N = 4;

// Frame-major embeddings: every value of frame f is values[f].
std::vector<float> embeddings(const std::vector<float>& values) {
    std::vector<float> out;
    // A frame repeats one value across its whole width, so the first value of a row is enough to
    // identify the frame.
    for (float v : values) out.insert(out.end(), D, v);
    return out;
}

std::vector<float> probabilities(std::int64_t frames, const std::function<std::array<float, 4>(std::int64_t)>& row) {
    std::vector<float> out;
    for (std::int64_t f = 0; f < frames; ++f) {
        const auto r = row(f);
        out.insert(out.end(), r.begin(), r.end());
    }
    return out;
}

std::array<float, 4> speaking(std::int64_t speaker) {
    // The row sums to 0.95 + 3 x 0.02 = 1.01, far above the 0.2 below which a frame counts as
    // silent, and none of its values is 0.
    std::array<float, 4> r{0.02f, 0.02f, 0.02f, 0.02f};
    r[std::size_t(speaker)] = 0.95f;
    return r;
}

// A state holding `fifoFrames` FIFO frames and `cacheFrames` cache frames, embeddings numbered from 1000.
SortformerStreamingState stateWith(std::int64_t cacheFrames, std::int64_t fifoFrames) {
    SortformerStreamingState state(SortformerConfig::defaultConfig());
    std::vector<float> ids(static_cast<std::size_t>(cacheFrames));
    std::iota(ids.begin(), ids.end(), 1000.0f);
    state.spkcache = embeddings(ids);
    state.spkcacheLength = cacheFrames;
    ids.resize(std::size_t(fifoFrames));
    // Cache frames count from 1000 and FIFO frames from 2000, so an embedding found later tells
    // both where the frame came from and its place in time.
    std::iota(ids.begin(), ids.end(), 2000.0f);
    state.fifo = embeddings(ids);
    state.fifoLength = fifoFrames;
    // Four values per FIFO frame keep the lengths in step. The zeros are placeholders: the tests
    // pass fresh probabilities for these frames.
    state.fifoPreds = std::vector<float>(std::size_t(fifoFrames * N), 0.0f);
    return state;
}

} // namespace

TEST(SortformerStateUpdaterTest, FirstChunkEntersTheFifo) {
    SortformerStateUpdater updater(SortformerConfig::defaultConfig());
    SortformerStreamingState state(SortformerConfig::defaultConfig());
    std::vector<float> preds(13 * N);
    std::iota(preds.begin(), preds.end(), 0.0f);
    // With no left context and 7 frames of look-ahead, 13 - 0 - 7 = 6 frames are confirmed, 24
    // values, and the other 28 are tentative. Cache and FIFO are empty, so the chunk's rows start
    // at 0.
    const auto result = updater.streamingUpdate(state, embeddings(std::vector<float>(13, 1.0f)), preds, 0, 7);
    EXPECT_EQ(result.confirmed, std::vector<float>(preds.begin(), preds.begin() + 24));
    EXPECT_EQ(result.tentative, std::vector<float>(preds.begin() + 24, preds.end()));
    EXPECT_EQ(state.fifoLength, 6);
    EXPECT_EQ(state.fifo.size(), std::size_t(6 * D));
    EXPECT_EQ(state.fifoPreds, result.confirmed);
    EXPECT_EQ(state.spkcacheLength, 0);
}

TEST(SortformerStateUpdaterTest, OverflowingFifoMovesAtLeastThePeriod) {
    const SortformerStateUpdater updater(SortformerConfig::defaultConfig());
    // Each chunk confirms 14 - 1 - 7 = 6 frames for a FIFO of 40. From 40 it grows to 46, and the
    // excess of 6 is raised to the period of 31; from 74 it grows to 80, and the excess of 40 is
    // larger than the period and moves as it is.
    for (const auto& [fifoBefore, moved] : std::vector<std::pair<std::int64_t, std::int64_t>>{{40, 31}, {74, 40}}) {
        auto state = stateWith(0, fifoBefore);
        const auto preds = probabilities(fifoBefore + 14, [](std::int64_t) { return speaking(0); });
        updater.streamingUpdate(state, embeddings(std::vector<float>(14, 7.0f)), preds, 1, 7);
        EXPECT_EQ(state.spkcacheLength, moved) << fifoBefore;
        EXPECT_EQ(state.fifoLength, fifoBefore + 6 - moved);
        EXPECT_EQ(state.spkcache[0], 2000.0f);
        // The oldest frames leave first, so the FIFO now begins right after the last one moved.
        EXPECT_EQ(state.fifo[0], 2000.0f + float(moved));
        // The cache keeps no probabilities until it first overflows.
        EXPECT_FALSE(state.spkcachePreds);
    }
}

TEST(SortformerStateUpdaterTest, SilentFramesFeedTheSilenceMean) {
    const SortformerStateUpdater updater(SortformerConfig::defaultConfig());
    // 46 frames in the FIFO move 31 to the cache, which covers the three low frames at the front.
    auto state = stateWith(0, 40);
    const auto preds = probabilities(40 + 14, [](std::int64_t f) -> std::array<float, 4> {
        if (f == 0) return {0.19f, 0, 0, 0};
        if (f == 1) return {0.1f, 0.1f, 0, 0};
        if (f == 2) return {0.05f, 0.05f, 0.05f, 0.04f};
        return speaking(1);
    });
    updater.streamingUpdate(state, embeddings(std::vector<float>(14, 7.0f)), preds, 1, 7);
    // Frames 0 (sum 0.19) and 2 (0.19) are silent; frame 1 (sum exactly 0.2) is not.
    EXPECT_EQ(state.silenceFrameCount, 2);
    EXPECT_FLOAT_EQ(state.meanSilenceEmbedding[0], (2000.0f + 2002.0f) / 2);
    EXPECT_FLOAT_EQ(state.meanSilenceEmbedding[511], (2000.0f + 2002.0f) / 2);
}

TEST(SortformerStateUpdaterTest, FirstCacheOverflowCompressesToCapacity) {
    const SortformerStateUpdater updater(SortformerConfig::defaultConfig());
    // 180 cache frames plus the 31 moved ones make 211, more than the capacity of 188.
    auto state = stateWith(180, 40);
    // A marker for the filler: all frames speak here, so nothing is added to the mean and it stays
    // at -3.
    state.meanSilenceEmbedding.assign(D, -3.0f);
    // Cache and FIFO frames take turns among speakers 0, 1 and 2; speaker 3 never speaks.
    const auto preds = probabilities(180 + 40 + 14, [](std::int64_t f) { return speaking(f % 3); });
    updater.streamingUpdate(state, embeddings(std::vector<float>(14, 7.0f)), preds, 1, 7);
    ASSERT_EQ(state.spkcacheLength, 188);
    // From the first overflow on the cache keeps its own probabilities, one row for each frame.
    ASSERT_TRUE(state.spkcachePreds);
    ASSERT_EQ(state.spkcachePreds->size(), std::size_t(188 * N));
    ASSERT_EQ(state.spkcache.size(), std::size_t(188 * D));

    // Groups by speaker, in time order, each closed by three silence frames.
    std::int64_t speaker = 0, run = 0, groups = 0;
    // Reset with each group, because time order holds within one speaker's frames and starts over
    // with the next speaker.
    float lastFrame = -1;
    for (std::int64_t f = 0; f < 188; ++f) {
        const float* p = state.spkcachePreds->data() + f * N;
        // Filler rows are exactly 0, while real frames hold at least 0.02, so the comparison needs
        // no tolerance.
        const bool silent = std::all_of(p, p + N, [](float v) { return v == 0.0f; });
        if (silent) {
            EXPECT_EQ(state.spkcache[std::size_t(f * D)], -3.0f);
            if (++run == 3) {
                ++groups;
                ++speaker;
                run = 0;
                lastFrame = -1;
            }
            continue;
        }
        // A speech frame may not interrupt a run of filler: the three silence frames stand
        // together.
        EXPECT_EQ(run, 0) << f;
        EXPECT_EQ(std::max_element(p, p + N) - p, speaker) << f;
        // Strictly rising numbers show time order and also that no frame is taken twice for a
        // speaker.
        EXPECT_GT(state.spkcache[std::size_t(f * D)], lastFrame) << f;
        lastFrame = state.spkcache[std::size_t(f * D)];
    }
    // The speaker who never speaks still gets a group, made of filler alone. Four groups take 4 x
    // 3 = 12 places, which leaves 176 for the 211 candidates.
    EXPECT_EQ(groups, 4);
}

TEST(SortformerStateUpdaterTest, TooFewScoredFramesLeaveSilenceAtTheEnd) {
    const SortformerStateUpdater updater(SortformerConfig::defaultConfig());
    auto state = stateWith(180, 40);
    state.meanSilenceEmbedding.assign(D, -3.0f);
    const auto preds = probabilities(180 + 40 + 14, [](std::int64_t f) -> std::array<float, 4> {
        // Only the first 10 cache frames speak; the others sum to 0.04 and are silent, so far
        // fewer than 188 frames are worth keeping.
        return f < 10 ? speaking(0) : std::array<float, 4>{0.01f, 0.01f, 0.01f, 0.01f};
    });
    updater.streamingUpdate(state, embeddings(std::vector<float>(14, 7.0f)), preds, 1, 7);
    ASSERT_EQ(state.spkcacheLength, 188);
    EXPECT_EQ(state.spkcache[0], 1000.0f);
    EXPECT_EQ(state.spkcache[std::size_t(9 * D)], 1009.0f);
    // The 31 moved frames were silent: the silence mean is theirs, and it fills the tail.
    EXPECT_FLOAT_EQ(state.meanSilenceEmbedding[0], 2015.0f);
    EXPECT_EQ(state.spkcache[std::size_t(187 * D)], state.meanSilenceEmbedding[0]);
    EXPECT_EQ((*state.spkcachePreds)[187 * N], 0.0f);
}

TEST(SortformerStateUpdaterTest, ShortInputsAreRejected) {
    const SortformerStateUpdater updater(SortformerConfig::defaultConfig());
    auto state = stateWith(0, 10);
    // Rows are needed for the 10 FIFO frames and all 14 chunk frames, tentative ones included: 4 x
    // 24 = 96 values, and 95 are given.
    const std::int64_t needed = N * (10 + 14);
    try {
        updater.streamingUpdate(state, embeddings(std::vector<float>(14, 1.0f)), std::vector<float>(needed - 1), 1, 7);
        ADD_FAILURE() << "no error";
    } catch (const SortformerError& error) {
        EXPECT_EQ(error.kind(), SortformerError::Kind::insufficientPredsLength);
        EXPECT_EQ(error.payload(), "Not enough predictions for tentative predictions in streaming update: " +
                                       std::to_string(needed) + " > " + std::to_string(needed - 1));
    }
    // The lengths are checked before the state is touched, so a rejected call leaves the FIFO as
    // it was and the same state serves the next cases.
    EXPECT_EQ(state.fifoLength, 10);
    try {
        // 20 values are too few for the FIFO's 4 x 10 alone, and that shortage is reported ahead
        // of the chunk's.
        updater.streamingUpdate(state, embeddings(std::vector<float>(14, 1.0f)), std::vector<float>(20), 1, 7);
        ADD_FAILURE() << "no error";
    } catch (const SortformerError& error) {
        EXPECT_EQ(error.payload(), "Not enough predictions for FIFO in streaming update: 40 > 20");
    }
    // Here the 200 predictions suffice, but 5 embedding frames cannot hold 1 frame of left context
    // and 7 of look-ahead.
    EXPECT_THROW(updater.streamingUpdate(state, embeddings(std::vector<float>(5, 1.0f)), std::vector<float>(200), 1, 7),
                 SortformerError);
}
