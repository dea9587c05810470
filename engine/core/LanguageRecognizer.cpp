/*
 * Lets each letter vote for the language its script points to and returns the winner, or nothing
 * when the text has no letters or other scripts lead.
 */
#include "engine/core/LanguageRecognizer.h"

#include "engine/core/Utf8.h"

#include <unicode/uchar.h>
#include <unicode/uscript.h>

#include <algorithm>
#include <map>

namespace auralex {

std::optional<std::string> LanguageRecognizer::dominantLanguage(std::string_view text) {
    std::map<std::string, size_t> votes;
    size_t letters = 0;
    // Held back until the whole text is read, since a single kana decides whose characters these
    // are: 5 Han and 1 kana give "ja" 6 votes.
    size_t han = 0;
    size_t kana = 0;
    for (char32_t c : utf8::toScalars(text)) {
        const auto scalar = static_cast<UChar32>(c);
        // Digits, spaces, punctuation and combining marks cast no vote.
        if (!(U_GET_GC_MASK(scalar) & U_GC_L_MASK)) continue;
        ++letters;
        UErrorCode status = U_ZERO_ERROR;
        switch (uscript_getScript(scalar, &status)) {
        case USCRIPT_HAN: ++han; break;
        case USCRIPT_HIRAGANA:
        case USCRIPT_KATAKANA: ++kana; break;
        case USCRIPT_HANGUL: ++votes["ko"]; break;
        case USCRIPT_THAI: ++votes["th"]; break;
        case USCRIPT_LAO: ++votes["lo"]; break;
        case USCRIPT_MYANMAR: ++votes["my"]; break;
        default: ++votes[""]; break; // a script that names no single language
        }
    }
    // Japanese writes Han characters among its kana.
    if (kana > 0) votes["ja"] += kana + han;
    else if (han > 0) votes["zh"] += han;
    if (letters == 0) return std::nullopt;

    // Ties go to the first key in map order, and the empty key sorts first: 3 Latin and 3 Hangul
    // letters give no answer.
    const auto best = std::max_element(votes.begin(), votes.end(),
                                       [](const auto& a, const auto& b) { return a.second < b.second; });
    if (best->first.empty()) return std::nullopt;
    return best->first;
}

} // namespace auralex
