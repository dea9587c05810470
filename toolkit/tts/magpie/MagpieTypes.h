/*
 * The options carry the generation settings into a synthesis call, with defaults taken from
 * MagpieConstants. Audio comes back either as one result or as a series of chunks, and both carry
 * their own sample rate, so the duration can be worked out from the value alone. The conversions
 * of the enums are declared here and, apart from rawValue, defined in the source file.
 */
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "toolkit/tts/magpie/MagpieConstants.h"

// The public values callers of the Magpie manager pass in and get back. Plain values, shareable.
namespace sonexa {

enum class MagpieLanguage { english, spanish, german, french, italian, vietnamese, mandarin, hindi };

// magpieLanguageFromString walks this array, so a new enumerator must be added here as well or its
// code will not be recognised.
inline constexpr std::array<MagpieLanguage, 8> allMagpieLanguages{
    MagpieLanguage::english, MagpieLanguage::spanish,    MagpieLanguage::german,   MagpieLanguage::french,
    MagpieLanguage::italian, MagpieLanguage::vietnamese, MagpieLanguage::mandarin, MagpieLanguage::hindi};

// "en", "es", "de", "fr", "it", "vi", "zh", "hi".
std::string toString(MagpieLanguage language);
// Exact, case-sensitive match of one of the eight codes.
std::optional<MagpieLanguage> magpieLanguageFromString(const std::string& code);

// rawValue and magpieSpeakerFromRawValue expose these numbers, so renumbering would change which
// speaker a stored index selects.
enum class MagpieSpeaker { john = 0, sofia = 1, aria = 2, jason = 3, leo = 4 };

inline constexpr std::array<MagpieSpeaker, 5> allMagpieSpeakers{MagpieSpeaker::john, MagpieSpeaker::sofia,
                                                                MagpieSpeaker::aria, MagpieSpeaker::jason,
                                                                MagpieSpeaker::leo};

inline int rawValue(MagpieSpeaker speaker) { return static_cast<int>(speaker); }
// Gives nullopt for an index outside 0 to MagpieConstants::numSpeakers - 1, so that constant has
// to agree with the enumerators.
std::optional<MagpieSpeaker> magpieSpeakerFromRawValue(int index);
std::string displayName(MagpieSpeaker speaker);

struct MagpieSynthesisOptions {
    float temperature = MagpieConstants::defaultTemperature;
    int topK = MagpieConstants::defaultTopK;
    int maxSteps = MagpieConstants::defaultMaxSteps;
    int minFrames = MagpieConstants::defaultMinFrames;
    // Exactly 1.0 switches the unconditional branch off.
    float cfgScale = MagpieConstants::defaultCfgScale;
    // Absent: a fresh random seed per call.
    std::optional<std::uint64_t> seed;
    bool peakNormalize = true;
    bool allowIpaOverride = true;

    // Only declared here, because the struct is still incomplete at this point; the definition in
    // the source file takes the member defaults above.
    static const MagpieSynthesisOptions defaultOptions;
    // Compares every member, the seed included. Two options without a seed are equal, though calls
    // made with them draw different seeds.
    bool operator==(const MagpieSynthesisOptions&) const = default;
};

struct MagpiePhonemeTokens {
    std::vector<std::int32_t> tokenIds;
    MagpieLanguage language = MagpieLanguage::english;
};

struct MagpieSynthesisTimings {
    double textEncoderSeconds = 0;
    double prefillSeconds = 0;
    double arLoopSeconds = 0;
    double decoderStepSeconds = 0;
    double samplerSeconds = 0;
    double nanocodecSeconds = 0;
};

struct MagpieSynthesisResult {
    std::vector<float> samples;
    int sampleRate = MagpieConstants::sampleRate;
    int codeCount = 0;
    bool finishedOnEos = false;
    MagpieSynthesisTimings timings;

    // The division is done in double: 12000 samples at a rate of 24000 give 0.5 seconds. A rate of
    // zero or less gives 0 instead of a meaningless quotient.
    double durationSeconds() const { return sampleRate > 0 ? double(samples.size()) / sampleRate : 0.0; }
};

struct MagpieAudioChunk {
    std::vector<float> samples;
    int sampleRate = MagpieConstants::sampleRate;
    int sequenceIndex = 0;
    bool isFinal = false;
    std::string text;
    int codeCount = 0;
    bool finishedOnEos = false;

    double durationSeconds() const { return sampleRate > 0 ? double(samples.size()) / sampleRate : 0.0; }
};

} // namespace sonexa
