/*
 * Converts text in alphabetic languages to token ids by cutting it into words and separators and
 * looking words up in a phoneme dictionary. Words that are listed as heteronyms or missing from
 * the dictionary are spelled character by character. Dictionary and heteronym keys are normalized
 * to NFC on construction, and encoding normalizes each word the same way before comparing.
 * Phonemes and characters without an id are left out without an error.
 */
#include "toolkit/tts/magpie/MagpiePhonemeTokenizer.h"

#include <fstream>
#include <nlohmann/json.hpp>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "toolkit/tts/common/MagpieError.h"
#include "toolkit/tts/common/UnicodeText.h"

namespace sonexa {

namespace {
// The root locale keeps the result independent of the machine's settings; under Turkish rules, for
// example, "i" would become a dotted capital and miss the dictionary.
std::string upperCased(const std::string& text) {
    icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(text);
    unicode.toUpper(icu::Locale::getRoot());
    std::string out;
    unicode.toUTF8String(out);
    return out;
}

char32_t firstCodePoint(std::string_view character) {
    std::size_t position = 0;
    return UnicodeText::nextCodePoint(character, position);
}
} // namespace

MagpiePhonemeTokenizer::MagpiePhonemeTokenizer(MagpieLanguage language,
                                               std::unordered_map<std::string, std::vector<std::string>> dict,
                                               std::unordered_set<std::string> heteronymSet, MagpieToken2Id ids)
    : language_(language), token2id(std::move(ids)) {
    // Keys that become equal under NFC collapse into one, the last visited winning. Lookups must
    // use NFC too, or words with accents in decomposed form would be missed.
    for (auto& [word, phonemes] : dict) phonemeDict[UnicodeText::nfc(word)] = std::move(phonemes);
    for (const auto& word : heteronymSet) heteronyms.insert(UnicodeText::nfc(word));
}

std::string MagpiePhonemeTokenizer::tokenizerName(MagpieLanguage language) {
    switch (language) {
    case MagpieLanguage::spanish: return "spanish_phoneme";
    case MagpieLanguage::german: return "german_phoneme";
    case MagpieLanguage::italian: return "italian_phoneme";
    case MagpieLanguage::vietnamese: return "vietnamese_phoneme";
    // Languages not listed above share the English name and thus the English data files.
    default: return "english_phoneme";
    }
}

// The token table and the dictionary are required: a missing dictionary raises
// tokenizerDataMissing, and malformed JSON in it throws out of here. A heteronym list is read for
// German alone; if its file cannot be opened, the set stays empty and words go through the
// dictionary.
MagpiePhonemeTokenizer MagpiePhonemeTokenizer::load(MagpieLanguage language, const std::filesystem::path& directory) {
    const std::string name = tokenizerName(language);
    MagpieToken2Id ids = loadToken2id(directory / (name + "_token2id.json"));
    const auto dictPath = directory / (name + "_phoneme_dict.json");
    if (!std::filesystem::exists(dictPath))
        throw MagpieError::tokenizerDataMissing(name + "_phoneme_dict", name + "_phoneme_dict.json");
    std::ifstream in(dictPath, std::ios::binary);
    auto dict = nlohmann::json::parse(in).get<std::unordered_map<std::string, std::vector<std::string>>>();

    std::unordered_set<std::string> heteronymSet;
    if (language == MagpieLanguage::german) {
        // A bad heteronym list only costs spelling accuracy; it never stops the language.
        try {
            std::ifstream hin(directory / (name + "_heteronyms.json"), std::ios::binary);
            if (hin) heteronymSet = nlohmann::json::parse(hin).get<std::unordered_set<std::string>>();
        } catch (const std::exception&) {
            heteronymSet.clear();
        }
    }
    return MagpiePhonemeTokenizer(language, std::move(dict), std::move(heteronymSet), std::move(ids));
}

bool MagpiePhonemeTokenizer::upperCases() const {
    return language_ == MagpieLanguage::english || language_ == MagpieLanguage::spanish;
}

// "Hi, you" becomes the word "Hi", the separators "," and " ", and the word "you". Nothing is
// merged: two spaces give two separator pieces.
std::vector<MagpiePhonemeTokenizer::Piece> MagpiePhonemeTokenizer::splitPieces(const std::string& text) {
    std::vector<Piece> pieces;
    std::string word;
    for (const auto& span : UnicodeText::characterSpans(text)) {
        const std::string_view character = span.of(text);
        const char32_t c = firstCodePoint(character);
        // Only the character's first code point is tested, so a base letter with combining marks
        // counts as a letter. Digits and apostrophes do not: "don't" splits into "don", "'" and
        // "t".
        if (U_GET_GC_MASK(UChar32(c)) & U_GC_L_MASK) { // a letter by general category
            word += character;
            continue;
        }
        if (!word.empty()) pieces.push_back({true, std::move(word)});
        // A moved-from string has unspecified contents, so it must be cleared before the next word
        // is gathered.
        word.clear();
        pieces.push_back({false, UnicodeText::isWhiteSpace(c) ? std::string(" ") : std::string(character)});
    }
    if (!word.empty()) pieces.push_back({true, std::move(word)});
    return pieces;
}

// One id per character that the token table knows; the rest are skipped, so a word can yield
// nothing.
void MagpiePhonemeTokenizer::spell(const std::string& word, std::vector<std::int32_t>& ids) const {
    for (const auto& span : UnicodeText::characterSpans(word))
        if (const std::int32_t* id = findToken(token2id, std::string(span.of(word)))) ids.push_back(*id);
}

std::vector<std::int32_t> MagpiePhonemeTokenizer::encode(const std::string& text) const {
    // Upper-casing comes before splitting, so spelled words and separators are also looked up in
    // upper case. Other languages keep their case, and a capitalised German word matches only a
    // key written that way.
    const std::string prepared = upperCases() ? upperCased(text) : text;
    std::vector<std::int32_t> ids;
    for (const auto& piece : splitPieces(prepared)) {
        if (!piece.isWord) {
            if (const std::int32_t* id = findToken(token2id, piece.text)) ids.push_back(*id);
            continue;
        }
        const std::string key = UnicodeText::nfc(upperCases() ? upperCased(piece.text) : piece.text);
        // Checked before the dictionary, so a heteronym is spelled even when it has an entry
        // there.
        if (heteronyms.contains(key)) {
            spell(piece.text, ids);
            continue;
        }
        auto entry = phonemeDict.find(key);
        if (entry == phonemeDict.end()) {
            spell(piece.text, ids);
            continue;
        }
        for (const auto& phoneme : entry->second)
            if (const std::int32_t* id = findToken(token2id, phoneme)) ids.push_back(*id);
    }
    return ids;
}

std::vector<std::int32_t> MagpiePhonemeTokenizer::encodeIpa(const std::vector<std::string>& tokens) const {
    std::vector<std::int32_t> ids;
    // The sequence opens with the space token, if the table has one, ahead of the ids for the
    // given tokens; encode() adds no such lead.
    if (const std::int32_t* space = findToken(token2id, " ")) ids.push_back(*space);
    const auto rest = encodeIpaTokens(token2id, tokens, toString(language_));
    ids.insert(ids.end(), rest.begin(), rest.end());
    return ids;
}

} // namespace sonexa
