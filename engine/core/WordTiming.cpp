/*
 * Converts one word's timing to and from JSON and hashes it. Segments reuse both for their word
 * lists, so a change to the keys here also changes the JSON form of a segment.
 */
#include "engine/core/WordTiming.h"

#include "engine/core/JSONCoding.h"

#include "engine/core/HashCombine.h"

namespace auralex {

void to_json(nlohmann::ordered_json& json, const WordTiming& timing) {
    using jsoncoding::floatValue;
    json = nlohmann::ordered_json::object();
    json["word"] = timing.word;
    json["tokens"] = timing.tokens;
    json["start"] = floatValue(timing.start);
    json["end"] = floatValue(timing.end);
    json["probability"] = floatValue(timing.probability);
}

// Every key is requested as required, so unlike a segment's word list no field here can be left
// out.
void from_json(const nlohmann::ordered_json& json, WordTiming& timing) {
    using jsoncoding::required;
    timing.word = required<std::string>(json, "word");
    timing.tokens = required<std::vector<int64_t>>(json, "tokens");
    timing.start = required<float>(json, "start");
    timing.end = required<float>(json, "end");
    timing.probability = required<float>(json, "probability");
}

AURALEX_JSON_PLAIN_FORM(WordTiming)

} // namespace auralex

// Mixes in the same five fields that operator== compares, so equal words get equal hashes. Tokens
// go in one by one, and an empty list adds nothing.
size_t std::hash<auralex::WordTiming>::operator()(const auralex::WordTiming& t) const {
    size_t seed = 0;
    auralex::hashCombine(seed, t.word);
    for (int64_t token : t.tokens) auralex::hashCombine(seed, token);
    auralex::hashCombine(seed, t.start);
    auralex::hashCombine(seed, t.end);
    auralex::hashCombine(seed, t.probability);
    return seed;
}
