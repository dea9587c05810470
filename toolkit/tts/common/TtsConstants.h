#pragma once

#include <set>
#include <string>
#include <vector>

#include "toolkit/tts/common/Regex.h"

namespace sonexa {



// The Kokoro engine's fixed values. Thread rule: made once, on first use, and only read afterwards.
namespace TtsConstants {

inline constexpr const char* defaultVoice = "af_heart";
// The 54 built-in voices; the default voice is entry 3.
const std::vector<std::string>& availableVoices();
inline constexpr int audioSampleRate = 24000;
// Audio samples per predicted duration frame.
inline constexpr int samplesPerFrame = 600;
// The largest phoneme-token budget of one synthesis segment.
inline constexpr int maxSegmentTokens = 242;
// "(", ")", "[", "]", "{", "}": deleted from the input by the Kokoro text preparation.
const std::set<char>& bracketCharacters();
// "\s+", no options.
const Regex& whitespaceRegex();
inline constexpr const char* kokoroRepository = "Tidewell/kokoro-82m-coreml";
inline constexpr const char* modelsFolderName = "Models";

} // namespace TtsConstants
} // namespace sonexa
