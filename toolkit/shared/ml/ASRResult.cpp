/*
 * Converts recognition results and their token timings to and from JSON, and derives a speed
 * figure and edited copies from them. Writing goes through ordered_json, so keys come out in the
 * order they are inserted; reading takes a plain json value and fills the fields one by one. The
 * readers here check the kind of a value through the small helpers at the top, so a wrong kind
 * ends in an exception and not in a silent conversion. Nested timings and metrics are left to the
 * toJSON and fromJSON of their own types.
 */
#include "toolkit/shared/ml/ASRResult.h"

#include <nlohmann/json.hpp>

#include <limits>

namespace sonexa {

namespace {

using Json = nlohmann::json;

// Raises the library's own type_error, so a caller can catch wrong kinds and missing keys alike as
// nlohmann::json::exception.
[[noreturn]] void wrongKind(const char* key, const char* kind, const Json& value) {
    throw Json::type_error::create(302, std::string("type must be ") + kind + " for key " + key, &value);
}

// Integers pass as well as fractions, so a duration written as 3 reads as 3.0. A missing key
// already throws in json.at.
double number(const Json& json, const char* key) {
    const Json& value = json.at(key);
    if (!value.is_number()) wrongKind(key, "number", value);
    return value.get<double>();
}

std::string textValue(const Json& json, const char* key) {
    const Json& value = json.at(key);
    if (!value.is_string()) wrongKind(key, "string", value);
    return value.get<std::string>();
}

// A key that holds null counts as absent, so both spellings of an unset optional field read the
// same. The contains test comes first because json.at throws on a missing key.
bool present(const Json& json, const char* key) { return json.contains(key) && !json.at(key).is_null(); }

// One element that is not a string, null included, rejects the whole list. An empty array gives an
// empty list, which is not the same as an absent field.
std::vector<std::string> texts(const Json& json, const char* key) {
    const Json& value = json.at(key);
    if (!value.is_array()) wrongKind(key, "array", value);
    std::vector<std::string> out;
    for (const Json& element : value) {
        if (!element.is_string()) wrongKind(key, "array of strings", value);
        out.push_back(element.get<std::string>());
    }
    return out;
}

} // namespace

nlohmann::ordered_json TokenTiming::toJSON() const {
    nlohmann::ordered_json json;
    json["token"] = token;
    json["tokenId"] = tokenId;
    json["startTime"] = startTime;
    json["endTime"] = endTime;
    json["confidence"] = confidence;
    return json;
}

TokenTiming TokenTiming::fromJSON(const nlohmann::json& json) {
    if (!json.is_object()) wrongKind("TokenTiming", "object", json);
    TokenTiming timing;
    timing.token = textValue(json, "token");
    const Json& id = json.at("tokenId");
    // The library would convert 3.7 to 3 without complaint, so fractions are turned away before
    // get.
    if (!id.is_number_integer()) wrongKind("tokenId", "integer", id);
    timing.tokenId = id.get<std::int64_t>();
    timing.startTime = number(json, "startTime");
    timing.endTime = number(json, "endTime");
    timing.confidence = static_cast<float>(number(json, "confidence"));
    return timing;
}

float ASRResult::rtfx() const {
    const auto seconds = static_cast<float>(processingTime);
    // Tested after narrowing to float, so a positive time too small for a float also gives
    // infinity. A duration of 10 with a processing time of 2 gives 5; higher means faster.
    if (seconds == 0.0f) return std::numeric_limits<float>::infinity();
    return static_cast<float>(duration) / seconds;
}

ASRResult ASRResult::replacingText(std::string newText, std::optional<std::vector<std::string>> detectedTerms,
                                   std::optional<std::vector<std::string>> appliedTerms) const {
    // Copying the whole value first carries over the fields not named below. Passing nullopt
    // clears a term list; it does not keep the old one.
    ASRResult copy = *this;
    copy.text = std::move(newText);
    copy.ctcDetectedTerms = std::move(detectedTerms);
    copy.ctcAppliedTerms = std::move(appliedTerms);
    return copy;
}

nlohmann::ordered_json ASRResult::toJSON() const {
    nlohmann::ordered_json json;
    json["text"] = text;
    json["confidence"] = confidence;
    json["duration"] = duration;
    json["processingTime"] = processingTime;
    if (tokenTimings) {
        // Must start as an explicit array: a default-constructed value is null, so an empty list
        // would be written as null and read back as absent.
        auto timings = nlohmann::ordered_json::array();
        for (const TokenTiming& timing : *tokenTimings) timings.push_back(timing.toJSON());
        json["tokenTimings"] = std::move(timings);
    }
    if (performanceMetrics) json["performanceMetrics"] = performanceMetrics->toJSON();
    if (ctcDetectedTerms) json["ctcDetectedTerms"] = *ctcDetectedTerms;
    if (ctcAppliedTerms) json["ctcAppliedTerms"] = *ctcAppliedTerms;
    return json;
}

ASRResult ASRResult::fromJSON(const nlohmann::json& json) {
    if (!json.is_object()) wrongKind("ASRResult", "object", json);
    ASRResult result;
    result.text = textValue(json, "text");
    result.confidence = static_cast<float>(number(json, "confidence"));
    result.duration = number(json, "duration");
    result.processingTime = number(json, "processingTime");
    if (present(json, "tokenTimings")) {
        const Json& value = json.at("tokenTimings");
        if (!value.is_array()) wrongKind("tokenTimings", "array", value);
        std::vector<TokenTiming> timings;
        for (const Json& element : value) timings.push_back(TokenTiming::fromJSON(element));
        result.tokenTimings = std::move(timings);
    }
    if (present(json, "performanceMetrics"))
        result.performanceMetrics = ASRPerformanceMetrics::fromJSON(json.at("performanceMetrics"));
    if (present(json, "ctcDetectedTerms")) result.ctcDetectedTerms = texts(json, "ctcDetectedTerms");
    if (present(json, "ctcAppliedTerms")) result.ctcAppliedTerms = texts(json, "ctcAppliedTerms");
    return result;
}

} // namespace sonexa
