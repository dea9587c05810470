/*
 * Builds a whole WAV file in memory as one byte string. The rate and the sample count are checked
 * against the header's 32-bit fields before anything is appended. One pass over the samples finds
 * the peak, and a second scales, quantises and appends them after the header. Numbers go out low
 * byte first through shifts, as RIFF requires, whatever the machine's byte order.
 */
#include "toolkit/shared/audio/AudioWAV.h"

#include <cmath>
#include <stdexcept>
#include <vector>

#include "toolkit/shared/text/CheckedConversion.h"

namespace sonexa::AudioWAV {

namespace {

void put32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}
void put16(std::string& out, std::uint16_t v) {
    out += static_cast<char>(v & 0xFF);
    out += static_cast<char>(v >> 8);
}

std::int16_t quantise(float s) {
    float scaled;
    if (std::isnan(s) || s >= 1)
        scaled = 32767;
    else if (s < -1)
        scaled = -32767;
    else
        scaled = s * 32767;
    return static_cast<std::int16_t>(scaled); // truncation toward zero, always in range here
}

} // namespace

std::string data(std::span<const float> samples, double sampleRate) {
    // Written as a negated comparison so that NaN is refused too; the upper bound also keeps twice
    // the rate within 32 bits.
    if (!(sampleRate >= 0) || sampleRate >= 2147483648.0)
        throw std::domain_error("WAV sample rate is out of range: " + std::to_string(sampleRate));
    const auto rate = checkedTruncate<std::uint32_t>(sampleRate, "WAV sample rate");
    const auto byteRate = checkedTruncate<std::uint32_t>(2 * sampleRate, "WAV byte rate");
    // The RIFF size field holds the data bytes plus 36, so that sum must fit as well: at most
    // 2147483629 samples.
    if (samples.size() > (0xFFFFFFFFull - 36) / 2) throw std::domain_error("WAV data is too long");
    const auto dataBytes = static_cast<std::uint32_t>(samples.size() * 2);

    float peak = 0;
    bool sawNaN = false;
    for (float s : samples) {
        if (std::isnan(s)) sawNaN = true;
        else peak = std::max(peak, std::fabs(s));
    }
    if (samples.empty()) peak = 1;
    // A NaN peak leaves the samples as they are; so does a silent buffer.
    const bool normalise = peak > 0 && !sawNaN;

    std::string out;
    out.reserve(44 + dataBytes);
    out += "RIFF";
    put32(out, dataBytes + 36);
    out += "WAVE";
    out += "fmt ";
    put32(out, 16);
    put16(out, 1);
    put16(out, 1);
    put32(out, rate);
    put32(out, byteRate);
    put16(out, 2);
    put16(out, 16);
    out += "data";
    put32(out, dataBytes);
    // Samples 0.25 and -0.5 have peak 0.5, become 0.5 and -1, and are stored as 16383 and -32767.
    // The unsigned cast keeps the two's complement bits.
    for (float s : samples) put16(out, static_cast<std::uint16_t>(quantise(normalise ? s / peak : s)));
    return out;
}

} // namespace sonexa::AudioWAV
