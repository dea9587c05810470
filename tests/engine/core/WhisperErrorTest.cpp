/*
 * Checks the text, logging and equality of WhisperError, and the copying of audio frames by
 * appendContents. The buffer helper fills a buffer with a rising ramp and firstChannel reads it
 * back, so each expected vector shows which frames moved and where they landed. LogLines records
 * what is logged during its scope, which lets the cases tell a silent success from one that logs a
 * reduction.
 */
#include "engine/core/PCMBufferAppend.h"
#include "engine/core/WhisperError.h"

#include "LogLines.h"

#include <gtest/gtest.h>

#include <numeric>

namespace auralex {
namespace {

using platform::AVAudioCommonFormat;
using platform::AVAudioFormat;
using platform::AVAudioPCMBuffer;

TEST(WhisperErrorTest, DescriptionLogsEveryRead) {
    const WhisperError error(WhisperError::Kind::modelsUnavailable, "Models are unavailable");
    testsupport::LogLines log(vantor::Logging::LogLevel::error);
    EXPECT_EQ(error.errorDescription(), "Models are unavailable");
    EXPECT_EQ(error.errorDescription(), "Models are unavailable");
    EXPECT_EQ(log.lines, (std::vector<std::string>{"Models are unavailable", "Models are unavailable"}));
    EXPECT_STREQ(error.what(), "Models are unavailable");
    EXPECT_EQ(toString(error.kind()), "modelsUnavailable");
}

TEST(WhisperErrorTest, EqualityTakesKindAndMessage) {
    using K = WhisperError::Kind;
    EXPECT_EQ(WhisperError(K::decodingFailed, "a"), WhisperError(K::decodingFailed, "a"));
    EXPECT_FALSE(WhisperError(K::decodingFailed, "a") == WhisperError(K::decodingFailed, "b"));
    EXPECT_FALSE(WhisperError(K::decodingFailed, "a") == WhisperError(K::transcriptionFailed, "a"));
}

// Writes first, first + 1, ... into channel 0 and leaves other channels unwritten. Samples sit at
// i * stride, so the same loop serves interleaved layouts, where neighbouring floats belong to
// different channels.
AVAudioPCMBuffer buffer(uint32_t capacity, uint32_t filled, float first, uint32_t channels = 1, bool interleaved = false) {
    AVAudioPCMBuffer made(AVAudioFormat(AVAudioCommonFormat::pcmFormatFloat32, 16000, channels, interleaved), capacity);
    made.setFrameLength(filled);
    const uint32_t stride = made.stride();
    for (uint32_t i = 0; i < filled; ++i) made.floatChannelData()[0][i * stride] = first + static_cast<float>(i);
    return made;
}

std::vector<float> firstChannel(const AVAudioPCMBuffer& b) {
    std::vector<float> out;
    for (uint32_t i = 0; i < b.frameLength(); ++i) out.push_back(b.floatChannelData()[0][i * b.stride()]);
    return out;
}

TEST(PCMBufferAppendTest, AppendsWhatFitsAndReportsWhatCannot) {
    struct Case {
        const char* name;
        AVAudioPCMBuffer receiver;
        AVAudioPCMBuffer source;
        uint32_t start, count;
        bool appended;
        std::vector<float> frames;
        std::string logLine;
    };
    // The free room is capacity minus current frames: in the second case 4 - 2 = 2, so a request
    // for 4 copies 10 and 11. The source limit is its filled length, not its capacity: in the
    // third case 2 + 2 = 4 exceeds the 3 filled frames although 4 would fit the allocation.
    Case cases[] = {
        {"appends after the current frames", buffer(6, 2, 0), buffer(4, 4, 10), 1, 2, true, {0, 1, 11, 12}, ""},
        {"shrinks the count to the free room", buffer(4, 2, 0), buffer(4, 4, 10), 0, 4, true, {0, 1, 10, 11},
         "Insufficient space in buffer, reducing frame count to fit"},
        {"refuses frames past the source's end", buffer(8, 1, 0), buffer(4, 3, 10), 2, 2, false, {0},
         "Insufficient audio in buffer"},
        {"refuses other formats", buffer(8, 1, 0), buffer(4, 4, 10, 2), 0, 1, false, {0}, "Format mismatch"},
        {"interleaved buffers copy their first channel", buffer(4, 1, 0, 2, true), buffer(4, 3, 10, 2, true), 1, 2,
         true, {0, 11, 12}, ""},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new recorder for each case keeps lines of earlier cases out of the comparison.
        testsupport::LogLines log;
        EXPECT_EQ(appendContents(c.receiver, c.source, c.start, c.count), c.appended);
        EXPECT_EQ(firstChannel(c.receiver), c.frames);
        EXPECT_EQ(log.lines, c.logLine.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.logLine});
    }

    // Both buffers share one Int16 format and the requested frame exists, so the format and range
    // checks pass and the call fails at the float data itself.
    AVAudioPCMBuffer ints(AVAudioFormat(AVAudioCommonFormat::pcmFormatInt16, 16000, 1, false), 4);
    AVAudioPCMBuffer moreInts(AVAudioFormat(AVAudioCommonFormat::pcmFormatInt16, 16000, 1, false), 4);
    moreInts.setFrameLength(2);
    testsupport::LogLines log;
    EXPECT_FALSE(appendContents(ints, moreInts, 0, 1));
    EXPECT_EQ(log.lines, std::vector<std::string>{"Failed to access float channel data"});
}

} // namespace
} // namespace auralex
