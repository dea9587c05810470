/*
 * Converts languages and speakers to and from the codes, indexes and names used outside the enums.
 */
#include "toolkit/tts/magpie/MagpieTypes.h"

namespace sonexa {

const MagpieSynthesisOptions MagpieSynthesisOptions::defaultOptions{};

std::string toString(MagpieLanguage language) {
    switch (language) {
    case MagpieLanguage::english: return "en";
    case MagpieLanguage::spanish: return "es";
    case MagpieLanguage::german: return "de";
    case MagpieLanguage::french: return "fr";
    case MagpieLanguage::italian: return "it";
    case MagpieLanguage::vietnamese: return "vi";
    case MagpieLanguage::mandarin: return "zh";
    case MagpieLanguage::hindi: return "hi";
    }
    // Reached only by a value that is not one of the enumerators. Leaving out a default case lets
    // compilers warn when a new language has no code.
    return {};
}

std::optional<MagpieLanguage> magpieLanguageFromString(const std::string& code) {
    // Searching through toString keeps a single table for both directions, so the two conversions
    // cannot disagree.
    for (MagpieLanguage language : allMagpieLanguages)
        if (toString(language) == code) return language;
    return std::nullopt;
}

std::optional<MagpieSpeaker> magpieSpeakerFromRawValue(int index) {
    // The cast checks nothing itself, so the index is tested first: -1 and numSpeakers both give
    // nullopt.
    if (index < 0 || index >= MagpieConstants::numSpeakers) return std::nullopt;
    return static_cast<MagpieSpeaker>(index);
}

std::string displayName(MagpieSpeaker speaker) {
    switch (speaker) {
    case MagpieSpeaker::john: return "John";
    case MagpieSpeaker::sofia: return "Sofia";
    case MagpieSpeaker::aria: return "Aria";
    case MagpieSpeaker::jason: return "Jason";
    case MagpieSpeaker::leo: return "Leo";
    }
    return {};
}

} // namespace sonexa
