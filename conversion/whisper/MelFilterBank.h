#pragma once

#include <vector>

namespace convertwhisper {

// Whisper's mel filter bank for 16 kHz audio and a 400-point FFT: `melBins` triangular filters over
// the 201 frequency bins, centres evenly spaced on the Slaney mel scale from 0 Hz to 8 kHz, each
// normalised to unit area (Slaney). Row-major [melBins, 201].
std::vector<float> whisperMelFilters(int melBins);

} // namespace convertwhisper
