/*
 * Compares complex and real Fourier transforms in float with a slow reference computed in double
 * from the definition, on seeded random signals. Neither direction divides by the length, so going
 * forward and back multiplies a signal by n. The allowed error grows with the length, as 1e-5
 * times n. Further tests cover refused lengths, a pure sine and one plan shared by several
 * threads.
 */
#include "platform/dsp/DFT.h"
#include "platform/dsp/RealFFT.h"

#include "tests/platform/dsp/RandomValues.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <stdexcept>
#include <thread>
#include <vector>

namespace dsp = platform::dsp;

namespace {

// Adds up all n inputs for each of the n outputs, so it is slow but easy to trust as a definition.
// A sign of -1 gives the forward transform and +1 the inverse.
std::vector<std::complex<double>> naiveDFT(const std::vector<std::complex<double>>& x, double sign)
{
    const std::size_t n = x.size();
    std::vector<std::complex<double>> out(n);
    // Taking j * k modulo n drops whole turns, which leaves the factor unchanged but keeps the
    // angle small and so precise. With n = 4 and j = k = 3, 9 % 4 = 1, a quarter turn.
    for (std::size_t k = 0; k < n; ++k)
        for (std::size_t j = 0; j < n; ++j)
            out[k] += x[j] * std::polar(1.0, sign * 2 * std::numbers::pi * double(j * k % n) / double(n));
    return out;
}

std::vector<double> randomSignal(std::size_t n, unsigned seed) { return testsupport::randomValues(n, seed); }

} // namespace

TEST(DFT, MatchesNaiveTransformForMixedRadixLengths)
{
    // 400 and 512 are the front ends' lengths; 7 and 97 are primes.
    for (std::size_t n : {1, 2, 7, 12, 97, 400, 512}) {
        for (auto direction : {dsp::FFTDirection::forward, dsp::FFTDirection::inverse}) {
            // Two seeds make the real and imaginary parts differ, so mixing them up would show.
            const auto re = randomSignal(n, 1), im = randomSignal(n, 2);
            std::vector<std::complex<double>> x(n);
            for (std::size_t j = 0; j < n; ++j)
                x[j] = {re[j], im[j]};
            const auto expected = naiveDFT(x, direction == dsp::FFTDirection::forward ? -1.0 : 1.0);

            const dsp::DFT dft(n, direction);
            // The same input goes through both layouts: separate real and imaginary arrays here,
            // interleaved complex values below.
            std::vector<float> inRe(re.begin(), re.end()), inIm(im.begin(), im.end()), outRe(n), outIm(n);
            dft.execute(inRe.data(), inIm.data(), outRe.data(), outIm.data());
            std::vector<std::complex<float>> inplace(n);
            for (std::size_t j = 0; j < n; ++j)
                inplace[j] = {inRe[j], inIm[j]};
            // Source and destination are one buffer, so the result must not depend on inputs that
            // have already been overwritten.
            dft.execute(inplace.data(), inplace.data());

            const double tol = 1e-5 * double(n);
            for (std::size_t k = 0; k < n; ++k) {
                ASSERT_NEAR(outRe[k], expected[k].real(), tol) << "n=" << n << " k=" << k;
                ASSERT_NEAR(outIm[k], expected[k].imag(), tol) << "n=" << n << " k=" << k;
                ASSERT_NEAR(inplace[k].real(), expected[k].real(), tol) << "in place n=" << n;
                ASSERT_NEAR(inplace[k].imag(), expected[k].imag(), tol) << "in place n=" << n;
            }
        }
    }
    EXPECT_THROW(dsp::DFT(0, dsp::FFTDirection::forward), std::invalid_argument);
}

TEST(RealFFT, ForwardGivesUnscaledBinsAndInverseReturnsNTimesTheSignal)
{
    // These lengths are all even; the odd 401 is among those refused at the end of the test.
    for (std::size_t n : {2, 4, 10, 400, 512}) {
        const auto signal = randomSignal(n, 3);
        std::vector<std::complex<double>> x(signal.begin(), signal.end());
        const auto expected = naiveDFT(x, -1.0);

        const dsp::RealFFT fft(n);
        // The spectrum of a real signal mirrors itself as complex conjugates, so bins 0 to n/2
        // hold all of it: 6 bins for n = 10.
        ASSERT_EQ(fft.binCount(), n / 2 + 1);
        const std::vector<float> in(signal.begin(), signal.end());
        std::vector<float> re(fft.binCount()), im(fft.binCount());
        fft.forward(in.data(), re.data(), im.data());
        const double tol = 1e-5 * double(n);
        for (std::size_t k = 0; k < fft.binCount(); ++k) {
            ASSERT_NEAR(re[k], expected[k].real(), tol) << "n=" << n << " k=" << k;
            ASSERT_NEAR(im[k], expected[k].imag(), tol) << "n=" << n << " k=" << k;
        }
        // In the first and the middle bin each factor is +1 or -1, so a real signal leaves no
        // imaginary part there.
        EXPECT_NEAR(im[0], 0.0f, 1e-6);
        EXPECT_NEAR(im[n / 2], 0.0f, 1e-6);

        std::vector<float> back(n);
        // Feeds the bins just computed back in, so this checks the pair together: for n = 400, a
        // sample of 0.5 should come back as 200.
        fft.inverse(re.data(), im.data(), back.data());
        for (std::size_t j = 0; j < n; ++j)
            ASSERT_NEAR(back[j], double(n) * signal[j], tol) << "n=" << n << " j=" << j;
    }
    for (std::size_t bad : {0, 1, 401})
        EXPECT_THROW(dsp::RealFFT{bad}, std::invalid_argument) << bad;
}

TEST(RealFFT, SineLandsInItsBinWithHalfTheLengthAsMagnitude)
{
    const std::size_t n = 512, bin = 37;
    // The sine makes exactly 37 turns in 512 samples, so nothing leaks into neighbouring bins. Its
    // energy splits evenly between bin 37 and the mirrored bin 475, which is not stored, leaving a
    // magnitude of 512 / 2 = 256.
    std::vector<float> sine(n);
    for (std::size_t j = 0; j < n; ++j)
        sine[j] = float(std::sin(2 * std::numbers::pi * bin * j / n));
    const dsp::RealFFT fft(n);
    std::vector<std::complex<float>> bins(fft.binCount());
    fft.forward(sine.data(), bins.data());
    for (std::size_t k = 0; k < bins.size(); ++k)
        ASSERT_NEAR(std::abs(bins[k]), k == bin ? n / 2.0 : 0.0, 1e-3) << k;
}

TEST(RealFFT, OnePlanServesSeveralThreadsAtOnce)
{
    const std::size_t n = 400;
    // The plan is const and used without a lock, so forward() must keep no working data in it that
    // calls could overwrite for each other.
    const dsp::RealFFT fft(n);
    const auto signal = randomSignal(n, 4);
    const std::vector<float> in(signal.begin(), signal.end());
    std::vector<std::complex<float>> reference(fft.binCount());
    fft.forward(in.data(), reference.data());

    std::vector<int> mismatches(8, 0);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < mismatches.size(); ++t)
        threads.emplace_back([&, t] {
            std::vector<std::complex<float>> out(fft.binCount());
            for (int round = 0; round < 200; ++round) {
                fft.forward(in.data(), out.data());
                // Compared without a tolerance, since the same input and plan should repeat the
                // same bits. Each thread writes only its own slot, and the slots are read after
                // the joins.
                mismatches[t] += out != reference;
            }
        });
    for (auto& thread : threads)
        thread.join();
    for (int m : mismatches)
        EXPECT_EQ(m, 0);
}
