/*
 * Turns Mandarin text into token ids by greedy lookup: the longest known phrase at the current
 * position, else the single character. Phrases and characters map to syllables, which are split
 * into a base and a tone and looked up again to reach ids. Loading fills the tables once and
 * measures the longest phrase, which bounds the search during encoding. Entries without an id are
 * dropped silently, so the output can be shorter than the input suggests.
 */
#include "toolkit/tts/magpie/MagpieMandarinTokenizer.h"

#include <fstream>
#include <nlohmann/json.hpp>

#include "toolkit/tts/common/MagpieError.h"
#include "toolkit/tts/common/UnicodeText.h"

namespace sonexa {

namespace {
template <typename Dict> Dict readOptional(const std::filesystem::path& file) {
    // The phrase and character tables only refine pronunciation; a bad one leaves them empty.
    try {
        std::ifstream in(file, std::ios::binary);
        if (!in) return {};
        return nlohmann::json::parse(in).get<Dict>();
    } catch (const std::exception&) {
        return {};
    }
}

// Unlike readOptional, a missing file raises tokenizerDataMissing and a malformed one lets the
// JSON exception leave load().
template <typename Dict> Dict readRequired(const std::filesystem::path& file) {
    if (!std::filesystem::exists(file)) throw MagpieError::tokenizerDataMissing("mandarin", file.filename().string());
    std::ifstream in(file, std::ios::binary);
    return nlohmann::json::parse(in).get<Dict>();
}

// Takes the table by value so the entries can be moved out. Keys that become equal under NFC
// collapse into one, and the entry visited last wins.
template <typename Dict> Dict normalizedKeys(Dict dict) {
    Dict out;
    for (auto& [key, value] : dict) out[UnicodeText::nfc(key)] = std::move(value);
    return out;
}

// Tries the key as written before paying for normalization. A miss returns dict.end(), so callers
// must compare with the end of the same table.
template <typename Dict> auto findKey(const Dict& dict, const std::string& key) {
    auto it = dict.find(key);
    return it != dict.end() ? it : dict.find(UnicodeText::nfc(key));
}
} // namespace

MagpieMandarinTokenizer MagpieMandarinTokenizer::load(const std::filesystem::path& directory) {
    MagpieMandarinTokenizer t;
    t.phraseDict = normalizedKeys(readOptional<ListDict>(directory / "mandarin_pypinyin_phrase_dict.json"));
    t.charDict = normalizedKeys(readOptional<ListDict>(directory / "mandarin_pypinyin_char_dict.json"));
    t.pinyinDict = readRequired<ListDict>(directory / "mandarin_phoneme_pinyin_dict.json");
    t.toneDict = readRequired<TextDict>(directory / "mandarin_phoneme_tone_dict.json");
    t.asciiLetterDict = readRequired<TextDict>(directory / "mandarin_phoneme_ascii_letter_dict.json");
    t.token2id = loadToken2id(directory / "mandarin_phoneme_token2id.json");
    // Counted in characters, the unit encode() steps by, not in bytes. With no phrase table it
    // stays 1 and the phrase search, which starts at length 2, never runs.
    t.maxPhraseLength = 1;
    for (const auto& [key, value] : t.phraseDict)
        t.maxPhraseLength = std::max(t.maxPhraseLength, int(UnicodeText::characterSpans(key).size()));
    return t;
}

// Appends the phoneme ids of each syllable, then its tone id. For "ma3" the base is "ma" and the
// tone "3"; for "ma" the whole syllable is the base and no tone follows.
void MagpieMandarinTokenizer::emitSyllables(const std::vector<std::string>& syllables,
                                            std::vector<std::int32_t>& ids) const {
    for (const auto& syllable : syllables) {
        std::string base = syllable;
        std::string tone;
        const auto spans = UnicodeText::characterSpans(syllable);
        if (!spans.empty()) {
            std::size_t position = spans.back().begin;
            if (UnicodeText::hasNumericType(UnicodeText::nextCodePoint(syllable, position))) {
                tone = std::string(spans.back().of(syllable));
                base = syllable.substr(0, spans.back().begin);
            }
        }
        if (auto entry = pinyinDict.find(base); entry != pinyinDict.end()) {
            for (const auto& phoneme : entry->second)
                if (const std::int32_t* id = findToken(token2id, phoneme)) ids.push_back(*id);
        } else if (const std::int32_t* id = findToken(token2id, base)) {
            ids.push_back(*id);
        }
        // Independent of the base lookup: a known tone is emitted even if the base gave no ids.
        if (!tone.empty())
            if (auto entry = toneDict.find(tone); entry != toneDict.end())
                if (const std::int32_t* id = findToken(token2id, entry->second)) ids.push_back(*id);
    }
}

std::vector<std::int32_t> MagpieMandarinTokenizer::encode(const std::string& text) const {
    const std::vector<std::string> characters = UnicodeText::characters(text);
    const int n = int(characters.size());
    std::vector<std::int32_t> ids;
    int i = 0;
    while (i < n) {
        bool matched = false;
        // Longest first, so a phrase's own reading beats that of a shorter phrase starting at the
        // same place. With 2 characters left and a limit of 4, the search starts at 2.
        for (int length = std::min(n - i, maxPhraseLength); length >= 2 && !matched; --length) {
            std::string candidate;
            for (int j = i; j < i + length; ++j) candidate += characters[std::size_t(j)];
            if (auto entry = findKey(phraseDict, candidate); entry != phraseDict.end()) {
                emitSyllables(entry->second, ids);
                // The position moves past the whole phrase here, and matched ends the length loop
                // before another candidate is built from the new position.
                i += length;
                matched = true;
            }
        }
        if (matched) continue;
        const std::string& character = characters[std::size_t(i)];
        if (auto entry = findKey(charDict, character); entry != charDict.end()) {
            emitSyllables(entry->second, ids);
        } else if (auto letter = findKey(asciiLetterDict, character);
                   letter != asciiLetterDict.end() && findToken(token2id, letter->second)) {
            ids.push_back(*findToken(token2id, letter->second));
        } else if (const std::int32_t* id = findToken(token2id, character)) {
            ids.push_back(*id);
        }
        // Runs for unknown characters too; they add no id, but the loop must move on.
        ++i;
    }
    return ids;
}

std::vector<std::int32_t> MagpieMandarinTokenizer::encodeIpa(const std::vector<std::string>& tokens) const {
    return encodeIpaTokens(token2id, tokens, "mandarin");
}

} // namespace sonexa
