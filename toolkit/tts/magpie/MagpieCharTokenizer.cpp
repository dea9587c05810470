/*
 * Maps text to ids one user-perceived character at a time and hands IPA tokens to the shared
 * encoder, both through the token table that load reads from disk.
 */
#include "toolkit/tts/magpie/MagpieCharTokenizer.h"

#include "toolkit/tts/common/UnicodeText.h"

namespace sonexa {

// Each language other than Hindi gets the French name, so load reads the French table for it.
std::string MagpieCharTokenizer::tokenizerName(MagpieLanguage language) {
    return language == MagpieLanguage::hindi ? "hindi_chartokenizer" : "french_chartokenizer";
}

MagpieCharTokenizer MagpieCharTokenizer::load(MagpieLanguage language, const std::filesystem::path& directory) {
    return MagpieCharTokenizer(language, loadToken2id(directory / (tokenizerName(language) + "_token2id.json")));
}

std::vector<std::int32_t> MagpieCharTokenizer::encode(const std::string& text) const {
    std::vector<std::int32_t> ids;
    for (const auto& span : UnicodeText::characterSpans(text))
        if (const std::int32_t* id = findToken(token2id, std::string(span.of(text)))) ids.push_back(*id);
    return ids;
}

std::vector<std::int32_t> MagpieCharTokenizer::encodeIpa(const std::vector<std::string>& tokens) const {
    return encodeIpaTokens(token2id, tokens, toString(language_));
}

} // namespace sonexa
