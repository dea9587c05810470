#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <unordered_map>
#include <vector>

#include "toolkit/tts/magpie/MagpieTypes.h"

// What every per-language tokenizer of Magpie offers: text to ids and the tokens of an inline IPA
// section to ids, neither with the end-of-sequence id. Keys are compared in NFC, so a precomposed
// letter and the same letter with a combining mark are one key.
// Thread rule: loaded tokenizers are immutable values.
namespace sonexa {

using MagpieToken2Id = std::unordered_map<std::string, std::int32_t>;

class MagpieLanguageTokenizer {
public:
    virtual ~MagpieLanguageTokenizer() = default;
    virtual MagpieLanguage language() const = 0;
    virtual std::vector<std::int32_t> encode(const std::string& text) const = 0;
    virtual std::vector<std::int32_t> encodeIpa(const std::vector<std::string>& tokens) const = 0;
};

// A "token2id" file: one JSON object of token -> integer id. Missing: tokenizerDataMissing; an id
// outside the signed 32-bit range: invalidConstants; read and JSON errors pass unchanged.
MagpieToken2Id loadToken2id(const std::filesystem::path& file);

// Looks a text up under canonical equivalence.
const std::int32_t* findToken(const MagpieToken2Id& token2id, const std::string& key);

// Ids of IPA tokens; the first unknown one is invalidConstants naming the token and `languageName`.
std::vector<std::int32_t> encodeIpaTokens(const MagpieToken2Id& token2id, const std::vector<std::string>& tokens,
                                          const std::string& languageName);

} // namespace sonexa
