/*
 * Compares WhisperMelSpectrogram with an independent double-precision implementation and checks
 * its frame count, floor, clamp, window and filters separately. Samples at 16 kHz are cut into
 * windows of 400 every 160 samples, turned into power per frequency bin, weighted by 128
 * triangular filters, and then mapped to a log scale. The last step needs the maximum over all
 * frames, so a loud passage affects the values of a quiet one elsewhere.
 */
#include <algorithm>
#include <cmath>
#include <random>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "toolkit/asr/families/decoder_only/WhisperMelSpectrogram.h"

using sonexa::WhisperMelSpectrogram;

namespace {

// The same front end computed independently in double precision with a direct DFT. With
// `singlePrecisionAngles` the DFT's angles are the front end's own, (j x c) x k in single precision with
// c = -2 pi / 400 as a float; otherwise they are exact.
std::vector<std::vector<double>> referenceMel(const std::vector<float>& samples, bool singlePrecisionAngles) {
    // A real signal of 400 samples has 400 / 2 + 1 = 201 distinct bins, spaced 16000 / 400 = 40 Hz
    // apart.
    const int nFFT = 400, hop = 160, mels = 128, bins = 201;
    const std::size_t frames = samples.size() / hop;
    std::vector<double> window(nFFT);
    for (int i = 0; i < nFFT; ++i) window[i] = 0.5 * (1 - std::cos(2 * M_PI * i / nFFT));
    auto toMel = [](double hz) { return 2595.0 * std::log10(1.0 + hz / 700.0); };
    // 128 triangles need 130 edges, because filter m rises from edge m to m + 1 and falls to m +
    // 2. The edges are evenly spaced in mel and then converted back to hertz.
    std::vector<double> edges(mels + 2);
    for (int i = 0; i < mels + 2; ++i) {
        const double mel = toMel(0) + (toMel(8000) - toMel(0)) * i / (mels + 1);
        edges[i] = (std::pow(10.0, mel / 2595.0) - 1.0) * 700.0;
    }
    std::vector<std::vector<double>> out(mels, std::vector<double>(frames));
    std::vector<double> power(bins);
    double peak = -1e300;
    for (std::size_t t = 0; t < frames; ++t) {
        for (int j = 0; j < bins; ++j) {
            double re = 0, im = 0;
            for (int k = 0; k < nFFT; ++k) {
                const std::size_t at = t * hop + k;
                // Windows near the end reach past the samples; the missing part counts as zero.
                const double x = at < samples.size() ? samples[at] * window[k] : 0.0;
                // The grouping matters in single precision: j times the constant is rounded first,
                // then multiplied by k. The exact branch reduces j x k modulo 400 as an integer,
                // since the angle repeats there; this keeps it below one turn without rounding.
                const double angle = singlePrecisionAngles ? double((float(j) * -0.015707964f) * float(k))
                                                           : -2 * M_PI * double((j * k) % nFFT) / nFFT;
                re += x * std::cos(angle);
                im += x * std::sin(angle);
            }
            power[j] = re * re + im * im;
        }
        for (int m = 0; m < mels; ++m) {
            double energy = 0;
            for (int j = 0; j < bins; ++j) {
                const double f = 40.0 * j;
                // The smaller of the rising and falling slopes gives the triangle, and the outer
                // max cuts it to zero outside its edges.
                const double weight = std::max(0.0, std::min((f - edges[m]) / (edges[m + 1] - edges[m]),
                                                             (edges[m + 2] - f) / (edges[m + 2] - edges[m + 1])));
                // The factor 2 / (upper edge - lower edge) gives the triangles equal area, so wide
                // filters at high frequencies do not gain energy from their width.
                energy += weight * 2.0 / (edges[m + 2] - edges[m]) * power[j];
            }
            out[m][t] = std::log10(std::max(energy, 1e-10));
            peak = std::max(peak, out[m][t]);
        }
    }
    // This has to wait until the loops are done, because the clamp uses the peak of the whole
    // recording, not of one frame.
    for (auto& row : out)
        for (double& v : row) v = (std::max(v, peak - 8.0) + 4.0) / 4.0;
    return out;
}

} // namespace

TEST(WhisperMelSpectrogramTest, FramesFollowTheHopWithoutCentring) {
    struct Case {
        std::size_t samples;
        std::size_t rows;
        std::size_t frames;
    };
    WhisperMelSpectrogram mel;
    // The frame count is the sample count divided by 160, rounded down: 16159 gives 100 and 16160
    // gives 101. Below one hop the result has no rows at all, not 128 empty ones.
    for (const Case& c : {Case{0, 0, 0}, Case{159, 0, 0}, Case{160, 128, 1}, Case{16000, 128, 100},
                          Case{16159, 128, 100}, Case{16160, 128, 101}}) {
        const auto result = mel.compute(std::vector<float>(c.samples, 0.1f));
        ASSERT_EQ(result.size(), c.rows) << c.samples << " samples";
        for (const auto& row : result) EXPECT_EQ(row.size(), c.frames) << c.samples << " samples";
    }
}

// Zero energy is raised to 1e-10, whose log10 is -10. The peak is then -10 too, so the clamp at
// -18 has no effect, and the map gives (-10 + 4) / 4 = -1.5.
TEST(WhisperMelSpectrogramTest, SilenceIsTheFloorEverywhere) {
    WhisperMelSpectrogram mel;
    for (const auto& row : mel.compute(std::vector<float>(16000, 0.0f)))
        for (float v : row) ASSERT_FLOAT_EQ(v, -1.5f);
}

TEST(WhisperMelSpectrogramTest, MatchesADoublePrecisionReference) {
    std::mt19937 random(7);
    std::normal_distribution<float> noise(0.0f, 0.02f);
    // 8123 is no multiple of the hop: it gives 50 frames, and the last one starts at 7840 and ends
    // at 8240, so 117 of its samples are padding.
    std::vector<float> samples(8123);
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = 0.4f * float(std::sin(2 * M_PI * 440.0 * double(i) / 16000.0)) +
                     0.2f * float(std::sin(2 * M_PI * 3100.0 * double(i) / 16000.0)) + noise(random);
    WhisperMelSpectrogram mel;
    const auto ours = mel.compute(samples);
    ASSERT_EQ(ours.size(), 128u);
    double highest = -1e9, lowest = 1e9;
    for (bool singlePrecisionAngles : {true, false}) {
        const auto reference = referenceMel(samples, singlePrecisionAngles);
        double worst = 0;
        for (std::size_t m = 0; m < 128; ++m) {
            ASSERT_EQ(ours[m].size(), reference[m].size());
            for (std::size_t t = 0; t < ours[m].size(); ++t) {
                worst = std::max(worst, std::abs(double(ours[m][t]) - reference[m][t]));
                highest = std::max(highest, double(ours[m][t]));
                lowest = std::min(lowest, double(ours[m][t]));
            }
        }
        // The single-precision angles themselves are off by up to half an ulp of 1256 rad, which leaks a
        // little of the tones into quiet bins: against exact angles the match is looser.
        EXPECT_LT(worst, singlePrecisionAngles ? 1e-4 : 5e-4) << (singlePrecisionAngles ? "same angles" : "exact angles");
    }
    // The clamp keeps everything within 8 log10 units (2 after the affine map) of the top.
    EXPECT_GE(lowest, highest - 2.0 - 1e-6);
}

TEST(WhisperMelSpectrogramTest, QuietPassagesAreClampedBelowTheGlobalMaximum) {
    std::vector<float> samples(3200, 0.0f);
    // The tone fills the first 1600 samples. Frame 10 starts at 1600, so frames 10 to 19 hold pure
    // silence.
    for (std::size_t i = 0; i < 1600; ++i) samples[i] = float(std::sin(2 * M_PI * 1000.0 * double(i) / 16000.0));
    WhisperMelSpectrogram mel;
    const auto result = mel.compute(samples);
    float highest = -1e9f, lowest = 1e9f;
    for (const auto& row : result)
        for (float v : row) highest = std::max(highest, v), lowest = std::min(lowest, v);
    // The silent tail sits exactly at the clamp: M - 8 in log10 units, (M - 4) / 4 after the map.
    EXPECT_FLOAT_EQ(lowest, highest - 2.0f);
    EXPECT_FLOAT_EQ(result[0].back(), lowest);
}

TEST(WhisperMelSpectrogramTest, PeriodicHannWindow) {
    const auto window = sonexa::periodicHannWindow(400);
    ASSERT_EQ(window.size(), 400u);
    EXPECT_EQ(window[0], 0.0f);
    // The window is 0.5 x (1 - cos(2 pi i / 400)): a quarter turn at 100 gives 0.5, and half a
    // turn at 200 gives the peak of 1.
    EXPECT_NEAR(window[100], 0.5f, 1e-6f);
    EXPECT_NEAR(window[200], 1.0f, 1e-6f);
    EXPECT_NEAR(window[300], 0.5f, 1e-6f);
    // Periodic: the last value is not 0 and mirrors w[1], not w[0].
    EXPECT_NEAR(window[399], window[1], 1e-6f);
    EXPECT_EQ(sonexa::periodicHannWindow(1), std::vector<float>{0.0f});
    EXPECT_TRUE(sonexa::periodicHannWindow(0).empty());
    EXPECT_THROW(sonexa::periodicHannWindow(-1), std::invalid_argument);
    EXPECT_EQ(WhisperMelSpectrogram().hannWindow(), window);
}

TEST(WhisperMelSpectrogramTest, FiltersAreNonNegativeTrianglesBetweenTheirEdges) {
    const auto filters = WhisperMelSpectrogram::melFilterbank(400, 128, 16000, 0.0f, 8000.0f);
    ASSERT_EQ(filters.size(), 128u);
    auto toHz = [](double mel) { return (std::pow(10.0, mel / 2595.0) - 1.0) * 700.0; };
    const double top = 2595.0 * std::log10(1.0 + 8000.0 / 700.0);
    for (std::size_t m = 0; m < filters.size(); ++m) {
        ASSERT_EQ(filters[m].size(), 201u);
        // Filter m lies between edges m and m + 2 of the 130 edges, which divide the mel range
        // into 129 equal steps.
        const double low = toHz(top * double(m) / 129.0), high = toHz(top * double(m + 2) / 129.0);
        for (std::size_t j = 0; j < 201; ++j) {
            const double f = 40.0 * double(j);
            EXPECT_GE(filters[m][j], 0.0f);
            // A margin of a thousandth of a hertz absorbs the single-precision edges.
            if (f <= low - 1e-3 || f >= high + 1e-3) {
                EXPECT_EQ(filters[m][j], 0.0f) << "filter " << m << " bin " << j;
            }
        }
    }
    // The checks above would also pass for a bank of zeros. A middle filter is used because the
    // lowest ones can fall between two bins: filter 0 ends near 28 Hz, below the first non-zero
    // bin at 40 Hz.
    EXPECT_GT(*std::max_element(filters[64].begin(), filters[64].end()), 0.0f);
}
