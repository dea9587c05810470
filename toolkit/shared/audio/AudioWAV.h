#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace sonexa::AudioWAV {

// A complete 16-bit mono PCM WAV file (44-byte header, then the samples), peak-normalised to full
// scale. Throws std::domain_error for a rate that is not a finite number in 0 ... 2^31 - 1 or data
// too long for the header's 32-bit sizes.
std::string data(std::span<const float> samples, double sampleRate);

} // namespace sonexa::AudioWAV
