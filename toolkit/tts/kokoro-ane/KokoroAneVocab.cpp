/*
 * Loads a table from characters to token ids and uses it to turn phoneme text into model input.
 * Loading is tolerant of single entries but strict about the document: an unusable member is
 * passed over, while a missing file or a top level that is not an object throws. Loading and
 * encoding split text with the same character rule, so a letter with its combining marks is looked
 * up as one key.
 */
#include "toolkit/tts/kokoro-ane/KokoroAneVocab.h"

#include <fstream>
#include <limits>
#include <sstream>

#include <nlohmann/json.hpp>

#include "toolkit/tts/common/UnicodeText.h"
#include "toolkit/tts/kokoro-ane/KokoroAneConstants.h"
#include "toolkit/tts/kokoro-ane/KokoroAneError.h"

namespace sonexa {

namespace {

// Opened in binary mode so the bytes reach the JSON parser without line-end translation.
std::string readWholeFile(const std::filesystem::path& location) {
    std::ifstream in(location, std::ios::binary);
    if (!in) throw std::filesystem::filesystem_error("cannot open file", location,
                                                     std::make_error_code(std::errc::permission_denied));
    std::ostringstream contents;
    contents << in.rdbuf();
    if (in.bad()) throw std::filesystem::filesystem_error("cannot read file", location,
                                                          std::make_error_code(std::errc::io_error));
    return contents.str();
}

} // namespace

KokoroAneVocab KokoroAneVocab::load(const std::filesystem::path& location) {
    if (!std::filesystem::exists(location)) throw KokoroAneError::vocabMissing(location);
    const nlohmann::json document = nlohmann::json::parse(readWholeFile(location));
    if (!document.is_object()) throw KokoroAneError::vocabParseFailed(location, "expected top-level JSON object");
    KokoroAneVocab vocab;
    for (const auto& [name, value] : document.items()) {
        // An empty name has no characters and "ab" has two, so both are skipped.
        if (UnicodeText::characterSpans(name).size() != 1) continue;
        std::int64_t id = 0;
        // Unsigned values are tested first and compared as unsigned, since a value above the
        // signed 64-bit range would change sign if read as signed. An id of 4294967297, cut to 32
        // bits, would become 1; here it is skipped.
        if (value.is_number_unsigned()) {
            const auto raw = value.get<std::uint64_t>();
            if (raw > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) continue;
            id = static_cast<std::int64_t>(raw);
        } else if (value.is_number_integer()) {
            id = value.get<std::int64_t>();
            if (id < std::numeric_limits<std::int32_t>::min() || id > std::numeric_limits<std::int32_t>::max())
                continue;
        } else {
            continue;
        }
        vocab.map[name] = static_cast<std::int32_t>(id);
    }
    return vocab;
}

std::vector<std::int32_t> KokoroAneVocab::encode(std::string_view phonemes) const {
    const std::vector<UnicodeText::Span> characters = UnicodeText::characterSpans(phonemes);
    // Counts characters before the lookup, so unknown ones use up the limit too, although they
    // yield no id.
    if (characters.size() > static_cast<std::size_t>(KokoroAneConstants::maxPhonemeLength))
        throw KokoroAneError::phonemeSequenceTooLong(static_cast<std::int64_t>(characters.size()));
    std::vector<std::int32_t> ids;
    ids.reserve(characters.size() + 2);
    ids.push_back(KokoroAneConstants::startTokenId);
    for (const UnicodeText::Span& character : characters) {
        const auto found = map.find(std::string(character.of(phonemes)));
        // If only "a" is known, with id 5, then "a?a" gives start, 5, 5, end.
        if (found != map.end()) ids.push_back(found->second);
    }
    ids.push_back(KokoroAneConstants::endTokenId);
    return ids;
}

} // namespace sonexa
