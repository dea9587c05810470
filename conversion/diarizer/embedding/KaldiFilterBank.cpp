/*
 * Computes the two constant matrices of a Kaldi-style log mel front end. frameToSpectrum folds
 * scaling, mean removal, pre-emphasis, window and Fourier transform into one linear operator on a
 * frame; melFilters weights the power spectrum formed from its output. The squaring and the
 * logarithm are not linear and are left to the user of the matrices.
 */
#include "conversion/diarizer/embedding/KaldiFilterBank.h"

#include <cmath>
#include <cstddef>

namespace diarizerconvert::kaldifbank {

double melScale(double hz) { return 1127.0 * std::log(1.0 + hz / 700.0); }

std::vector<double> frameToSpectrum() {
    constexpr double pi = 3.14159265358979323846;
    const auto n = static_cast<std::size_t>(frameSamples);
    // Built as the composition of the steps, column by column: the response of the steps to a unit
    // sample at position i is row i. Accumulated in double so the folded operator rounds once.
    std::vector<double> window(n);
    for (std::size_t i = 0; i < n; ++i) window[i] = 0.54 - 0.46 * std::cos(2.0 * pi * double(i) / double(n - 1));
    std::vector<double> cosine(static_cast<std::size_t>(fftLength)), sine(static_cast<std::size_t>(fftLength));
    for (std::size_t i = 0; i < cosine.size(); ++i) {
        cosine[i] = std::cos(2.0 * pi * double(i) / double(fftLength));
        sine[i] = std::sin(2.0 * pi * double(i) / double(fftLength));
    }
    std::vector<double> matrix(n * 2 * std::size_t(spectrumBins));
    std::vector<double> frame(n);
    for (std::size_t unit = 0; unit < n; ++unit) {
        // A unit sample less the frame's mean, which is 1 / n.
        for (std::size_t i = 0; i < n; ++i) frame[i] = sampleScale * ((i == unit ? 1.0 : 0.0) - 1.0 / double(n));
        // Runs backwards so that frame[i - 1] still holds its value from before pre-emphasis.
        for (std::size_t i = n - 1; i > 0; --i) frame[i] -= preemphasis * frame[i - 1];
        // The first sample has no predecessor and stands in for its own.
        frame[0] -= preemphasis * frame[0];
        for (std::size_t i = 0; i < n; ++i) frame[i] *= window[i];
        for (std::size_t k = 0; k < std::size_t(spectrumBins); ++k) {
            double re = 0.0, im = 0.0;
            for (std::size_t i = 0; i < n; ++i) {
                // The phase k i / 512 reduced to one turn: exact, and a table look-up.
                const std::size_t phase = (k * i) % std::size_t(fftLength);
                re += frame[i] * cosine[phase];
                im -= frame[i] * sine[phase];
            }
            // Each row holds all real parts, then all imaginary parts.
            matrix[unit * 2 * std::size_t(spectrumBins) + k] = re;
            matrix[unit * 2 * std::size_t(spectrumBins) + std::size_t(spectrumBins) + k] = im;
        }
    }
    return matrix;
}

std::vector<double> melFilters() {
    const double low = melScale(lowHz), high = melScale(highHz);
    // Equal steps in mel; 80 triangles need 82 edge points, hence 81 steps.
    const double step = (high - low) / double(melBins + 1);
    const double binHz = sampleRate / double(fftLength);
    std::vector<double> filters(std::size_t(spectrumBins * melBins), 0.0);
    for (int64_t m = 0; m < melBins; ++m) {
        const double left = low + double(m) * step, centre = left + step, right = centre + step;
        for (int64_t k = 0; k < spectrumBins; ++k) {
            const double mel = melScale(binHz * double(k));
            // A bin exactly on an outer edge has weight zero, which the matrix already holds.
            if (mel <= left || mel >= right) continue;
            // Rises from 0 to 1 at the centre, then falls: halfway up in mel gives 0.5.
            const double weight = mel <= centre ? (mel - left) / (centre - left) : (right - mel) / (right - centre);
            filters[std::size_t(k * melBins + m)] = weight;
        }
    }
    return filters;
}

} // namespace diarizerconvert::kaldifbank
