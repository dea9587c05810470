#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "toolkit/asr/vocabulary/CtcModelVariant.h"
#include "toolkit/asr/vocabulary/CustomVocabularyTerm.h"

namespace sonexa {

class CtcTokenizer;
struct CtcModels;

// The JSON document of a vocabulary file; absent thresholds take their defaults when read.
struct CustomVocabularyConfig {
    std::optional<float> alpha;
    std::vector<CustomVocabularyTerm> terms;
    std::optional<float> minCtcScore;
    std::optional<float> minSimilarity;
    std::optional<float> minCombinedConfidence;
    std::optional<std::int64_t> minTermLength;

    nlohmann::json toJSON() const;
    // Throws nlohmann::json::exception on a missing "terms" or a value of the wrong type.
    static CustomVocabularyConfig fromJSON(const nlohmann::json& json);
};

// A resolved vocabulary: cleaned terms in file order and the thresholds the stages apply.
// Thread rule: an immutable value.
struct CustomVocabularyContext {
    std::vector<CustomVocabularyTerm> terms;
    float alpha = 0.5f;
    float minCtcScore = -12.0f;
    float minSimilarity = 0.52f;
    float minCombinedConfidence = 0.54f;
    std::int64_t minTermLength = 3;

    // Reads a JSON vocabulary; throws std::system_error when the file cannot be read and
    // nlohmann::json::exception when it does not decode. Terms that clean to nothing are left out.
    static CustomVocabularyContext load(const std::filesystem::path& fileURL);
    // Reads one term per line, "term: alias, alias" with "#" comments; every term gets weight 10.0.
    // Throws std::system_error when the file cannot be read or is not valid UTF-8.
    static CustomVocabularyContext loadFromSimpleFormat(const std::filesystem::path& fileURL);

    // Fetches the variant's CTC pair into its default folder when missing, loads it, reads the
    // plain-text vocabulary at `path` and gives its terms the CTC tokens of that folder's tokenizer
    // (terms without tokens are left out). The first failing step's error is thrown.
    static std::pair<CustomVocabularyContext, CtcModels> loadWithCtcTokens(const std::string& path,
                                                                           CtcModelVariant variant);

    // The cleaned text and its warnings; never trims, keeps diacritics and case.
    static std::pair<std::string, std::vector<std::string>> sanitizeTermText(const std::string& text);
    // The terms that encode to at least one CTC token, with `ctcTokenIds` set and `tokenIds` cleared.
    static std::vector<CustomVocabularyTerm> assignCtcTokenIds(const std::vector<CustomVocabularyTerm>& terms,
                                                               const CtcTokenizer& tokenizer);
};

} // namespace sonexa
