/*
 * Finds the phoneme tokens of one word by trying sources in a fixed order: the word maps, suffix
 * rules that build plural, past and -ing forms from a known stem, a G2P model, digits spelled as
 * words, and letter names. lookupWordPhonemes drives this, and what it returns holds only tokens
 * of the vocabulary. An absent result and an empty one differ on the way: absent lets the search
 * go on, while a map entry without any usable token ends it. A word that gets no tokens is added
 * to missingWords.
 */
#include "toolkit/tts/kokoro/KokoroChunker.h"

#include "toolkit/tts/common/G2PModel.h"
#include "toolkit/tts/common/MultilingualG2PModel.h"
#include "toolkit/tts/common/SayAsInterpreter.h"
#include "toolkit/tts/common/TtsTextPreprocessor.h"
#include "toolkit/tts/common/UnicodeText.h"

namespace sonexa::KokoroChunker {

namespace {

// A final t becomes ɾ before a vowel suffix when the token before it starts with one of these.
const std::string kFlapContext = "AIOWYiuæɑəɛɪɹʊʌ";
// Checked before kSibilant when choosing the plural ending; the two sets do not overlap.
const std::string kVoiceless = "ptkfθ";
const std::string kSibilant = "szʃʒʧʤ";
// Holds ʃ, s and ʧ as well, unlike kVoiceless, because the past tense has no separate case for
// sibilants.
const std::string kPastVoiceless = "pkfθʃsʧ";
// Final letters whose doubling lookupIng may undo.
const std::string kDoubling = "bcdgklmnprstvxz";

std::string firstCharacter(const std::string& token) {
    const auto spans = UnicodeText::characterSpans(token);
    return spans.empty() ? std::string() : std::string(spans.front().of(token));
}

// True when the character is one of the code points of the class text.
bool inClass(const std::string& character, const std::string& classText) {
    // The comparison is against single code points, so a character made of several matches no
    // class.
    if (character.empty()) return false;
    for (const auto& member : UnicodeText::codePointTexts(classText))
        if (member == character) return true;
    return false;
}

std::size_t characterCount(const std::string& text) { return UnicodeText::characterSpans(text).size(); }

// Counts characters, not bytes, so a multi-byte letter is not cut in half. Dropping as many as
// there are, or more, gives an empty string.
std::string dropLastCharacters(const std::string& text, std::size_t count) {
    const auto spans = UnicodeText::characterSpans(text);
    if (spans.size() <= count) return {};
    return text.substr(0, spans[spans.size() - count].begin);
}

bool endsWith(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The stem's tokens: absent when the map lacks the stem; empty when none is in the vocabulary.
std::optional<std::vector<std::string>> stemTokens(const std::string& stem, const PhonemeMap& map,
                                                   const Vocabulary& vocabulary) {
    if (map.empty()) return std::nullopt;
    const auto found = map.find(stem);
    if (found == map.end()) return std::nullopt;
    return filterToVocabulary(found->second, vocabulary);
}

// Absent when the model has no answer. Without a language G2PModel returns a token list, which is
// filtered; with one, the multilingual result still has to be split into tokens against the
// vocabulary.
std::optional<std::vector<std::string>> modelTokens(const std::string& word, const LookupSources& sources) {
    if (!sources.language) {
        auto result = G2PModel::shared().phonemize(word);
        if (!result) return std::nullopt;
        return filterToVocabulary(*result, sources.vocabulary);
    }
    auto result = MultilingualG2PModel::shared().phonemize(word, *sources.language);
    if (!result) return std::nullopt;
    return TtsTextPreprocessor::tokenizePhonemes(*result, sources.vocabulary);
}

} // namespace

// Order and repeats are kept, and unknown tokens vanish without a trace, so the result can be
// shorter than the input or empty.
std::vector<std::string> filterToVocabulary(const std::vector<std::string>& tokens, const Vocabulary& vocabulary) {
    std::vector<std::string> kept;
    kept.reserve(tokens.size());
    for (const auto& token : tokens)
        if (vocabulary.count(token)) kept.push_back(token);
    return kept;
}

// Keys are single lower-case letters, so an upper-case letter finds nothing. The tokens are not
// checked against the vocabulary here; callers filter them.
const std::unordered_map<std::string, std::vector<std::string>>& letterNames() {
    static const std::unordered_map<std::string, std::vector<std::string>> table = {
        {"a", {"e", "ɪ"}}, {"b", {"b", "i"}},      {"c", {"s", "i"}},      {"d", {"d", "i"}},
        {"e", {"i"}},      {"f", {"ɛ", "f"}},      {"g", {"ʤ", "i"}},      {"h", {"e", "ɪ", "ʧ"}},
        {"i", {"a", "ɪ"}}, {"j", {"ʤ", "e"}},      {"k", {"k", "e"}},      {"l", {"ɛ", "l"}},
        {"m", {"ɛ", "m"}}, {"n", {"ɛ", "n"}},      {"o", {"o"}},           {"p", {"p", "i"}},
        {"q", {"k", "j", "u"}}, {"r", {"ɑ", "r"}}, {"s", {"ɛ", "s"}},      {"t", {"t", "i"}},
        {"u", {"j", "u"}}, {"v", {"v", "i"}},      {"w", {"d", "ʌ", "b", "əl", "j", "u"}},
        {"x", {"ɛ", "k", "s"}}, {"y", {"w", "a", "ɪ"}}, {"z", {"z", "i"}},
    };
    return table;
}

// The ending follows the first character of the last token: k æ t takes s, b ɑ k s takes ᵻ z, d ɔ
// ɡ takes z. An empty list comes back unchanged.
std::vector<std::string> pluralSuffixPhonemes(std::vector<std::string> tokens) {
    if (tokens.empty() || tokens.back().empty()) return tokens;
    const std::string x = firstCharacter(tokens.back());
    if (inClass(x, kVoiceless)) {
        tokens.push_back("s");
    } else if (inClass(x, kSibilant)) {
        tokens.push_back("ᵻ");
        tokens.push_back("z");
    } else {
        tokens.push_back("z");
    }
    return tokens;
}

namespace {
// Looks at the token before the last one, so a single token never flaps.
bool flapsBefore(const std::vector<std::string>& tokens) {
    return tokens.size() >= 2 && inClass(firstCharacter(tokens[tokens.size() - 2]), kFlapContext);
}
} // namespace

// Ends b e k with t and adds ᵻ d after a final d or t, so that two stops do not meet. The
// voiceless test can come first because its set leaves out t.
std::vector<std::string> pastSuffixPhonemes(std::vector<std::string> tokens) {
    if (tokens.empty() || tokens.back().empty()) return tokens;
    const std::string x = firstCharacter(tokens.back());
    if (inClass(x, kPastVoiceless)) {
        tokens.push_back("t");
    } else if (x == "d") {
        tokens.push_back("ᵻ");
        tokens.push_back("d");
    } else if (x == "t") {
        // "heat" (h i t) gives h i ɾ ᵻ d, while "want" keeps its t because n is not a flap
        // context.
        if (flapsBefore(tokens)) tokens.back() = "ɾ";
        tokens.push_back("ᵻ");
        tokens.push_back("d");
    } else {
        tokens.push_back("d");
    }
    return tokens;
}

std::vector<std::string> ingSuffixPhonemes(std::vector<std::string> tokens) {
    if (tokens.empty() || tokens.back().empty()) return tokens;
    if (firstCharacter(tokens.back()) == "t" && flapsBefore(tokens)) tokens.back() = "ɾ";
    tokens.push_back("ɪ");
    tokens.push_back("ŋ");
    return tokens;
}

// Each rule: a stem found with no vocabulary tokens ends the rule at once.
std::optional<std::vector<std::string>> lookupPlural(const std::string& c, const PhonemeMap& map,
                                                     const Vocabulary& vocabulary) {
    const std::size_t length = characterCount(c);
    if (length < 3 || !endsWith(c, "s")) return std::nullopt;
    // The outer optional says whether the stem was in the map, the inner one carries the result. A
    // known stem without usable tokens gives a filled outer and an empty inner value, which makes
    // the caller return at once instead of trying another stem.
    auto attempt = [&](const std::string& stem) -> std::optional<std::optional<std::vector<std::string>>> {
        auto tokens = stemTokens(stem, map, vocabulary);
        if (!tokens) return std::nullopt;
        if (tokens->empty()) return std::optional<std::vector<std::string>>();
        return std::optional<std::vector<std::string>>(pluralSuffixPhonemes(*tokens));
    };
    // Dropping just the s comes first, so "horses" is built from "horse". Words in "ss" are kept
    // out, or "glass" would be looked up as "glas".
    if (!endsWith(c, "ss"))
        if (auto found = attempt(dropLastCharacters(c, 1))) return *found;
    // Handles "dog's" as "dog" and "boxes" as "box". Words in "ies" are left to the next rule,
    // which turns "flies" into "fly".
    if (endsWith(c, "'s") || (length >= 5 && endsWith(c, "es") && !endsWith(c, "ies")))
        if (auto found = attempt(dropLastCharacters(c, 2))) return *found;
    if (length >= 5 && endsWith(c, "ies"))
        if (auto found = attempt(dropLastCharacters(c, 3) + "y")) return *found;
    return std::nullopt;
}

std::optional<std::vector<std::string>> lookupPastTense(const std::string& c, const PhonemeMap& map,
                                                        const Vocabulary& vocabulary) {
    if (characterCount(c) < 5 || !endsWith(c, "ed")) return std::nullopt;
    auto attempt = [&](const std::string& stem) -> std::optional<std::optional<std::vector<std::string>>> {
        auto tokens = stemTokens(stem, map, vocabulary);
        if (!tokens) return std::nullopt;
        if (tokens->empty()) return std::optional<std::vector<std::string>>();
        return std::optional<std::vector<std::string>>(pastSuffixPhonemes(*tokens));
    };
    // Removing only the d is tried first, so "baked" finds "bake"; "walked" finds no "walke" and
    // goes on to "walk".
    if (auto found = attempt(dropLastCharacters(c, 1))) return *found;
    // For a word in "eed" the e belongs to the stem: "agreed" may come from "agree" but not from
    // "agre".
    if (!endsWith(c, "eed"))
        if (auto found = attempt(dropLastCharacters(c, 2))) return *found;
    return std::nullopt;
}

std::optional<std::vector<std::string>> lookupIng(const std::string& c, const PhonemeMap& map,
                                                  const Vocabulary& vocabulary) {
    const std::size_t length = characterCount(c);
    if (length < 5 || !endsWith(c, "ing")) return std::nullopt;
    auto attempt = [&](const std::string& stem) -> std::optional<std::optional<std::vector<std::string>>> {
        auto tokens = stemTokens(stem, map, vocabulary);
        if (!tokens) return std::nullopt;
        if (tokens->empty()) return std::optional<std::vector<std::string>>();
        return std::optional<std::vector<std::string>>(ingSuffixPhonemes(*tokens));
    };
    const std::string s = dropLastCharacters(c, 3);
    // A five-letter word would leave a two-letter stem, so it gets only the attempt with an added
    // e: "using" is looked up as "use", not as "us".
    if (length >= 6)
        if (auto found = attempt(s)) return *found;
    // Restores a dropped e, as in "making" from "make", once the bare stem "mak" has not been
    // found.
    if (auto found = attempt(s + "e")) return *found;
    if (length < 6) return std::nullopt;
    const auto characters = UnicodeText::characters(s);
    if (characters.size() >= 2) {
        const std::string& last = characters.back();
        const std::string& before = characters[characters.size() - 2];
        // Undoes spelling changes before the suffix: "running" leaves "runn" and becomes "run",
        // "panicking" leaves "panick" and becomes "panic". A double letter outside kDoubling, such
        // as ff, is left alone.
        if ((last == before && inClass(last, kDoubling)) || (last == "k" && before == "c"))
            if (auto found = attempt(dropLastCharacters(s, 1))) return *found;
    }
    return std::nullopt;
}

std::optional<std::vector<std::string>> spellNumber(const std::string& c) {
    if (c.empty()) return std::nullopt;
    // ASCII digits only, so signs, decimal points and separators make the word no number.
    for (const char ch : c)
        if (ch < '0' || ch > '9') return std::nullopt;
    const auto value = SayAsInterpreter::parseInteger(c);
    if (!value) return std::nullopt;
    const auto words = SayAsInterpreter::spellOutFormatter().string(*value);
    if (!words) return std::nullopt;
    const std::string lower = UnicodeText::lowercased(*words);
    std::vector<std::string> parts;
    std::string current;
    std::size_t position = 0;
    while (position < lower.size()) {
        const std::size_t start = position;
        const char32_t cp = UnicodeText::nextCodePoint(lower, position);
        // Splitting at hyphens as well as spaces lets each part be looked up as a word:
        // "forty-two" gives "forty" and "two". Empty parts between adjacent separators are not
        // stored.
        if (cp == U'-' || UnicodeText::isWhiteSpace(cp)) {
            if (!current.empty()) parts.push_back(std::move(current));
            current.clear();
        } else {
            current.append(lower, start, position - start);
        }
    }
    if (!current.empty()) parts.push_back(std::move(current));
    if (parts.empty()) return std::nullopt;
    return parts;
}

// The first map is asked for w and then for c; everything after that works on c, which is also the
// form recorded in missingWords.
std::optional<std::vector<std::string>> lookupWordPhonemes(const std::string& w, const std::string& c,
                                                           const LookupSources& sources,
                                                           std::set<std::string>& missingWords) {
    const Vocabulary& vocabulary = sources.vocabulary;
    std::optional<std::vector<std::string>> found;
    if (!sources.caseSensitiveWordToPhonemes.empty()) {
        if (auto hit = sources.caseSensitiveWordToPhonemes.find(w); hit != sources.caseSensitiveWordToPhonemes.end())
            found = hit->second;
        else if (auto lower = sources.caseSensitiveWordToPhonemes.find(c);
                 lower != sources.caseSensitiveWordToPhonemes.end())
            found = lower->second;
    }
    if (!found && !sources.wordToPhonemes.empty())
        if (auto hit = sources.wordToPhonemes.find(c); hit != sources.wordToPhonemes.end()) found = hit->second;
    // The rules run only for words the maps lack, so a listed irregular form wins over a built
    // one. They take their stems from wordToPhonemes alone, not from the case-sensitive map.
    if (!found) found = lookupPlural(c, sources.wordToPhonemes, vocabulary);
    if (!found) found = lookupPastTense(c, sources.wordToPhonemes, vocabulary);
    if (!found) found = lookupIng(c, sources.wordToPhonemes, vocabulary);
    if (found) {
        // Filtering again matters for built forms, because the suffix tokens were added after the
        // stem was filtered. If nothing remains, the word is reported missing and the model is not
        // asked.
        auto filtered = filterToVocabulary(*found, vocabulary);
        if (found->empty() || filtered.empty()) {
            missingWords.insert(c);
            return std::nullopt;
        }
        return filtered;
    }

    // An empty token list counts as no answer and lets the search go on to digits and letter
    // names.
    if (auto tokens = modelTokens(c, sources); tokens && !tokens->empty()) {
        auto filtered = filterToVocabulary(*tokens, vocabulary);
        if (filtered.empty()) {
            missingWords.insert(c);
            return std::nullopt;
        }
        return filtered;
    }

    // Reached by digits only when neither the maps nor the model gave tokens. All parts must
    // resolve: if "two" fails, "42" is not spoken as just "forty".
    if (const auto parts = spellNumber(c)) {
        std::vector<std::string> spoken;
        bool complete = true;
        for (std::size_t i = 0; i < parts->size() && complete; ++i) {
            const std::string& part = (*parts)[i];
            std::vector<std::string> tokens;
            // A part listed in the map is settled there; if its tokens are all outside the
            // vocabulary, the number fails without asking the model.
            if (!sources.wordToPhonemes.empty() && sources.wordToPhonemes.count(part)) {
                tokens = filterToVocabulary(sources.wordToPhonemes.at(part), vocabulary);
                if (tokens.empty()) complete = false;
            } else if (auto model = modelTokens(part, sources); model && !filterToVocabulary(*model, vocabulary).empty()) {
                tokens = filterToVocabulary(*model, vocabulary);
            } else if (auto letter = letterNames().find(part);
                       letter != letterNames().end() && !filterToVocabulary(letter->second, vocabulary).empty()) {
                tokens = filterToVocabulary(letter->second, vocabulary);
            } else {
                complete = false;
            }
            if (!complete) break;
            // Separates the words of the number. The filter after the loop removes these spaces
            // again if the vocabulary has no " " token.
            if (i > 0) spoken.push_back(" ");
            spoken.insert(spoken.end(), tokens.begin(), tokens.end());
        }
        if (complete && !spoken.empty()) {
            auto filtered = filterToVocabulary(spoken, vocabulary);
            if (!filtered.empty()) return filtered;
        }
    }

    // Last resort, for words of a single letter: "b" becomes b i.
    if (auto letter = letterNames().find(c); letter != letterNames().end()) {
        auto filtered = filterToVocabulary(letter->second, vocabulary);
        if (!filtered.empty()) return filtered;
    }
    missingWords.insert(c);
    return std::nullopt;
}

} // namespace sonexa::KokoroChunker
