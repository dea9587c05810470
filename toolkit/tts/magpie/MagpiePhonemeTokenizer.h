#pragma once

#include <unordered_set>

#include "toolkit/tts/magpie/MagpieLanguageTokenizer.h"

// English, Spanish, German, Italian, Vietnamese: words through a phoneme dictionary (spelled when
// missing or a German heteronym), separators by their own ids. English and Spanish are upper-cased.
namespace sonexa {

class MagpiePhonemeTokenizer : public MagpieLanguageTokenizer {
public:
    struct Piece {
        bool isWord = false;
        std::string text;
        bool operator==(const Piece&) const = default;
    };

    MagpiePhonemeTokenizer(MagpieLanguage language, std::unordered_map<std::string, std::vector<std::string>> dict,
                           std::unordered_set<std::string> heteronyms, MagpieToken2Id token2id);
    static MagpiePhonemeTokenizer load(MagpieLanguage language, const std::filesystem::path& directory);
    static std::string tokenizerName(MagpieLanguage language);

    MagpieLanguage language() const override { return language_; }
    std::vector<std::int32_t> encode(const std::string& text) const override;
    std::vector<std::int32_t> encodeIpa(const std::vector<std::string>& tokens) const override;

    // Letters gather into words; each other character is a separator, whitespace becoming " ".
    static std::vector<Piece> splitPieces(const std::string& text);

private:
    bool upperCases() const;
    void spell(const std::string& word, std::vector<std::int32_t>& ids) const;
    MagpieLanguage language_;

public:
    std::unordered_map<std::string, std::vector<std::string>> phonemeDict; // NFC keys
    std::unordered_set<std::string> heteronyms;                            // NFC
    MagpieToken2Id token2id;
};

} // namespace sonexa
