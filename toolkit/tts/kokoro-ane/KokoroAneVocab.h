#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace sonexa {

// The staged pipeline's phoneme vocabulary: one character (an extended grapheme cluster) to one
// token id, read from "vocab.json", a JSON object {"<character>": <id>, ...}.
// Thread rule: an immutable value once loaded.
struct KokoroAneVocab {
    std::unordered_map<std::string, std::int32_t> map;

    // Members whose name is not one character, whose value is not an integer, or whose id does not
    // fit in 32 bits are skipped (a wrapped id would speak another phoneme). Throws KokoroAneError
    // (vocabMissing, vocabParseFailed), the file's read error or the JSON parser's error.
    static KokoroAneVocab load(const std::filesystem::path& location);

    // Start token, the id of each known character (unknown ones are dropped), end token: at least
    // 2 and at most 512 ids. Throws KokoroAneError (phonemeSequenceTooLong) beyond 510 characters.
    std::vector<std::int32_t> encode(std::string_view phonemes) const;
};

} // namespace sonexa
