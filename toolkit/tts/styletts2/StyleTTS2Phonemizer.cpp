/*
 * Converts text to a phoneme string by cutting it into words and sending each through a G2P model,
 * while everything between words is copied as it stands. `phonemize` collects the characters of a
 * word and flushes it through `phonemizeWord`, which picks the English or the multilingual route.
 * The models are reached through the callbacks in `StyleTTS2G2P`, so the walk itself does not
 * depend on the model classes.
 */
#include "toolkit/tts/styletts2/StyleTTS2Phonemizer.h"

#include <string_view>
#include <unordered_map>

#include "toolkit/shared/text/AppLogger.h"
#include "toolkit/tts/common/G2PModel.h"
#include "toolkit/tts/common/MultilingualG2PModel.h"
#include "toolkit/tts/common/TtsTextPreprocessor.h"
#include "toolkit/tts/common/UnicodeText.h"

namespace sonexa {

// The callbacks capture both models by reference, so the returned object must not outlive them.
StyleTTS2G2P StyleTTS2G2P::of(G2PModel& english, MultilingualG2PModel& multilingual) {
    return StyleTTS2G2P{
        [&english] { english.ensureModelsLoaded(); },
        [&english](const std::string& word) { return english.phonemize(word); },
        [&multilingual] { multilingual.ensureModelsLoaded(); },
        [&multilingual](const std::string& word, MultilingualG2PLanguage language) {
            return multilingual.phonemize(word, language);
        },
    };
}

namespace StyleTTS2Phonemizer {

namespace {

// A function-local static is built on first use, and the language makes that initialisation
// thread-safe.
const AppLogger& logger() {
    static const AppLogger instance("StyleTTS2Phonemizer");
    return instance;
}

// The English model writes diphthongs as single capitals; the vocabulary knows them as IPA pairs.
const std::unordered_map<std::string, std::string>& englishPhonemeAliases() {
    static const std::unordered_map<std::string, std::string> aliases{
        {"A", "eɪ"}, {"I", "aɪ"}, {"O", "oʊ"}, {"W", "aʊ"}, {"Y", "ɔɪ"}, {"ᵊ", "ə"},
    };
    return aliases;
}

// Aliases are matched against whole tokens from the model, not against letters of the word: a
// token "A" is written as "eɪ", and a token without an alias goes out unchanged. Without a model
// result the word keeps its original case, since only the copy given to the model is lowercased.
void phonemizeEnglishWord(const std::string& word, const StyleTTS2G2P& g2p, std::string& output) {
    g2p.ensureEnglishLoaded();
    const auto tokens = g2p.english(UnicodeText::lowercased(word));
    if (!tokens) {
        logger().warning("G2P unavailable for English word \"" + word + "\"; passing through verbatim");
        output += word;
        return;
    }
    const auto& aliases = englishPhonemeAliases();
    for (const auto& token : *tokens) {
        const auto it = aliases.find(token);
        output += it == aliases.end() ? token : it->second;
    }
}

// Unlike the English route, the word is not lowercased and the tokens are written without aliases.
// British English also comes this way, as only American English is routed to the other function.
void phonemizeMultilingualWord(const std::string& word, MultilingualG2PLanguage language, const StyleTTS2G2P& g2p,
                               std::string& output) {
    g2p.ensureMultilingualLoaded();
    const auto tokens = g2p.multilingual(word, language);
    if (!tokens) {
        logger().warning("G2P unavailable for word \"" + word + "\" (" + languageCaseName(language) +
                         "); passing through verbatim");
        output += word;
        return;
    }
    for (const auto& token : *tokens) output += token;
}

void phonemizeWord(std::string& word, MultilingualG2PLanguage language, const StyleTTS2G2P& g2p,
                   std::string& output) {
    std::string cleaned;
    cleaned.reserve(word.size());
    // Apostrophes are dropped, so "don't" reaches the model as "dont". Comparing single bytes is
    // enough, because no byte of a multi-byte UTF-8 character equals an ASCII one.
    for (const char c : word)
        if (c != '\'') cleaned.push_back(c);
    // Empties the caller's buffer on every path, so the next word starts fresh; a word made only
    // of apostrophes then yields no output.
    word.clear();
    if (cleaned.empty()) return;
    if (language == MultilingualG2PLanguage::americanEnglish)
        phonemizeEnglishWord(cleaned, g2p, output);
    else
        phonemizeMultilingualWord(cleaned, language, g2p, output);
}

} // namespace

std::string languageCaseName(MultilingualG2PLanguage language) {
    switch (language) {
    case MultilingualG2PLanguage::americanEnglish: return "americanEnglish";
    case MultilingualG2PLanguage::britishEnglish: return "britishEnglish";
    case MultilingualG2PLanguage::spanish: return "spanish";
    case MultilingualG2PLanguage::french: return "french";
    case MultilingualG2PLanguage::hindi: return "hindi";
    case MultilingualG2PLanguage::italian: return "italian";
    case MultilingualG2PLanguage::japanese: return "japanese";
    case MultilingualG2PLanguage::brazilianPortuguese: return "brazilianPortuguese";
    case MultilingualG2PLanguage::mandarinChinese: return "mandarinChinese";
    }
    return MultilingualG2PLanguages::rawValue(language);
}

std::string phonemize(const std::string& text, MultilingualG2PLanguage language, const StyleTTS2G2P& g2p) {
    const std::string prepared = TtsTextPreprocessor::preprocess(text).text;
    std::string output;
    output.reserve(prepared.size() * 2);
    std::string word;
    word.reserve(64);
    // For "Hi, Bob" the comma flushes "Hi" and is copied, the space is copied with no word
    // pending, and "Bob" is still in the buffer when the walk ends.
    UnicodeText::forEachCharacter(prepared, [&](const UnicodeText::Span& span) {
        const std::string_view character = span.of(prepared);
        std::size_t position = 0;
        const char32_t first = UnicodeText::nextCodePoint(character, position);
        // Only the first code point decides, then the whole character is appended, so combining
        // marks stay with their letter.
        if (UnicodeText::isAlphabetic(first) || character == "'") {
            word.append(character);
        } else {
            if (!word.empty()) phonemizeWord(word, language, g2p, output);
            output.append(character);
        }
        return true;
    });
    // A word at the very end has no separator after it to flush it and would be lost without this
    // call.
    if (!word.empty()) phonemizeWord(word, language, g2p, output);
    return output;
}

} // namespace StyleTTS2Phonemizer

} // namespace sonexa
