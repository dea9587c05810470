/*
 * Checks the log-mel spectrogram computed from a voice prompt at 24 kHz. Synthetic signals go
 * through CosyVoice3PromptMel::compute, and selected frames are compared with a slow, direct
 * double-precision calculation written out here. Further tests cover the frame count, waveforms
 * too short for padding, and trimming the result to two frames per speech token. Mel data is
 * stored frame by frame with 80 bands each, so band b of frame f is at f * 80 + b.
 */
#include "toolkit/tts/cosyvoice3/CosyVoice3PromptMel.h"

#include "toolkit/tts/common/CosyVoice3Error.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

namespace sonexa {
namespace {

// Three sines spread over the range, all below the 12000 Hz limit of this sample rate. Their
// amplitudes add up to 0.75, so the signal stays within -1 to 1.
std::vector<float> tone(std::size_t n) {
    std::vector<float> x(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / 24000.0;
        x[i] = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * 440 * t) + 0.2 * std::sin(2 * std::numbers::pi * 3100 * t) +
                                  0.05 * std::sin(2 * std::numbers::pi * 9000 * t + 0.3));
    }
    return x;
}

// Linear below 1000 Hz and logarithmic above; the two parts meet at 15. So 500 Hz gives 7.5, and
// 6400 Hz gives 15 + 27 = 42.
double hzToMel(double f) {
    const double fSp = 200.0 / 3.0;
    return f < 1000.0 ? f / fSp : 1000.0 / fSp + std::log(f / 1000.0) / (std::log(6.4) / 27.0);
}
// Exact inverse of hzToMel with the same switch at 15: 42 leads back to 6400 Hz.
double melToHz(double m) {
    const double fSp = 200.0 / 3.0;
    const double minLogMel = 1000.0 / fSp;
    return m < minLogMel ? fSp * m : 1000.0 * std::exp(std::log(6.4) / 27.0 * (m - minLogMel));
}

// Straightforward double-precision log-mel of one frame of the reflect-padded signal.
std::vector<double> referenceFrame(const std::vector<float>& x, int frame) {
    const int n = static_cast<int>(x.size());
    auto padded = [&](int i) {
        // Each end is extended by 720 samples, (1920 - 480) / 2. The mirror does not repeat the
        // edge sample: j = -1 reads x[1] and j = n reads x[n - 2]. The first padded sample reads
        // x[720], so at least 721 samples are needed.
        const int j = i - 720;
        if (j < 0) return static_cast<double>(x[static_cast<std::size_t>(-j)]);
        if (j >= n) return static_cast<double>(x[static_cast<std::size_t>(2 * n - 2 - j)]);
        return static_cast<double>(x[static_cast<std::size_t>(j)]);
    };
    // A real signal of 1920 samples has 1920 / 2 + 1 = 961 distinct frequency bins.
    std::vector<double> magnitude(961);
    for (int k = 0; k < 961; ++k) {
        double re = 0, im = 0;
        for (int i = 0; i < 1920; ++i) {
            // Dividing by 1920 rather than 1919 gives the periodic form of the Hann window; the
            // symmetric form would shift the values slightly.
            const double w = 0.5 * (1 - std::cos(2 * std::numbers::pi * i / 1920.0));
            const double v = padded(frame * 480 + i) * w;
            re += v * std::cos(2 * std::numbers::pi * k * i / 1920.0);
            im -= v * std::sin(2 * std::numbers::pi * k * i / 1920.0);
        }
        magnitude[static_cast<std::size_t>(k)] = std::sqrt(re * re + im * im + 1e-9);
    }
    // 80 overlapping triangles need 82 edges, since band j uses edges j, j + 1 and j + 2. They are
    // evenly spaced in mel, not in Hz.
    std::vector<double> hz(82);
    for (int i = 0; i < 82; ++i) hz[static_cast<std::size_t>(i)] = melToHz(hzToMel(12000.0) * i / 81.0);
    std::vector<double> out(80);
    for (int j = 0; j < 80; ++j) {
        const double lo = hz[static_cast<std::size_t>(j)], c = hz[static_cast<std::size_t>(j + 1)], up = hz[static_cast<std::size_t>(j + 2)];
        double v = 0;
        for (int k = 0; k < 961; ++k) {
            const double b = 24000.0 * k / 1920.0;
            double w = 0;
            if (lo <= b && b < c) w = (b - lo) / (c - lo);
            else if (c <= b && b <= up) w = (up - b) / (up - c);
            // The factor 2 / (up - lo) gives each triangle an area of 1, so wide high bands do not
            // outweigh narrow low ones.
            v += 2.0 / (up - lo) * w * magnitude[static_cast<std::size_t>(k)];
        }
        // The floor keeps the logarithm finite for a silent band.
        out[static_cast<std::size_t>(j)] = std::log(std::max(v, 1e-5));
    }
    return out;
}

TEST(CosyVoice3PromptMelTest, FrameCountsFollowTheHop) {
    CosyVoice3PromptMel mel;
    struct Case { std::size_t samples; int frames; };
    // With padding, 24000 samples become 25440, and (25440 - 1920) / 480 + 1 = 50 frames. 721 is
    // the shortest non-empty input and gives one frame; empty input gives none and is not an
    // error.
    for (const Case c : {Case{24000, 50}, Case{721, 1}, Case{0, 0}, Case{2400, 5}}) {
        const auto result = mel.compute(tone(c.samples));
        EXPECT_EQ(result.frames, c.frames) << c.samples;
        EXPECT_EQ(result.mel.size(), static_cast<std::size_t>(c.frames) * 80) << c.samples;
    }
}

// Broadband: every band holds energy well above the single-precision noise floor of the transform.
std::vector<float> noisyTone(std::size_t n) {
    auto x = tone(n);
    std::uint32_t state = 12345;
    for (float& v : x) {
        // Unsigned arithmetic wraps by definition, so the fixed start value yields the same noise
        // on every platform.
        state = state * 1664525u + 1013904223u;
        // The upper 24 bits fit a float exactly and scale to 0 up to just under 1, so the added
        // noise stays within -0.1 and 0.1.
        v += 0.2f * (static_cast<float>(state >> 8) / 16777216.0f - 0.5f);
    }
    return x;
}

TEST(CosyVoice3PromptMelTest, MatchesDoublePrecisionReference) {
    CosyVoice3PromptMel mel;
    const auto x = noisyTone(24000);
    const auto result = mel.compute(x);
    // Frames 0 and 1 reach into the mirrored start and 49 into the mirrored end, while 25 sees
    // only real samples.
    for (int frame : {0, 1, 25, 49}) {
        const auto reference = referenceFrame(x, frame);
        for (int band = 0; band < 80; ++band)
            ASSERT_NEAR(result.mel[static_cast<std::size_t>(frame * 80 + band)], reference[static_cast<std::size_t>(band)], 1e-4)
                << "frame " << frame << " band " << band;
    }
}

TEST(CosyVoice3PromptMelTest, WaveformTooShortForReflectPaddingIsRefused) {
    CosyVoice3PromptMel mel;
    // 720 is the largest refused length, one below the shortest accepted above.
    for (std::size_t n : {1u, 500u, 720u}) {
        try {
            mel.compute(tone(n));
            // Does not end the test, so the remaining lengths are still tried.
            ADD_FAILURE() << n << " samples accepted";
        } catch (const CosyVoice3Error& error) {
            EXPECT_EQ(error.kind(), CosyVoice3Error::Kind::invalidShape);
        }
    }
}

TEST(CosyVoice3PromptMelTest, AlignToTokensKeepsTwoFramesPerToken) {
    std::vector<float> mel(101 * 80);
    for (std::size_t i = 0; i < mel.size(); ++i) mel[i] = static_cast<float>(i);
    // 50 tokens need 100 frames, so the surplus one is cut from the end: 8000 values remain and
    // the last is 7999.
    const auto trimmed = CosyVoice3PromptMel::alignToTokens(mel, 101, 50);
    EXPECT_EQ(trimmed.frames, 100);
    ASSERT_EQ(trimmed.mel.size(), 8000u);
    EXPECT_EQ(trimmed.mel.back(), 7999.0f);
    const auto exact = CosyVoice3PromptMel::alignToTokens(std::vector<float>(mel.begin(), mel.begin() + 8000), 100, 50);
    EXPECT_EQ(exact.frames, 100);

    try {
        // One frame too few is refused, not padded.
        CosyVoice3PromptMel::alignToTokens(std::vector<float>(99 * 80), 99, 50);
        FAIL() << "expected invalidShape";
    } catch (const CosyVoice3Error& error) {
        EXPECT_EQ(error.kind(), CosyVoice3Error::Kind::invalidShape);
        EXPECT_EQ(error.message(), "prompt mel has 99 frames but tokenCount=50 requires 100");
    }
    // A frame count the array cannot hold is refused instead of read past the end.
    EXPECT_THROW(CosyVoice3PromptMel::alignToTokens(std::vector<float>(10), 101, 50), CosyVoice3Error);
}

} // namespace
} // namespace sonexa
