/*
 * Provides the number and text helpers that the speaker code builds on. The vector functions stack
 * up: normalized copies its input and calls normalizeInPlace, which takes its length from norm,
 * which is the root of sumOfSquares. The text functions don't depend on the locale, and no state
 * is kept between calls.
 */
#include "toolkit/diarization/SpeakerMath.h"

#include <charconv>
#include <cmath>

#include "platform/dsp/VectorOps.h"

namespace sonexa::SpeakerMath {

float sumOfSquares(std::span<const float> values) { return platform::dsp::svesq(values.data(), values.size()); }

float norm(std::span<const float> values) { return std::sqrt(sumOfSquares(values)); }

void normalizeInPlace(std::vector<float>& values) {
    if (values.empty()) return;
    const float length = norm(values);
    // A NaN norm falls to the 1 / norm branch and keeps the vector NaN, as the division would.
    const float scale = length <= 1e-12f ? 1e12f : 1.0f / length;
    platform::dsp::vsmul(values.data(), scale, values.data(), values.size());
}

std::vector<float> normalized(std::span<const float> values) {
    std::vector<float> copy(values.begin(), values.end());
    normalizeInPlace(copy);
    return copy;
}

bool allFinite(std::span<const float> values) {
    for (float v : values)
        if (!std::isfinite(v)) return false;
    return true;
}

std::string decimal(float value) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    char buffer[64];
    // std::to_chars writes no terminating zero, so the text ends at result.ptr.
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    std::string text(buffer, result.ptr);
    // An exponent also marks the text as a float: 3 becomes "3.0", but "1e+20" stays as it is.
    if (text.find_first_of(".e") == std::string::npos) text += ".0";
    return text;
}

std::optional<std::int64_t> numericId(std::string_view id) {
    std::string_view digits = id;
    // std::from_chars accepts a leading minus but no plus, so the plus is removed first: "+5" is
    // parsed as "5".
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    const std::string_view body = !digits.empty() && digits.front() == '-' ? digits.substr(1) : digits;
    if (body.empty()) return std::nullopt;
    for (char c : body)
        if (c < '0' || c > '9') return std::nullopt;
    if (digits.size() != body.size() && id.size() != digits.size()) return std::nullopt; // "+-5"
    std::int64_t value = 0;
    const auto result = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (result.ec != std::errc() || result.ptr != digits.data() + digits.size()) return std::nullopt;
    return value;
}

} // namespace sonexa::SpeakerMath
