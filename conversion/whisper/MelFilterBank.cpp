/*
 * Builds the filter matrix in double and narrows it on storing: edges spaced evenly in mel go back
 * to Hz, and each bin's frequency is weighed against a filter's three edges.
 */
#include "conversion/whisper/MelFilterBank.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace convertwhisper {
namespace {

constexpr double sampleRate = 16000;
constexpr int fftLength = 400;
constexpr int frequencyBins = fftLength / 2 + 1;
constexpr double linearStep = 200.0 / 3.0; // Hz per mel below 1 kHz

// 27 mels span a factor of 6.4, so 6400 Hz is mel 15 + 27 = 42.
double logStep() { return std::log(6.4) / 27.0; }
double hzToMel(double hz) { return hz < 1000.0 ? hz / linearStep : 15.0 + std::log(hz / 1000.0) / logStep(); }
double melToHz(double mel) { return mel < 15.0 ? mel * linearStep : 1000.0 * std::exp(logStep() * (mel - 15.0)); }

} // namespace

std::vector<float> whisperMelFilters(int melBins) {
    std::vector<double> edges(static_cast<std::size_t>(melBins) + 2);
    const double top = hzToMel(sampleRate / 2);
    // Filter m uses edges m to m + 2, hence two more edges than filters.
    for (int i = 0; i < melBins + 2; ++i) edges[i] = melToHz(top * i / (melBins + 1));
    std::vector<float> filters(static_cast<std::size_t>(melBins) * frequencyBins, 0.0f);
    for (int m = 0; m < melBins; ++m) {
        // A triangle this high over its base in Hz has area 1.
        const double norm = 2.0 / (edges[m + 2] - edges[m]);
        for (int k = 0; k < frequencyBins; ++k) {
            const double hz = k * sampleRate / fftLength;
            const double rising = (hz - edges[m]) / (edges[m + 1] - edges[m]);
            const double falling = (edges[m + 2] - hz) / (edges[m + 2] - edges[m + 1]);
            filters[static_cast<std::size_t>(m) * frequencyBins + k] =
                static_cast<float>(std::max(0.0, std::min(rising, falling)) * norm);
        }
    }
    return filters;
}

} // namespace convertwhisper
