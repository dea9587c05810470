/*
 * Checks the log-mel front end for frame counts, padding, windows, memory layouts and values. Two
 * parameter sets are built by set1 and set2, and their output on a seeded test signal is compared
 * with a slow double-precision calculation written out in this test. Further tests use silence,
 * whose result is known in closed form, and compare the entry points with one another. Mel-major
 * results are indexed by band first and frame-major results by frame first, so the index
 * arithmetic differs between them.
 */
#include <cmath>
#include <random>

#include <gtest/gtest.h>

#include "toolkit/shared/audio/AudioMelSpectrogram.h"

using sonexa::AudioMelSpectrogram;
using Mode = AudioMelSpectrogram::LogFloorMode;
using Padding = AudioMelSpectrogram::PaddingMode;

namespace {

// A symmetric 400-sample window inside a 512-point transform, with pre-emphasis and a floor added
// before the logarithm. The default padTo of 0 acts as 1, which means no extra frames.
std::unique_ptr<AudioMelSpectrogram> set1(int padTo = 0) {
    return std::make_unique<AudioMelSpectrogram>(16000, 128, 512, 160, 400, padTo, Mode::additive, false, 0.97f,
                                                 std::pow(2.0f, -24.0f));
}
// Here the window fills the whole 400-point transform, is periodic, and the floor is a lower
// limit. A factor of 0.0 turns pre-emphasis off.
std::unique_ptr<AudioMelSpectrogram> set2() {
    return std::make_unique<AudioMelSpectrogram>(16000, 80, 400, 160, 400, 1, Mode::clamped, true, 0.0f, 1e-10f);
}

// The fixed seed repeats the same signal on each run. The noise puts energy into bands that a pure
// tone would leave near the floor.
std::vector<float> noiseAndTone(size_t n, unsigned seed) {
    std::mt19937 random(seed);
    std::normal_distribution<float> noise(0.0f, 0.05f);
    std::vector<float> x(n);
    for (size_t i = 0; i < n; ++i) x[i] = 0.3f * std::sin(2 * 3.14159265f * 440.0f * i / 16000.0f) + noise(random);
    return x;
}

// The front end written out from its definition in double precision with a plain DFT.
std::vector<double> referenceCenterFrames(const std::vector<float>& x, double previous, int sampleRate, int nMels,
                                          int nFFT, int hop, int win, bool periodic, double preemph, double floor,
                                          bool additive) {
    // The mel scale is linear below 1000 Hz at 200 / 3 Hz per mel, so 1000 Hz is 15 mel. Above
    // that it is logarithmic, and 27 mels multiply the frequency by 6.4. The two pieces meet at
    // 15, and melToHz is the exact inverse.
    auto hzToMel = [](double f) { return f < 1000 ? f / (200.0 / 3) : 15.0 + std::log(f / 1000) / (std::log(6.4) / 27); };
    auto melToHz = [](double m) { return m < 15.0 ? m * (200.0 / 3) : 1000 * std::exp((m - 15.0) * (std::log(6.4) / 27)); };
    const int bins = nFFT / 2 + 1;
    // Filter m uses edges m, m + 1 and m + 2 as its low end, peak and high end, so nMels filters
    // need nMels + 2 edges.
    std::vector<double> edges(nMels + 2);
    const double melMax = hzToMel(sampleRate / 2.0);
    for (int k = 0; k < nMels + 2; ++k) edges[k] = melToHz(melMax * k / (nMels + 1));
    std::vector<double> window(win);
    // With 400 samples the periodic form peaks exactly at index 200. The symmetric form divides by
    // 399, so its peak falls between 199 and 200.
    const int denominator = periodic ? win : win - 1;
    for (int i = 0; i < win; ++i) window[i] = 0.5 * (1 - std::cos(2 * M_PI * i / denominator));

    const int half = nFFT / 2;
    std::vector<double> padded(x.size() + 2 * half, 0.0);
    // Pre-emphasis runs on the signal before the window is applied. Sample 0 has no predecessor in
    // x and uses the value passed in as previous.
    for (size_t i = 0; i < x.size(); ++i) padded[half + i] = x[i] - preemph * (i == 0 ? previous : x[i - 1]);
    // The count depends on the window and not on the transform size. For 1200 samples in the first
    // set it is (1712 - 400) / 160 + 1 = 9 after integer division.
    const int frames = static_cast<int>((padded.size() - win) / hop + 1);
    const int offset = (nFFT - win) / 2;
    std::vector<double> out;
    for (int t = 0; t < frames; ++t) {
        std::vector<double> frame(nFFT, 0.0);
        // Centres the window in the transform, at offset (512 - 400) / 2 = 56 for the first set.
        // The last of 9 frames would read up to index 1735 of 1712 padded samples, so the bound
        // leaves the missing 24 at zero.
        for (int i = 0; i < win && t * hop + offset + i < static_cast<int>(padded.size()); ++i)
            frame[offset + i] = padded[t * hop + offset + i] * window[i];
        std::vector<double> power(bins);
        for (int k = 0; k < bins; ++k) {
            double re = 0, im = 0;
            for (int j = 0; j < nFFT; ++j) {
                re += frame[j] * std::cos(2 * M_PI * j * k / nFFT);
                im -= frame[j] * std::sin(2 * M_PI * j * k / nFFT);
            }
            power[k] = re * re + im * im;
        }
        for (int m = 0; m < nMels; ++m) {
            double v = 0;
            for (int k = 0; k < bins; ++k) {
                const double f = static_cast<double>(sampleRate) * k / nFFT;
                // The factor 2 / (hi - lo) gives each triangle an area of 1, so wide filters at
                // high frequencies do not collect more weight than narrow ones.
                const double lo = edges[m], c = edges[m + 1], hi = edges[m + 2], enorm = 2 / (hi - lo);
                if (f >= lo && f < c) v += enorm * (f - lo) / (c - lo) * power[k];
                else if (f >= c && f <= hi) v += enorm * (hi - f) / (hi - c) * power[k];
            }
            out.push_back(additive ? std::log(v + floor) : std::log(std::max(v, floor)));
        }
    }
    return out;
}

} // namespace

TEST(AudioMelSpectrogramTest, FrameCountsAndPadding) {
    const std::vector<float> second(16000, 0.1f);
    auto mel = set1();
    EXPECT_EQ(mel->padTo(), 1);
    EXPECT_EQ(mel->fMax(), 8000.0f);
    auto flat = mel->computeFlat(second);
    // 16000 samples plus 512 of padding give (16512 - 400) / 160 + 1 = 101 frames.
    EXPECT_EQ(flat.frames, 101);
    EXPECT_EQ(flat.paddedFrames, 101);
    EXPECT_EQ(flat.values.size(), 12928u);

    auto padded = set1(16)->computeFlat(second);
    EXPECT_EQ(padded.frames, 101);
    // 101 is rounded up to 112, the next multiple of 16. The padding frames hold 0.0 and not the
    // log floor, and the row stride becomes 112.
    EXPECT_EQ(padded.paddedFrames, 112);
    for (int m = 0; m < 128; ++m)
        for (int t = 101; t < 112; ++t) ASSERT_EQ(padded.values[m * 112 + t], 0.0f);

    // Empty input still returns one padded column of zeros, so callers must look at frames to see
    // that there is no real data.
    auto empty = mel->computeFlat({});
    EXPECT_EQ(empty.values, std::vector<float>(128, 0.0f));
    EXPECT_EQ(empty.frames, 0);
    EXPECT_EQ(empty.paddedFrames, 1);

    struct PrePadded {
        size_t samples;
        std::int64_t frames;
    };
    // The expected counts fit (n - 512) / 160 + 1 with division that cuts toward zero: 502 gives 0
    // + 1, 312 gives -1 + 1 and 672 gives 1 + 1.
    for (auto c : {PrePadded{502, 1}, PrePadded{312, 0}, PrePadded{512 + 160, 2}}) {
        std::vector<float> x(c.samples, 0.2f);
        EXPECT_EQ(mel->computeFlatFrames(x, 0, Padding::prePadded).frames, c.frames) << c.samples;
    }
    // 400 samples would make one frame, but the last argument asks for three. Frame 2 lies beyond
    // the input and must hold the log of the floor.
    auto forced = mel->computeFlatFrames(std::vector<float>(400, 0.0f), 0, Padding::prePadded, 3);
    EXPECT_EQ(forced.frames, 3);
    EXPECT_NEAR(forced.values[2 * 128], std::log(std::pow(2.0f, -24.0f)), 1e-5);
}

TEST(AudioMelSpectrogramTest, SilenceGivesTheFloor) {
    const std::vector<float> silence(4000, 0.0f);
    auto one = set1()->computeFlat(silence);
    // The expected values are the logarithms of the floors: ln(2^-24) is about -16.6355, and
    // ln(1e-10) below is about -23.0259.
    for (std::int64_t i = 0; i < 128 * one.frames; ++i) ASSERT_NEAR(one.values[i], -16.635532f, 1e-5f);
    auto two = set2()->computeFlatFrames(silence);
    for (std::int64_t i = 0; i < 80 * two.frames; ++i) ASSERT_NEAR(two.values[i], -23.02585f, 1e-4f);
}

TEST(AudioMelSpectrogramTest, WindowShapes) {
    const auto symmetric = AudioMelSpectrogram::makeHannWindow(400, false);
    EXPECT_EQ(symmetric[0], 0.0f);
    EXPECT_NEAR(symmetric[399], 0.0f, 1e-6f);
    EXPECT_NEAR(symmetric[199], symmetric[200], 1e-6f);
    EXPECT_LT(symmetric[200], 1.0f);
    const auto periodic = AudioMelSpectrogram::makeHannWindow(400, true);
    EXPECT_EQ(periodic[0], 0.0f);
    EXPECT_NEAR(periodic[200], 1.0f, 1e-7f);
    // A length of 1 would make the symmetric divisor zero, so the window is expected to be a plain
    // 1.0.
    EXPECT_EQ(AudioMelSpectrogram::makeHannWindow(1, false), std::vector<float>{1.0f});
}

TEST(AudioMelSpectrogramTest, MatchesTheFormulaComputedIndependently) {
    struct Case {
        bool set1;
        float previous;
    };
    for (const Case& c : {Case{true, 0.0f}, Case{true, 0.4f}, Case{false, 0.0f}}) {
        const auto x = noiseAndTone(1200, 7);
        std::vector<float> values;
        std::vector<double> expected;
        if (c.set1) {
            values = set1()->computeFlatFrames(x, c.previous).values;
            // The parameters are spelled out again and not read from the object, so a wrong value
            // inside the object shows up as a difference.
            expected = referenceCenterFrames(x, c.previous, 16000, 128, 512, 160, 400, false, 0.97, std::pow(2.0, -24), true);
        } else {
            values = set2()->computeFlatFrames(x).values;
            expected = referenceCenterFrames(x, 0, 16000, 80, 400, 160, 400, true, 0.0, 1e-10, false);
        }
        ASSERT_EQ(values.size(), expected.size());
        for (size_t i = 0; i < expected.size(); ++i) ASSERT_NEAR(values[i], expected[i], 2e-3) << i;
    }
}

TEST(AudioMelSpectrogramTest, LayoutsAgreeAndPreviousSampleIsLocal) {
    const auto x = noiseAndTone(3200, 3);
    auto mel = set1();
    const auto melMajor = mel->computeFlat(x, 0.25f);
    const auto frameMajor = mel->computeFlatFrames(x, 0.25f);
    ASSERT_EQ(melMajor.frames, frameMajor.frames);
    for (std::int64_t t = 0; t < melMajor.frames; ++t)
        for (int m = 0; m < 128; ++m)
            ASSERT_EQ(melMajor.values[m * melMajor.paddedFrames + t], frameMajor.values[t * 128 + m]);

    const auto other = mel->computeFlatFrames(x, -0.5f);
    // Only frames whose window covers the first sample (the first two at hop 160) change.
    bool firstDiffers = false;
    for (int m = 0; m < 128; ++m) firstDiffers |= other.values[m] != frameMajor.values[m];
    EXPECT_TRUE(firstDiffers);
    // With 256 zeros in front, the first sample sits at index 256. The window of frame 1 starts at
    // 160 + 56 = 216 and covers it, while that of frame 2 starts at 376.
    for (std::int64_t i = 3 * 128; i < frameMajor.frames * 128; ++i) ASSERT_EQ(other.values[i], frameMajor.values[i]);

    // compute() uses no padding and no pre-emphasis: its first frame starts at sample 0.
    AudioMelSpectrogram plain(16000, 128, 512, 160, 400, 1, Mode::additive, false, 0.0f, std::pow(2.0f, -24.0f));
    const auto [nested, frames] = plain.compute(x);
    // Works out as 2800 / 160 = 17, cut from 17.5, plus 1, so 18 frames.
    EXPECT_EQ(frames, (3200 - 400) / 160 + 1);
    ASSERT_EQ(nested.size(), 1u);
    ASSERT_EQ(nested[0].size(), 128u);
    // Truncation toward zero: 399 samples still make one frame, 239 make none.
    EXPECT_EQ(plain.compute(std::vector<float>(399, 0.1f)).second, 1);
    EXPECT_TRUE(plain.compute(std::vector<float>(239, 0.1f)).first.empty());
    // With the window filling the transform, compute() and the pre-padded flat path see the same frames.
    AudioMelSpectrogram square(16000, 40, 400, 160, 400, 1, Mode::clamped, true, 0.0f, 1e-10f);
    const auto [rows, count] = square.compute(x);
    const auto flat = square.computeFlatFrames(x, 0, Padding::prePadded);
    // The counts must agree first, because the loop below uses count to index the flat array too.
    ASSERT_EQ(count, flat.frames);
    for (std::int64_t t = 0; t < count; ++t)
        for (int m = 0; m < 40; ++m) ASSERT_NEAR(rows[0][m][t], flat.values[t * 40 + m], 1e-5) << t << "/" << m;
}
