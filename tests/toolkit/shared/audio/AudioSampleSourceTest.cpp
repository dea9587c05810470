/*
 * Checks audio sample sources held in memory or in a mapped temporary file. The factory converts a
 * WAV file to raw mono floats on disk, and copySamples then reads ranges from the result by the
 * same call as for an array. The tests also follow the temporary file through cleanup and through
 * failed conversions.
 */
#include <cmath>
#include <unordered_map>

#include <gtest/gtest.h>

#include "testing/TempDir.h"
#include "tests/toolkit/shared/TestHelpers.h"
#include "toolkit/shared/audio/AudioSampleSource.h"

namespace fs = std::filesystem;
using namespace sonexa;

namespace {
// The value equals the index, so a copied sample tells where it came from.
std::vector<float> ramp(size_t n) {
    std::vector<float> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<float>(i);
    return v;
}
// Finds the converter's files by their name prefix, so that a test can compare the number before
// and after a run.
std::vector<fs::path> temporaryRawFiles() {
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(fs::temp_directory_path()))
        if (entry.path().filename().string().rfind("sonexa-streaming-", 0) == 0) files.push_back(entry.path());
    return files;
}
} // namespace

TEST(AudioSampleSourceTest, CopyRule) {
    const ArrayAudioSampleSource source(ramp(100));
    struct Case {
        std::int64_t offset, count;
        std::vector<float> expected;
    };
    // A negative offset is moved to 0 and the count stays 10. From offset 95 just five samples
    // exist, so the rest of the destination is left alone; a count of zero or less copies nothing.
    const Case cases[] = {
        {-5, 10, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
        {95, 10, {95, 96, 97, 98, 99, -1, -1, -1, -1, -1}},
        {100, 10, std::vector<float>(10, -1)},
        {3, 0, std::vector<float>(10, -1)},
        {3, -2, std::vector<float>(10, -1)},
    };
    for (const Case& c : cases) {
        // -1 does not occur in the ramp, so it marks places that were not written.
        std::vector<float> destination(10, -1);
        source.copySamples(destination.data(), c.offset, c.count);
        EXPECT_EQ(destination, c.expected) << c.offset << "/" << c.count;
    }
    std::vector<float> destination(4, -1);
    ArrayAudioSampleSource({}).copySamples(destination.data(), 0, 4);
    EXPECT_EQ(destination, std::vector<float>(4, -1));

    std::unordered_map<AudioSource, int> perSource{{AudioSource::microphone, 1}, {AudioSource::system, 2}};
    EXPECT_EQ(perSource.size(), 2u);
    EXPECT_STREQ(toString(AudioSource::microphone), "microphone");
    EXPECT_STREQ(toString(AudioSource::system), "system");
}

TEST(AudioSampleSourceTest, DiskBackedSourceFromAFile) {
    testsupport::TempDir dir;
    testsupport::writeStereoSineSecond(dir / "stereo.wav", 48000, 0.3f, 250.0f);
    testsupport::ScopedLogSink sink;
    const AudioSourceFactory factory;
    auto [source, seconds] = factory.makeDiskBackedSource(dir / "stereo.wav", 16000);
    EXPECT_GE(seconds, 0.0);
    EXPECT_NEAR(static_cast<double>(source.sampleCount()), 16000.0, 2.0);
    // The raw file has no header: its size is four bytes for each float sample.
    EXPECT_EQ(fs::file_size(source.fileURL()), static_cast<std::uintmax_t>(source.sampleCount() * 4));
    EXPECT_EQ(source.fileURL().filename().string().rfind("sonexa-streaming-", 0), 0u);
    EXPECT_EQ(source.fileURL().extension(), ".raw");
    EXPECT_FALSE(sink->contains("Mapped sample count mismatch"));
    EXPECT_TRUE(sink->contains("Streaming conversion 48000.0Hz×2ch → 16000.0Hz×1ch"));

    std::vector<float> middle(4);
    // Keeps four samples from the middle to compare with the same range after the file is gone.
    source.copySamples(middle.data(), 8000, 4);
    float peak = 0;
    std::vector<float> all(static_cast<size_t>(source.sampleCount()));
    source.copySamples(all.data(), 0, source.sampleCount());
    for (float s : all) peak = std::max(peak, std::fabs(s));
    EXPECT_NEAR(peak, 0.3f, 0.02f);

    // Taken before cleanup, so this copy shares the mapping. Removing the file twice is allowed
    // and does not end the mapping.
    const DiskBackedAudioSampleSource copy = source;
    source.cleanup();
    source.cleanup();
    EXPECT_FALSE(fs::exists(source.fileURL()));
    std::vector<float> afterCleanup(4);
    copy.copySamples(afterCleanup.data(), 8000, 4); // the mapping outlives the file
    EXPECT_EQ(afterCleanup, middle);
}

TEST(AudioSampleSourceTest, FailuresLeaveNoTemporaryFile) {
    testsupport::TempDir dir;
    // Starts with a WAV signature but has no usable content, so it fails at a later step than the
    // missing file does.
    testsupport::writeFile(dir / "broken.wav", "RIFF....WAVEnot really");
    const auto before = temporaryRawFiles();
    testsupport::ScopedLogSink sink;
    // Declared after dir and therefore destroyed before it, so the output file is closed before
    // its directory goes away.
    testsupport::StderrCapture quiet(dir / "stderr.txt");
    for (const fs::path& file : {dir / "missing.wav", dir / "broken.wav"}) {
        try {
            AudioSourceFactory().makeDiskBackedSource(file, 16000);
            ADD_FAILURE() << file;
        } catch (const AudioSourceError& e) {
            // The factory must wrap both causes in its own error type; another exception type
            // would not match this handler and would fail the test.
            EXPECT_EQ(std::string(e.what()).rfind("Processing failed: Streaming audio source creation failed: ", 0), 0u)
                << e.what();
        }
    }
    quiet.restore();
    EXPECT_EQ(temporaryRawFiles().size(), before.size());
}
