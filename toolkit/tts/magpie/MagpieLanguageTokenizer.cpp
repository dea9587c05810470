/*
 * Loads a token table from JSON and turns IPA tokens into ids with it. Loading stores every key in
 * NFC, and lookup relies on that. Encoding goes through the same lookup for each token and keeps
 * the token order.
 */
#include "toolkit/tts/magpie/MagpieLanguageTokenizer.h"

#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>

#include "toolkit/tts/common/MagpieError.h"
#include "toolkit/tts/common/UnicodeText.h"

namespace sonexa {

MagpieToken2Id loadToken2id(const std::filesystem::path& file) {
    const std::string name = file.filename().string();
    if (!std::filesystem::exists(file)) throw MagpieError::tokenizerDataMissing(file.stem().string(), name);
    std::ifstream in(file, std::ios::binary);
    if (!in) throw std::filesystem::filesystem_error("cannot read", file, std::make_error_code(std::errc::io_error));
    const nlohmann::json json = nlohmann::json::parse(in);
    // Ids are read as 64-bit numbers so that the range check sees the value before it is narrowed.
    const auto values = json.get<std::map<std::string, std::int64_t>>();
    MagpieToken2Id result;
    result.reserve(values.size());
    for (const auto& [token, id] : values) {
        // An id the text encoder cannot take would be silently wrapped; refuse the file instead.
        if (id < std::numeric_limits<std::int32_t>::min() || id > std::numeric_limits<std::int32_t>::max())
            throw MagpieError::invalidConstants(name + ": id " + std::to_string(id) + " of token '" + token +
                                                "' is outside the 32-bit range");
        // Spellings with the same NFC form share one entry. The map is walked in byte order, so
        // the later one wins: precomposed "é" over "e" with a combining accent.
        result[UnicodeText::nfc(token)] = std::int32_t(id);
    }
    return result;
}

// The result points into the map, so it must not outlive the map or the entry; null means unknown.
const std::int32_t* findToken(const MagpieToken2Id& token2id, const std::string& key) {
    auto it = token2id.find(key);
    // A key already in NFC is found at once, so only a miss pays for normalising.
    if (it == token2id.end()) it = token2id.find(UnicodeText::nfc(key));
    return it == token2id.end() ? nullptr : &it->second;
}

std::vector<std::int32_t> encodeIpaTokens(const MagpieToken2Id& token2id, const std::vector<std::string>& tokens,
                                          const std::string& languageName) {
    std::vector<std::int32_t> ids;
    for (const auto& token : tokens) {
        const std::int32_t* id = findToken(token2id, token);
        // An unknown token ends the whole call instead of being skipped, as a gap would silently
        // change the pronunciation.
        if (!id)
            throw MagpieError::invalidConstants("IPA override token '" + token + "' is not in " + languageName +
                                                " token2id map");
        ids.push_back(*id);
    }
    return ids;
}

} // namespace sonexa
