/*
 * Checks the mel front end in two ways: against frame counts and window positions worked out by
 * hand, and against a slow double-precision version of the same calculation. Most tests build a
 * front end from one shared configuration and feed it a synthetic chirp, silence or a few samples.
 * The reference borrows the window and the filterbank from the object under test, so the
 * comparison covers framing, pre-emphasis, spectrum, log and normalisation, while separate tests
 * look at the window and the filterbank themselves. Padding and cutting to a fixed frame count is
 * tested last, without audio.
 */
#include <cmath>
#include <numbers>
#include <stdexcept>

#include <gtest/gtest.h>

#include "toolkit/asr/families/encoder_decoder/CohereMelSpectrogram.h"

using namespace sonexa;

namespace {

// Positional initialisation: the values must stay in the order in which the Config struct declares
// its fields.
CohereMelSpectrogram::Config config(int winLength = 400, int hop = 160) {
    return {16000, winLength, hop, 128, 0.0f, 8000.0f, 0.97f, 2.0f, 5.960464477539063e-08f, 1e-5f};
}

// The first term sweeps upward from 300 Hz, so neighbouring frames differ and the per-row
// deviation is not zero. The weak fixed tone at 3100 Hz puts energy into higher bands too.
std::vector<float> chirp(std::size_t count) {
    std::vector<float> samples(count);
    for (std::size_t i = 0; i < count; ++i) {
        const double t = static_cast<double>(i) / 16000.0;
        samples[i] = static_cast<float>(0.4 * std::sin(2 * std::numbers::pi * (300 * t + 900 * t * t)) +
                                        0.05 * std::sin(2 * std::numbers::pi * 3100 * t));
    }
    return samples;
}

// The front end once more in double precision with a plain DFT, from the same filterbank.
std::vector<std::vector<double>> reference(const CohereMelSpectrogram& front, const std::vector<float>& x) {
    const auto& c = front.config();
    const int n = front.nFFT(), half = n / 2, bins = n / 2 + 1;
    // The n extra zeros give half a frame of padding on each side. With 8000 samples and n = 512
    // the last of 51 frames starts at 8000 and reads up to index 8511, the last element of y.
    std::vector<double> y(x.size() + std::size_t(n), 0.0);
    for (std::size_t i = 0; i < x.size(); ++i)
        y[i + std::size_t(half)] = i == 0 ? x[0] : x[i] - static_cast<double>(c.preemph) * x[i - 1];
    const std::size_t frames = x.size() / std::size_t(c.hopLength) + 1;
    std::vector<std::vector<double>> mel(std::size_t(c.nMels), std::vector<double>(frames, 0.0));
    for (std::size_t t = 0; t < frames; ++t) {
        std::vector<double> power(static_cast<std::size_t>(bins));
        for (int k = 0; k < bins; ++k) {
            double re = 0, im = 0;
            for (int j = 0; j < n; ++j) {
                // Frame t starts at t * hop in the padded signal, which centres it on sample t *
                // hop of the input.
                const double v = y[t * std::size_t(c.hopLength) + std::size_t(j)] * front.paddedWindow()[std::size_t(j)];
                // The product starts with a double, so j * k / n is neither an integer division
                // nor an integer overflow.
                re += v * std::cos(2 * std::numbers::pi * j * k / n);
                im -= v * std::sin(2 * std::numbers::pi * j * k / n);
            }
            power[std::size_t(k)] = re * re + im * im;
        }
        for (int m = 0; m < c.nMels; ++m) {
            double e = 0;
            for (int k = 0; k < bins; ++k) e += front.melFilter()[std::size_t(m)][std::size_t(k)] * power[std::size_t(k)];
            mel[std::size_t(m)][t] = std::log(static_cast<double>(c.logZeroGuard) + e);
        }
    }
    // One less than the number of frames: the last centred frame is computed but does not count as
    // valid.
    const std::size_t valid = x.size() / std::size_t(c.hopLength);
    for (auto& row : mel) {
        double mean = 0, var = 0;
        for (std::size_t t = 0; t < valid; ++t) mean += row[t];
        mean /= static_cast<double>(valid);
        for (std::size_t t = 0; t < valid; ++t) var += (row[t] - mean) * (row[t] - mean);
        // Divides by valid - 1, the sample deviation, so the input needs at least two valid frames
        // (320 samples at a hop of 160). The 8000 samples used below give 50.
        const double sd = std::sqrt(var / static_cast<double>(valid - 1));
        // Mean and deviation come from the valid frames alone, and the frame after them is set to
        // 0 instead of being normalised.
        for (std::size_t t = 0; t < frames; ++t) row[t] = t < valid ? (row[t] - mean) / (c.cmvnEpsilon + sd) : 0.0;
    }
    return mel;
}

} // namespace

// A window of 400 in a frame of 512 leaves 112 free places, 56 on each side. The window therefore
// fills indices 56 to 455, peaks around 256, and index 456 is padding again.
TEST(CohereMelSpectrogramTest, WindowSitsInTheMiddleOfThePowerOfTwoFrame) {
    const CohereMelSpectrogram front(config(400));
    EXPECT_EQ(front.nFFT(), 512);
    EXPECT_EQ(front.paddedWindow()[55], 0.0f);
    EXPECT_EQ(front.paddedWindow()[56], 0.0f); // the Hann window's own first value
    EXPECT_GT(front.paddedWindow()[57], 0.0f);
    EXPECT_NEAR(front.paddedWindow()[56 + 200], 1.0f, 1e-4);
    EXPECT_EQ(front.paddedWindow()[456], 0.0f);
    // 512 is already a power of two, so there is no padding and the rise begins at index 1.
    const CohereMelSpectrogram exact(config(512));
    EXPECT_EQ(exact.nFFT(), 512);
    EXPECT_GT(exact.paddedWindow()[1], 0.0f);
    EXPECT_EQ(CohereMelSpectrogram(config(2)).nFFT(), 2);
}

TEST(CohereMelSpectrogramTest, RefusesAHopThatIsNotPositiveAndAnFFTThatCannotExist) {
    EXPECT_THROW(CohereMelSpectrogram(config(400, 0)), std::invalid_argument);
    EXPECT_THROW(CohereMelSpectrogram(config(400, -160)), std::invalid_argument);
    // A separate try block, because the message is checked too. std::invalid_argument derives from
    // std::logic_error, so this handler would not catch the error that a bad hop raises.
    try {
        CohereMelSpectrogram front(config(1));
        FAIL() << "a one-point FFT was accepted";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "vDSP.FFT setup failed for n=1");
    }
}

// 16000 samples at a hop of 160 give 16000 / 160 + 1 = 101 frames, of which 100 are valid, so
// index 100 is the zeroed one.
TEST(CohereMelSpectrogramTest, FramesValidFramesAndZeroedTail) {
    const CohereMelSpectrogram front(config());
    const auto out = front.compute(chirp(16000));
    ASSERT_EQ(out.mel.size(), 128u);
    EXPECT_EQ(out.mel[0].size(), 101u);
    EXPECT_EQ(out.validFrames, 100);
    // Without this check an output made up of nothing but zeros would pass the tail test.
    bool anyNonZero = false;
    for (const auto& row : out.mel) {
        EXPECT_EQ(row[100], 0.0f);
        anyNonZero = anyNonZero || row[50] != 0.0f;
    }
    EXPECT_TRUE(anyNonZero);

    // 159 / 160 is 0 valid frames, yet one frame is still returned, and it must be zero
    // throughout.
    const auto shortOne = front.compute(chirp(159));
    EXPECT_EQ(shortOne.validFrames, 0);
    for (const auto& row : shortOne.mel)
        for (float v : row) EXPECT_EQ(v, 0.0f);

    // Even with no samples each row keeps one frame, so callers must look at validFrames and not
    // at the row length.
    const auto empty = front.compute({});
    EXPECT_EQ(empty.validFrames, 0);
    EXPECT_EQ(empty.mel[0].size(), 1u);

    // Equal values in every frame: the deviation is 0 and every value becomes 0.
    const auto silent = front.compute(std::vector<float>(3200, 0.0f));
    EXPECT_EQ(silent.validFrames, 20);
    for (const auto& row : silent.mel)
        for (float v : row) EXPECT_EQ(v, 0.0f);

    // A negative count gives 0 and not a negative number of frames; 160 samples are the first to
    // yield a valid frame.
    EXPECT_EQ(front.validFrameCount(-5), 0);
    EXPECT_EQ(front.validFrameCount(159), 0);
    EXPECT_EQ(front.validFrameCount(160), 1);
}

TEST(CohereMelSpectrogramTest, AgreesWithADoublePrecisionReference) {
    const CohereMelSpectrogram front(config());
    const auto samples = chirp(8000);
    const auto out = front.compute(samples);
    const auto expected = reference(front, samples);
    // Keeps the largest error over all bands and frames, the zeroed last frame included, so one
    // bad cell is enough to fail.
    double worst = 0;
    for (std::size_t m = 0; m < 128; ++m)
        for (std::size_t t = 0; t < expected[m].size(); ++t)
            worst = std::max(worst, std::abs(expected[m][t] - out.mel[m][t]));
    EXPECT_LT(worst, 1e-4);
}

TEST(CohereMelSpectrogramTest, FilterbankIsSlaneyAndAreaNormalised) {
    // 512 points at 16 kHz give 257 bins that lie 31.25 Hz apart.
    const auto filters = CohereMelSpectrogram::melFilterbank(16000, 512, 128, 0.0f, 8000.0f);
    ASSERT_EQ(filters.size(), 128u);
    ASSERT_EQ(filters[0].size(), 257u);
    // Below 1 kHz the mel points are linear: filter 0 spans 0 ... 2 x 23.2 Hz, peaking between bins.
    EXPECT_EQ(filters[0][0], 0.0f);
    for (const auto& row : filters) {
        float peak = 0;
        for (float w : row) {
            EXPECT_GE(w, 0.0f);
            peak = std::max(peak, w);
        }
        // A filter that fell between two bins would be zero throughout and its band would carry no
        // signal. The lowest filters are about 46.4 Hz wide, more than the 31.25 Hz between bins,
        // so each catches at least one.
        EXPECT_GT(peak, 0.0f);
    }
    // The area rule: the widest filters (highest) have the smallest peaks.
    EXPECT_LT(*std::max_element(filters[127].begin(), filters[127].end()),
              *std::max_element(filters[60].begin(), filters[60].end()));
}

TEST(CohereMelSpectrogramTest, PadOrTruncateBringsEveryRowToTheTarget) {
    // Both numbers are cut: rows go from 3600 to 3500 frames, and the valid count of 3590 is
    // lowered to 3500 so that it never exceeds the row length.
    const auto cut = CohereMelSpectrogram::padOrTruncate(std::vector<std::vector<float>>(128, std::vector<float>(3600, 1.0f)), 3590, 3500);
    EXPECT_EQ(cut.mel[127].size(), 3500u);
    EXPECT_EQ(cut.validFrames, 3500);
    // Growing copies whole rows, not just the valid part: index 100 lies past the 100 valid frames
    // but keeps its 1.0, and zeros start at 101. The valid count stays 100.
    auto grown = CohereMelSpectrogram::padOrTruncate(std::vector<std::vector<float>>(128, std::vector<float>(101, 1.0f)), 100, 3500);
    EXPECT_EQ(grown.mel[5].size(), 3500u);
    EXPECT_EQ(grown.mel[5][100], 1.0f);
    EXPECT_EQ(grown.mel[5][101], 0.0f);
    EXPECT_EQ(grown.validFrames, 100);
    // With no rows there is nothing valid, so the stated count of 7 is dropped.
    const auto none = CohereMelSpectrogram::padOrTruncate({}, 7, 3500);
    EXPECT_TRUE(none.mel.empty());
    EXPECT_EQ(none.validFrames, 0);
}
