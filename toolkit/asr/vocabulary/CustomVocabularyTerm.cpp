#include "toolkit/asr/vocabulary/CustomVocabularyTerm.h"

#include <nlohmann/json.hpp>

#include "toolkit/asr/vocabulary/VocabularyText.h"

namespace sonexa {

CustomVocabularyTerm::CustomVocabularyTerm(std::string text, std::optional<float> weight,
                                           std::optional<std::vector<std::string>> aliases,
                                           std::optional<std::vector<std::int64_t>> tokenIds,
                                           std::optional<std::vector<std::int64_t>> ctcTokenIds)
    : text_(std::move(text)), weight_(weight), aliases_(std::move(aliases)), tokenIds_(std::move(tokenIds)),
      ctcTokenIds_(std::move(ctcTokenIds)), textLowercased_(VocabularyText::lowercased(text_)) {}

nlohmann::json CustomVocabularyTerm::toJSON() const {
    nlohmann::json json = {{"text", text_}};
    if (weight_) json["weight"] = *weight_;
    if (aliases_) json["aliases"] = *aliases_;
    if (tokenIds_) json["tokenIds"] = *tokenIds_;
    if (ctcTokenIds_) json["ctcTokenIds"] = *ctcTokenIds_;
    return json;
}

namespace {

template <typename T>
std::optional<T> optionalField(const nlohmann::json& json, const char* key) {
    const auto found = json.find(key);
    if (found == json.end()) return std::nullopt;
    return found->get<T>();
}

} // namespace

CustomVocabularyTerm CustomVocabularyTerm::fromJSON(const nlohmann::json& json) {
    if (!json.is_object()) throw nlohmann::json::type_error::create(302, "term is not an object", &json);
    const nlohmann::json& text = json.at("text");
    if (!text.is_string()) throw nlohmann::json::type_error::create(302, "\"text\" is not a string", &json);
    const auto weight = json.find("weight");
    if (weight != json.end() && !weight->is_number())
        throw nlohmann::json::type_error::create(302, "\"weight\" is not a number", &json);
    return CustomVocabularyTerm(text.get<std::string>(), optionalField<float>(json, "weight"),
                                optionalField<std::vector<std::string>>(json, "aliases"),
                                optionalField<std::vector<std::int64_t>>(json, "tokenIds"),
                                optionalField<std::vector<std::int64_t>>(json, "ctcTokenIds"));
}

} // namespace sonexa
