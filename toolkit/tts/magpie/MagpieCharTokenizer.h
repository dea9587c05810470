#pragma once

#include "toolkit/tts/magpie/MagpieLanguageTokenizer.h"

// French and Hindi: one id per user-perceived character; characters without an id are dropped.
namespace sonexa {

class MagpieCharTokenizer : public MagpieLanguageTokenizer {
public:
    MagpieCharTokenizer(MagpieLanguage language, MagpieToken2Id token2id)
        : language_(language), token2id(std::move(token2id)) {}
    static MagpieCharTokenizer load(MagpieLanguage language, const std::filesystem::path& directory);
    static std::string tokenizerName(MagpieLanguage language);

    MagpieLanguage language() const override { return language_; }
    std::vector<std::int32_t> encode(const std::string& text) const override;
    std::vector<std::int32_t> encodeIpa(const std::vector<std::string>& tokens) const override;

private:
    MagpieLanguage language_;

public:
    MagpieToken2Id token2id;
};

} // namespace sonexa
