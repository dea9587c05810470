#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "toolkit/tts/kokoro/KokoroSynthesisResult.h"

namespace sonexa::KokoroSynthesizer {

// Joining chunk audio into the result: text order, 8 ms cross-fades or pauses, peak normalisation,
// optional filters, the WAV file, the speed factor and the diagnostics.
// Thread rule: stateless; callable from any thread.

struct LexiconFootprint {
    std::int64_t entryCount = 0;
    std::int64_t tokenCount = 0;
    std::int64_t utf16Count = 0;
};

inline constexpr int kSampleRate = 24000;
inline constexpr int kSamplesPerFrame = 600;
inline constexpr std::size_t kMaxCrossfadeSamples = 192;

// Results in any order; entries in text order. Throws TTSError::processingFailed when nothing was
// synthesised, and AudioWAV's error unchanged.
SynthesisResult assembleResult(std::vector<ChunkSynthesisResult> results, const std::vector<ChunkEntry>& entries,
                               bool applyPostProcessing, float speed, const LexiconFootprint& footprint);

// Appends `samples` to `output`, fading the last min(|output|, |samples|, 192) samples of the output
// into the first ones of `samples` with a 0 ... 1 ramp.
void crossfade(std::vector<float>& output, const std::vector<float>& samples);

// The speed factor, at least 0.1 (not-a-number counts as 0.1); 1 within 0.01.
float effectiveSpeed(float speed);
bool speedApplies(float speed);
// Re-times the samples by linear interpolation to round(count / s) samples (at least one for a
// non-empty input); the pitch follows the tempo. Unchanged when the speed does not apply.
std::vector<float> adjustSpeed(const std::vector<float>& samples, float speed);

// Bytes of the regular files below the folder, at any depth; 0 when it cannot be listed.
std::int64_t directorySize(const std::filesystem::path& folder);

} // namespace sonexa::KokoroSynthesizer
