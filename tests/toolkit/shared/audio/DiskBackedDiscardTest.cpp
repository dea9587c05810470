/*
 * Writes 300000 floats to a raw file and checks that the disk-backed source returns the same
 * samples at the same offsets after each discardBefore.
 */
#include <fstream>
#include <vector>

#include <gtest/gtest.h>

#include "testing/TempDir.h"
#include "toolkit/shared/audio/AudioSampleSource.h"

using namespace sonexa;

TEST(DiskBackedDiscardTest, DiscardedSamplesReadBackFromTheFile) {
    testsupport::TempDir dir;
    std::vector<float> samples(300000);
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = float(i % 1000) * 0.001f;
    {
        // The inner scope closes the stream, which flushes it, before the source opens the file.
        std::ofstream out(dir / "samples.raw", std::ios::binary);
        out.write(reinterpret_cast<const char*>(samples.data()), std::streamsize(samples.size() * sizeof(float)));
    }
    const DiskBackedAudioSampleSource source(dir / "samples.raw");
    std::vector<float> read(samples.size());
    source.copySamples(read.data(), 0, source.sampleCount());
    // Covers a negative offset, zero, two points inside the data, its exact end and one far past
    // it.
    for (std::int64_t offset : {std::int64_t{-5}, std::int64_t{0}, std::int64_t{1000}, std::int64_t{250001},
                                std::int64_t{300000}, std::int64_t{900000}}) {
        source.discardBefore(offset);
        // No sample is -1, so a range that was not copied shows up as a difference.
        std::vector<float> again(samples.size(), -1.0f);
        source.copySamples(again.data(), 0, source.sampleCount());
        EXPECT_EQ(again, samples) << offset;
    }
    const ArrayAudioSampleSource memory(samples);
    memory.discardBefore(1000);
    source.copySamples(read.data(), 1000, 10);
    EXPECT_EQ(read[0], samples[1000]);
}
