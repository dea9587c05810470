#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sonexa {

// Points in time of the speaker database.
using Date = std::chrono::system_clock::time_point;

// The vector and text rules every part of the speaker database shares. Thread rule: pure functions.
namespace SpeakerMath {

// Sum of squares, accumulated in 32-bit float.
float sumOfSquares(std::span<const float> values);
// Euclidean norm in 32-bit float.
float norm(std::span<const float> values);
// Scales to unit length; a vector of norm at most 1e-12 is scaled by 1e12 (so zeros stay zeros).
// An empty vector stays empty.
void normalizeInPlace(std::vector<float>& values);
std::vector<float> normalized(std::span<const float> values);
bool allFinite(std::span<const float> values);

// The shortest decimal text that reads back as the same float, with ".0" on whole numbers;
// infinities as "inf" / "-inf".
std::string decimal(float value);

// The whole text read as a signed 64-bit decimal integer (optional "+" or "-", then digits);
// absent for any other text or a value out of range.
std::optional<std::int64_t> numericId(std::string_view id);

} // namespace SpeakerMath
} // namespace sonexa
