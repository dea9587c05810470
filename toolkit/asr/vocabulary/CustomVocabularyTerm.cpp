/*
 * Holds one vocabulary term and converts it to and from JSON. Reading is strict: each numeric
 * field is checked to fit its C++ type before it is converted, and a wrong value is thrown as a
 * JSON type error. An absent optional field stays absent in both directions, so a term that is
 * read and written again gains no keys.
 */
#include "toolkit/asr/vocabulary/CustomVocabularyTerm.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include <nlohmann/json.hpp>

#include "toolkit/asr/vocabulary/VocabularyText.h"

namespace sonexa {

// The lowercased text must be computed from text_, because the parameter has been moved from by
// then. This relies on text_ being declared before textLowercased_ in the class, as members are
// initialized in declaration order.
CustomVocabularyTerm::CustomVocabularyTerm(std::string text, std::optional<float> weight,
                                           std::optional<std::vector<std::string>> aliases,
                                           std::optional<std::vector<std::int64_t>> tokenIds,
                                           std::optional<std::vector<std::int64_t>> ctcTokenIds)
    : text_(std::move(text)), weight_(weight), aliases_(std::move(aliases)), tokenIds_(std::move(tokenIds)),
      ctcTokenIds_(std::move(ctcTokenIds)), textLowercased_(VocabularyText::lowercased(text_)) {}

nlohmann::json CustomVocabularyTerm::toJSON() const {
    // The lowercased text is not written, since the constructor derives it again.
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
    // get throws a type error for a value of another type, null included, so only a missing key
    // gives no value.
    return found->get<T>();
}

// The library's own conversion of 1e300 to an integer (or to a float) is undefined; every number is
// checked to fit first, and one that does not is a type error like any other wrong value.
std::optional<float> optionalWeight(const nlohmann::json& json) {
    const auto found = json.find("weight");
    if (found == json.end()) return std::nullopt;
    if (!found->is_number()) throw nlohmann::json::type_error::create(302, "\"weight\" is not a number", &json);
    const double value = found->get<double>();
    if (!std::isfinite(value) || std::fabs(value) > double(std::numeric_limits<float>::max()))
        throw nlohmann::json::type_error::create(302, "\"weight\" is not a 32-bit float", &json);
    return float(value);
}

std::optional<std::vector<std::int64_t>> optionalIds(const nlohmann::json& json, const char* key) {
    const auto found = json.find(key);
    if (found == json.end()) return std::nullopt;
    const auto notIds = [&] {
        return nlohmann::json::type_error::create(302, std::string("\"") + key + "\" is not a list of 64-bit integers", &json);
    };
    if (!found->is_array()) throw notIds();
    std::vector<std::int64_t> ids;
    ids.reserve(found->size());
    for (const nlohmann::json& id : *found) {
        // This branch must come before the is_number_integer one, which is true for unsigned
        // values as well. There 18446744073709551615 would turn into -1 instead of being refused.
        if (id.is_number_unsigned()) {
            if (id.get<std::uint64_t>() > std::uint64_t(std::numeric_limits<std::int64_t>::max())) throw notIds();
            ids.push_back(std::int64_t(id.get<std::uint64_t>()));
        } else if (id.is_number_integer()) {
            ids.push_back(id.get<std::int64_t>());
        } else if (id.is_number_float()) {
            // 2^63 is the first double past the range; a whole number below it converts exactly.
            const double value = id.get<double>();
            // A value of 7.0 is taken as 7, while 7.5 fails the trunc test. The lower bound itself
            // is allowed, because -2^63 fits.
            if (!std::isfinite(value) || std::trunc(value) != value || value >= 9223372036854775808.0 ||
                value < -9223372036854775808.0)
                throw notIds();
            ids.push_back(std::int64_t(value));
        } else {
            throw notIds();
        }
    }
    // An empty array gives an empty list, which stays distinct from an absent key.
    return ids;
}

} // namespace

CustomVocabularyTerm CustomVocabularyTerm::fromJSON(const nlohmann::json& json) {
    if (!json.is_object()) throw nlohmann::json::type_error::create(302, "term is not an object", &json);
    const nlohmann::json& text = json.at("text");
    if (!text.is_string()) throw nlohmann::json::type_error::create(302, "\"text\" is not a string", &json);
    // The language does not fix the order in which these arguments are evaluated, so with several
    // bad fields the one reported may vary. An empty text is accepted here;
    // CustomVocabularyContext::load drops such terms.
    return CustomVocabularyTerm(text.get<std::string>(), optionalWeight(json),
                                optionalField<std::vector<std::string>>(json, "aliases"), optionalIds(json, "tokenIds"),
                                optionalIds(json, "ctcTokenIds"));
}

} // namespace sonexa
