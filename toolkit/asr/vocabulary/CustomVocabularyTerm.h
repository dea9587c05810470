#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace sonexa {

// One word or phrase of a custom vocabulary. `textLowercased` is always derived from `text`.
// Thread rule: an immutable value.
class CustomVocabularyTerm {
public:
    explicit CustomVocabularyTerm(std::string text, std::optional<float> weight = std::nullopt,
                                  std::optional<std::vector<std::string>> aliases = std::nullopt,
                                  std::optional<std::vector<std::int64_t>> tokenIds = std::nullopt,
                                  std::optional<std::vector<std::int64_t>> ctcTokenIds = std::nullopt);

    const std::string& text() const { return text_; }
    const std::optional<float>& weight() const { return weight_; }
    const std::optional<std::vector<std::string>>& aliases() const { return aliases_; }
    const std::optional<std::vector<std::int64_t>>& tokenIds() const { return tokenIds_; }
    const std::optional<std::vector<std::int64_t>>& ctcTokenIds() const { return ctcTokenIds_; }
    const std::string& textLowercased() const { return textLowercased_; }

    // Writes "text" and each optional key only when present.
    nlohmann::json toJSON() const;
    // Throws nlohmann::json::exception when "text" is missing or a present key has the wrong type.
    static CustomVocabularyTerm fromJSON(const nlohmann::json& json);

    bool operator==(const CustomVocabularyTerm& other) const = default;

private:
    std::string text_;
    std::optional<float> weight_;
    std::optional<std::vector<std::string>> aliases_;
    std::optional<std::vector<std::int64_t>> tokenIds_;
    std::optional<std::vector<std::int64_t>> ctcTokenIds_;
    std::string textLowercased_;
};

} // namespace sonexa
