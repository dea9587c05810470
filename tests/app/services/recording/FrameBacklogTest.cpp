#include "app/services/recording/FrameBacklog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <thread>

using namespace parlora;

namespace {

std::vector<float> count(float from, std::size_t n)
{
    std::vector<float> frames(n);
    std::iota(frames.begin(), frames.end(), from);
    return frames;
}

} // namespace

// What a writer takes out is what the capture put in, in order, in pieces of the size it asks for,
// whatever the sizes put in; past the capacity frames are dropped and counted, never reordered, and
// come out as silence of their length.
TEST(FrameBacklog, HandsOnEveryFrameInOrderUpToItsCapacity)
{
    struct Case {
        const char* name;
        std::size_t capacity;
        std::vector<std::size_t> puts;
        std::size_t takeAtMost;
        std::size_t kept;
    };
    const Case cases[] = {
        {"pieces as put", 100, {10, 10, 10}, 10, 30},
        {"pieces joined", 100, {3, 4, 5}, 100, 12},
        {"a piece split", 100, {25}, 10, 25},
        {"full: the rest dropped", 20, {15, 10, 5}, 7, 20},
        {"nothing fits", 0, {5}, 5, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FrameBacklog backlog(c.capacity);
        std::size_t put = 0, dropped = 0;
        for (const std::size_t n : c.puts) {
            dropped += backlog.put(count(float(put), n));
            put += n;
        }
        EXPECT_EQ(backlog.queuedFrames(), c.kept);
        EXPECT_EQ(backlog.peakFrames(), c.kept);
        EXPECT_EQ(backlog.droppedFrames(), put - c.kept);
        EXPECT_EQ(dropped, put - c.kept);
        EXPECT_EQ(backlog.pendingFrames(), put);
        backlog.close();
        std::vector<float> taken, piece;
        while (backlog.take(piece, c.takeAtMost)) {
            EXPECT_LE(piece.size(), c.takeAtMost);
            taken.insert(taken.end(), piece.begin(), piece.end());
        }
        std::vector<float> expected = count(0, c.kept);
        expected.resize(put, 0.0f);
        EXPECT_EQ(taken, expected);
        EXPECT_EQ(backlog.queuedFrames(), 0u);
        EXPECT_EQ(backlog.pendingFrames(), 0u);
        EXPECT_EQ(backlog.put(count(0, 3)), 3u) << "a closed backlog takes nothing";
    }
}

// A writer held by the disk past the capacity: the frames that found no room come out as silence
// exactly where they were captured, so everything after the hold keeps its time, while memory holds
// no more than the capacity.
TEST(FrameBacklog, FramesDroppedWhileTheWriterIsHeldComeOutAsSilenceInTheirPlace)
{
    // An operation of the capture (put that many frames) or of the writer (take that many at most).
    struct Step {
        enum { put, take } what;
        std::size_t frames;
    };
    struct Case {
        const char* name;
        std::size_t capacity;
        std::vector<Step> steps;
        std::vector<float> written; // what the writer has taken in the end; frames are counted from 1
    };
    using S = Step;
    const Case cases[] = {
        {"held, then free", 10, {{S::put, 6}, {S::put, 6}, {S::take, 100}, {S::put, 3}},
         {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 0, 0, 13, 14, 15}},
        {"a long hold: one silence over many buffers", 4, {{S::put, 4}, {S::put, 3}, {S::put, 3}, {S::put, 3}, {S::take, 100}, {S::put, 2}},
         {1, 2, 3, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 14, 15}},
        {"room made inside the hold", 4, {{S::put, 4}, {S::put, 2}, {S::take, 2}, {S::put, 3}, {S::take, 100}, {S::put, 1}},
         {1, 2, 3, 4, 0, 0, 7, 8, 0, 10}},
        {"silence taken in pieces", 2, {{S::put, 2}, {S::put, 5}, {S::take, 3}, {S::take, 3}, {S::put, 1}},
         {1, 2, 0, 0, 0, 0, 0, 8}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FrameBacklog backlog(c.capacity);
        std::vector<float> taken, piece;
        float next = 1;
        std::size_t put = 0;
        for (const Step& step : c.steps) {
            if (step.what == Step::put) {
                backlog.put(count(next, step.frames));
                next += float(step.frames);
                put += step.frames;
                EXPECT_LE(backlog.queuedFrames(), c.capacity);
            } else {
                ASSERT_TRUE(backlog.take(piece, step.frames));
                EXPECT_LE(piece.size(), step.frames);
                taken.insert(taken.end(), piece.begin(), piece.end());
            }
        }
        backlog.close();
        while (backlog.take(piece, 100)) taken.insert(taken.end(), piece.begin(), piece.end());
        EXPECT_EQ(taken, c.written);
        EXPECT_EQ(taken.size(), put) << "the track is as long as what was captured";
        EXPECT_EQ(backlog.putFrames(), taken.size()) << "the backlog knows the track's length, silence included";
        backlog.put(count(next, 3));
        EXPECT_EQ(backlog.putFrames(), taken.size()) << "nothing counts once closed";
        EXPECT_EQ(backlog.droppedFrames(), std::size_t(std::count(c.written.begin(), c.written.end(), 0.0f)));
        EXPECT_LE(backlog.peakFrames(), c.capacity);
    }
}

// A writer held by the disk costs memory: what came meanwhile waits, and the writer gets all of it
// once it takes again; a writer waiting for frames wakes for them, and for the close.
TEST(FrameBacklog, AWriterWaitsForFramesAndForTheClose)
{
    FrameBacklog backlog(1000);
    std::vector<float> taken;
    std::thread writer([&] {
        std::vector<float> piece;
        while (backlog.take(piece, 64)) taken.insert(taken.end(), piece.begin(), piece.end());
    });
    for (int i = 0; i < 10; ++i) backlog.put(count(float(i * 50), 50));
    backlog.close();
    writer.join();
    EXPECT_EQ(taken, count(0, 500));
    EXPECT_EQ(backlog.droppedFrames(), 0u);
}
