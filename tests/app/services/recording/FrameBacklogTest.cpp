#include "app/services/recording/FrameBacklog.h"

#include <gtest/gtest.h>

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
// whatever the sizes put in; past the capacity frames are dropped and counted, never reordered.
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
        backlog.close();
        std::vector<float> taken, piece;
        while (backlog.take(piece, c.takeAtMost)) {
            EXPECT_LE(piece.size(), c.takeAtMost);
            taken.insert(taken.end(), piece.begin(), piece.end());
        }
        EXPECT_EQ(taken, count(0, c.kept));
        EXPECT_EQ(backlog.queuedFrames(), 0u);
        EXPECT_EQ(backlog.put(count(0, 3)), 3u) << "a closed backlog takes nothing";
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
