#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "toolkit/tts/common/MultilingualG2PLanguage.h"

namespace sonexa {

class G2PModel;
class MultilingualG2PModel;

// The two grapheme-to-phoneme models the phonemizer asks, as calls so that callers choose the
// instances. Errors of any call end phonemization unchanged; nullopt means "no phonemes".
struct StyleTTS2G2P {
    std::function<void()> ensureEnglishLoaded;
    std::function<std::optional<std::vector<std::string>>(const std::string& word)> english;
    std::function<void()> ensureMultilingualLoaded;
    std::function<std::optional<std::vector<std::string>>(const std::string& word, MultilingualG2PLanguage language)>
        multilingual;

    static StyleTTS2G2P of(G2PModel& english, MultilingualG2PModel& multilingual);
};

// Text to an IPA string for the StyleTTS2 vocabulary: words are replaced by their phonemes, every
// character between words (spaces, punctuation, digits) is copied unchanged. American English goes
// to the English model, every other language to the multilingual one.
namespace StyleTTS2Phonemizer {

std::string phonemize(const std::string& text, MultilingualG2PLanguage language, const StyleTTS2G2P& g2p);

// The language's enumeration case name ("spanish"), used in log lines.
std::string languageCaseName(MultilingualG2PLanguage language);

} // namespace StyleTTS2Phonemizer

} // namespace sonexa
