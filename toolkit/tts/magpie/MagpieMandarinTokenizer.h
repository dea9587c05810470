#pragma once

#include "toolkit/tts/magpie/MagpieLanguageTokenizer.h"

// Mandarin: longest phrase match to tone-numbered pinyin, then single characters; syllables become
// phoneme tokens plus a tone token; ASCII letters go through a letter table.
namespace sonexa {

class MagpieMandarinTokenizer : public MagpieLanguageTokenizer {
public:
    using ListDict = std::unordered_map<std::string, std::vector<std::string>>;
    using TextDict = std::unordered_map<std::string, std::string>;

    static MagpieMandarinTokenizer load(const std::filesystem::path& directory);

    MagpieLanguage language() const override { return MagpieLanguage::mandarin; }
    std::vector<std::int32_t> encode(const std::string& text) const override;
    std::vector<std::int32_t> encodeIpa(const std::vector<std::string>& tokens) const override;

    ListDict phraseDict;
    ListDict charDict;
    ListDict pinyinDict;
    TextDict toneDict;
    TextDict asciiLetterDict;
    MagpieToken2Id token2id;
    int maxPhraseLength = 1;

private:
    void emitSyllables(const std::vector<std::string>& syllables, std::vector<std::int32_t>& ids) const;
};

} // namespace sonexa
